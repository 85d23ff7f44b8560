/*
 * Opens a voice session's microphone and speaker on a thread of their own and keeps them open
 * until a stop is requested. start_audio_engine starts that thread and waits on an AudioEngineLink
 * for one answer; the thread opens the streams, answers, then sleeps on the same link. Sample
 * blocks reach CaptureRoutine and PlaybackRoutine, which hand them to the stream routines together
 * with the shared session state. Stream errors become a session status. The device listing opens a
 * host for itself and needs no running engine.
 */
#include "voice/audio/audio_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "voice/audio/mixer.h"
#include "voice/audio/stream_routines.h"
#include "voice/voice_log.h"
#include "voice/shared/voice_shared.h"

namespace voice {

// The two channels between start_audio_engine and its thread: one result,
// sent once, and the stop message, which the handle sends or leaves behind
// when it is dropped.
struct AudioEngineLink {
  // Guards the three fields below; both sides read and write them only under it.
  std::mutex mutex;
  // Serves both directions, so every change notifies all and each waiter checks its own condition.
  std::condition_variable changed;
  std::optional<Result<std::monostate>> result;
  // Set after the body has finished, so a waiter need not sit out the whole limit when no answer
  // can come any more.
  bool thread_ended = false;
  // Once true it stays true: a stop requested before the thread reaches wait_stop is not lost, and
  // repeated requests do no harm.
  bool stop = false;

  void answer(Result<std::monostate> outcome) {
    {
      std::lock_guard lock(mutex);
      result = std::move(outcome);
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
  }
  void end_thread() {
    {
      std::lock_guard lock(mutex);
      thread_ended = true;
    }
    changed.notify_all();
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  // The thread's answer, or none when it ended without one or `limit` passed.
  std::optional<Result<std::monostate>> wait_answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // An answer counts even when the thread has already ended: a failed open calls answer and then
    // end_thread, and a waiter that wakes after both still returns the error text.
    changed.wait_for(lock, limit, [this] { return result.has_value() || thread_ended; });
    return result;
  }
  void wait_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stop; });
  }
};

namespace {

// Runs a stream routine; false once it has thrown, which is logged with
// what the stream does from then on. Nothing may unwind into the device
// layer's thread.
template <typename Routine>
bool ran(Routine&& routine, std::string_view from_then_on) {
  try {
    routine();
    return true;
  } catch (const std::exception& failure) {
    log::audio().error("{} after a failure: {}", from_then_on, failure.what());
  } catch (...) {
    log::audio().error("{} after a failure", from_then_on);
  }
  return false;
}

// The stream routines for one session. After a fatal failure (a poisoned
// capture or speaker lock, already logged where it was found) the stream
// goes on without them: capture drops its blocks, playback writes silence.
class CaptureRoutine {
 public:
  CaptureRoutine(std::shared_ptr<VoiceShared> shared, std::uint16_t channels)
      : shared_(std::move(shared)), channels_(channels) {}

  void operator()(CaptureBlock block) {
    if (failed_) return;
    // The first throw latches failed_, so a permanent failure is logged once and not for each
    // block.
    failed_ = !ran([&] { std::visit([this](auto samples) { capture(samples); }, block); },
                   "capture stops feeding the session");
  }

 private:
  // The overloads let std::visit choose the routine by the block's sample type; a format without
  // an overload here must be refused by streamable.
  void capture(std::span<const float> samples) { capture_input_f32(samples, channels_, *shared_); }
  void capture(std::span<const std::int16_t> samples) { capture_input_i16(samples, channels_, *shared_); }
  void capture(std::span<const std::uint16_t> samples) { capture_input_u16(samples, channels_, *shared_); }

  std::shared_ptr<VoiceShared> shared_;
  std::uint16_t channels_;
  bool failed_ = false;
};

// The playback counterpart of CaptureRoutine. It cannot just return after a failure, because the
// device plays whatever the block holds, so each block is still written in full.
class PlaybackRoutine {
 public:
  PlaybackRoutine(std::shared_ptr<VoiceShared> shared, std::uint16_t channels)
      : shared_(std::move(shared)), channels_(channels) {}

  PlaybackQueue operator()(PlaybackBlock block) {
    if (!failed_) {
      PlaybackQueue left = PlaybackQueue::empty;
      // When fill throws halfway, control falls through to the silence below, which overwrites the
      // part already mixed.
      failed_ = !ran([&] { left = std::visit([this](auto samples) { return fill(samples); }, block); },
                     "playback goes on with silence");
      if (!failed_) return left;
    }
    std::visit([](auto samples) { write_silence(samples); }, block);
    return PlaybackQueue::empty;
  }

 private:
  PlaybackQueue fill(std::span<float> samples) { return fill_output_f32(samples, channels_, *shared_); }
  PlaybackQueue fill(std::span<std::int16_t> samples) { return fill_output_i16(samples, channels_, *shared_); }
  PlaybackQueue fill(std::span<std::uint16_t> samples) { return fill_output_u16(samples, channels_, *shared_); }

  template <typename Sample>
  static void write_silence(std::span<Sample> samples) {
    // Silence goes through from_float because it is not zero in each format: for U16 it is 32767,
    // the middle of the range.
    std::fill(samples.begin(), samples.end(), from_float<Sample>(0.0f));
  }

  std::shared_ptr<VoiceShared> shared_;
  std::uint16_t channels_;
  bool failed_ = false;
};

// Must agree with the overloads in CaptureRoutine and PlaybackRoutine, which exist for just these
// formats.
bool streamable(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16;
}

// Other formats rank last but are not excluded, so a device offering nothing else still gets a
// configuration, and open_audio_streams can then name the format in its error.
int format_preference(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return 0;
    case SampleFormat::I16: return 1;
    case SampleFormat::U16: return 2;
    default: return 3;
  }
}

std::optional<SupportedConfig> choose_config(const std::vector<SupportedConfig>& configs, int target_channels) {
  std::optional<SupportedConfig> best;
  std::pair<int, int> best_key;
  for (const SupportedConfig& config : configs) {
    if (config.min_rate > voice_sample_rate || config.max_rate < voice_sample_rate) continue;
    // Pairs compare by channel distance first and format second. For a target of 2, stereo I16 has
    // the key (0, 1) and mono F32 the key (1, 0), so stereo I16 wins.
    const std::pair<int, int> key{std::abs(int(config.channels) - target_channels), format_preference(config.format)};
    // The strict comparison keeps the earlier entry on a tie, which preserves the device's own
    // order.
    if (!best || key < best_key) {
      best = config;
      best_key = key;
    }
  }
  return best;
}

// The chosen entry only gives a rate range; this pins the rate to the one value choose_config has
// checked against it.
StreamConfig at_voice_rate(const SupportedConfig& config) {
  return StreamConfig{config.channels, voice_sample_rate, config.format};
}

// A configured name that matches no device falls back to the default without an error, so a
// session still starts after the chosen device was unplugged.
std::optional<AudioDevice> pick_device(AudioHost& host, const std::vector<AudioDevice>& devices, Direction direction,
                                       const std::optional<std::string>& name) {
  if (auto named = find_device_by_name(devices, direction, name)) return named;
  return host.default_device(direction);
}

// The devices of one direction with readable names, marked by the default's.
std::vector<AudioDeviceInfo> listed(const std::vector<AudioDevice>& devices, Direction direction,
                                    const std::optional<std::string>& default_name) {
  std::vector<AudioDeviceInfo> infos;
  for (const AudioDevice& device : devices) {
    // Skipping nameless devices here is what allows the name to be dereferenced below.
    if (device.direction != direction || !device_name(device)) continue;
    // The default is recognised by name alone, so two devices that share its name are both marked.
    infos.push_back(AudioDeviceInfo{*device_name(device), default_name && *default_name == *device_name(device)});
  }
  return infos;
}

// None both when there is no default device and when its name cannot be read; listed then marks
// nothing.
std::optional<std::string> default_name(AudioHost& host, Direction direction) {
  const std::optional<AudioDevice> device = host.default_device(direction);
  if (!device) return std::nullopt;
  return device_name(*device);
}

}  // namespace

AudioEngineHandle::AudioEngineHandle(std::shared_ptr<AudioEngineLink> link) : link_(std::move(link)) {}

AudioEngineHandle& AudioEngineHandle::operator=(AudioEngineHandle&& other) noexcept {
  if (this != &other) {
    // The engine held so far must be told to stop before its link is replaced, or its thread would
    // keep the devices open. The self-assignment check keeps a handle from stopping its own
    // engine.
    stop();
    link_ = std::move(other.link_);
  }
  return *this;
}

AudioEngineHandle::~AudioEngineHandle() { stop(); }

void AudioEngineHandle::stop() {
  // The link is null after a move, so destroying a moved-from handle stops nothing.
  if (link_) link_->request_stop();
}

Result<AudioEngineHandle> start_audio_engine(std::shared_ptr<AudioBackend> backend,
                                             std::shared_ptr<VoiceShared> shared, ThreadSet& threads,
                                             std::chrono::milliseconds limit) {
  // Shared by the handle, the thread's body and the stop callback, so whichever ends last still
  // finds it alive.
  auto link = std::make_shared<AudioEngineLink>();
  // Dropped on every failure below, which tells a late thread to close its
  // streams again.
  AudioEngineHandle handle(link);
  // The device calls may run a little past the answer's limit, so that a
  // sound system that hangs answers the start time-out, not its own.
  const AudioDeadline deadline = AudioClock::now() + limit + std::chrono::seconds(1);
  auto body = [link, backend = std::move(backend), shared = std::move(shared), deadline]() mutable {
    // Caught here so that end_thread below runs on each path out of the body.
    try {
      audio_engine_thread_main(link, std::move(backend), std::move(shared), deadline);
    } catch (const std::exception& failure) {
      log::audio().error("the audio device thread failed: {}", failure.what());
    } catch (...) {
      log::audio().error("the audio device thread failed");
    }
    // The waiter then answers the start time-out at once.
    link->end_thread();
  };
  // The last argument lets the thread set end the engine without the handle, through the same stop
  // flag.
  auto started = threads.start(audio_thread_name, std::move(body), [link] { link->request_stop(); });
  if (!started.ok()) return ErrorText{started.error()};
  std::optional<Result<std::monostate>> answer = link->wait_answer(limit);
  // No answer covers both cases: the limit passed, or the thread ended without answering.
  if (!answer) return ErrorText{std::string(audio_start_timeout_text)};
  if (!answer->ok()) return ErrorText{answer->error()};
  // The handle is moved out, which empties the local one; its destructor therefore leaves the
  // running engine alone.
  return handle;
}

void audio_engine_thread_main(std::shared_ptr<AudioEngineLink> link, std::shared_ptr<AudioBackend> backend,
                              std::shared_ptr<VoiceShared> shared, AudioDeadline deadline) {
  Result<AudioStreams> streams = open_audio_streams(shared, *backend, deadline);
  if (!streams.ok()) {
    log::audio().warn("the audio devices did not open: {}", streams.error());
    link->answer(ErrorText{streams.error()});
    return;
  }
  // Sent only once the streams have started, so a successful answer means that audio is running.
  link->answer(std::monostate());
  // Returns at once if the caller has already given up, and the late streams are closed again.
  link->wait_stop();
  // The streams close when the local result goes out of scope after this line, still on this
  // thread and before end_thread is called.
  log::audio().info("closing the audio streams");
}

AudioStreams::AudioStreams(std::shared_ptr<VoiceShared> shared, std::unique_ptr<AudioHost> host,
                           std::unique_ptr<AudioStream> capture, std::unique_ptr<AudioStream> playback)
    : shared_(std::move(shared)), host_(std::move(host)), capture_(std::move(capture)), playback_(std::move(playback)) {
  // Newly queued speaker audio wakes a playback stream that paused.
  if (shared_ && playback_) shared_->set_playback_resume([stream = playback_.get()] { stream->resume(); });
  // The microphone hands over in large blocks while nobody can talk.
  if (shared_ && capture_) {
    // The hooks hold plain pointers to the streams. Moving an AudioStreams keeps them valid, since
    // only the owning pointers move and the streams stay where they are.
    shared_->set_capture_pacer([stream = capture_.get()](CapturePace pace) { stream->set_capture_pace(pace); });
  }
}

AudioStreams::~AudioStreams() {
  // A moved-from value owns nothing.
  if (shared_ && playback_) shared_->set_playback_resume(nullptr);
  // Both hooks must be cleared before the streams are destroyed, or the session could call into a
  // stream that is gone.
  if (shared_ && capture_) shared_->set_capture_pacer(nullptr);
  // The order is spelled out because members would otherwise be destroyed in reverse, playback
  // before capture. The host goes last, after the streams it built.
  capture_.reset();
  playback_.reset();
  host_.reset();
}

// The host is declared before the streams, so an early return destroys them first, as the
// destructor of AudioStreams does.
Result<AudioStreams> open_audio_streams(const std::shared_ptr<VoiceShared>& shared, AudioBackend& backend,
                                        AudioDeadline deadline) {
  const VoiceSettings settings = shared->settings.read_or(VoiceSettings{});
  auto opened = backend.open(deadline);
  if (!opened.ok()) return ErrorText{opened.error()};
  std::unique_ptr<AudioHost> host = std::move(opened).value();

  auto devices = host->devices();
  if (!devices.ok()) return ErrorText{devices.error()};
  const std::optional<AudioDevice> microphone =
      pick_device(*host, devices.value(), Direction::capture, settings.input_device);

  // Replacing the list does not disturb the microphone, which was copied out of it.
  devices = host->devices();
  if (!devices.ok()) return ErrorText{devices.error()};
  const std::optional<AudioDevice> speaker = pick_device(*host, devices.value(), Direction::render, settings.output_device);
  // Playback is required while a microphone is not, so the speaker is settled before any stream is
  // built.
  if (!speaker) return ErrorText{std::string(no_output_device_text)};

  auto output_configs = host->supported_configs(*speaker);
  if (!output_configs.ok()) return ErrorText{output_configs.error()};
  const std::optional<SupportedConfig> output_config = choose_output_config(output_configs.value());
  if (!output_config) return ErrorText{std::string(output_rate_text)};
  const StreamConfig playback_config = at_voice_rate(*output_config);

  std::unique_ptr<AudioStream> capture;
  // Only a missing microphone leads to listen-only. One that is present but lacks 48 kHz or a
  // usable format fails the start.
  if (microphone) {
    auto input_configs = host->supported_configs(*microphone);
    if (!input_configs.ok()) return ErrorText{input_configs.error()};
    const std::optional<SupportedConfig> input_config = choose_input_config(input_configs.value());
    if (!input_config) return ErrorText{std::string(microphone_rate_text)};
    const StreamConfig capture_config = at_voice_rate(*input_config);
    if (!streamable(capture_config.format)) {
      return ErrorText{std::string(microphone_format_prefix) + std::string(sample_format_name(capture_config.format))};
    }
    // Both callbacks own a share of the session state, so it lives at least as long as the stream
    // keeps them.
    auto built = host->build_capture_stream(
        *microphone, capture_config, CaptureRoutine(shared, capture_config.channels),
        [shared](const std::string& description) { on_input_error(*shared, description); });
    if (!built.ok()) return ErrorText{built.error()};
    capture = std::move(built).value();
  } else {
    shared->listen_only.store(true);
    log::audio().info("no microphone: the session listens only");
  }

  if (!streamable(playback_config.format)) {
    return ErrorText{std::string(output_format_prefix) + std::string(sample_format_name(playback_config.format))};
  }
  auto built = host->build_playback_stream(
      *speaker, playback_config, PlaybackRoutine(shared, playback_config.channels),
      [shared](const std::string& description) { on_output_error(*shared, description); });
  if (!built.ok()) return ErrorText{built.error()};
  std::unique_ptr<AudioStream> playback = std::move(built).value();

  // Neither stream starts until both are built, so a playback device that fails to build never
  // leaves the microphone recording.
  if (capture) {
    auto started = capture->start();
    if (!started.ok()) return ErrorText{started.error()};
  }
  auto started = playback->start();
  if (!started.ok()) return ErrorText{started.error()};
  return AudioStreams(shared, std::move(host), std::move(capture), std::move(playback));
}

std::optional<AudioDevice> find_device_by_name(const std::vector<AudioDevice>& devices, Direction direction,
                                               const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (const AudioDevice& device : devices) {
    if (device.direction == direction && device_name(device) && *device_name(device) == *name) return device;
  }
  return std::nullopt;
}

std::optional<SupportedConfig> choose_input_config(const std::vector<SupportedConfig>& configs) {
  return choose_config(configs, 1);
}

std::optional<SupportedConfig> choose_output_config(const std::vector<SupportedConfig>& configs) {
  return choose_config(configs, 2);
}

// Only logs and reports; closing the streams is left to the engine's stop.
void on_input_error(VoiceShared& shared, const std::string& description) {
  log::audio().warn("capture stream error: {}", description);
  shared.set_status("error", std::string(microphone_error_prefix) + description);
}

void on_output_error(VoiceShared& shared, const std::string& description) {
  log::audio().warn("playback stream error: {}", description);
  shared.set_status("error", std::string(output_error_prefix) + description);
}

CommandAnswer list_voice_devices(AudioBackend& backend, AudioDeadline deadline) {
  auto opened = backend.open(deadline);
  if (!opened.ok()) return ErrorText{opened.error()};
  // A reference into the opened result, which therefore has to stay alive until the listing is
  // done.
  AudioHost& host = *opened.value();
  const std::optional<std::string> default_input = default_name(host, Direction::capture);
  const std::optional<std::string> default_output = default_name(host, Direction::render);
  auto devices = host.devices();
  if (!devices.ok()) return ErrorText{devices.error()};
  const std::vector<AudioDeviceInfo> inputs = listed(devices.value(), Direction::capture, default_input);
  // The inputs were already copied into their own records, so the list can be replaced.
  devices = host.devices();
  if (!devices.ok()) return ErrorText{devices.error()};
  const std::vector<AudioDeviceInfo> outputs = listed(devices.value(), Direction::render, default_output);
  return device_list_to_json(inputs, outputs);
}

}  // namespace voice
