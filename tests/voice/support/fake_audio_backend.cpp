/*
 * Plays an audio system from a script, so tests can choose devices, delays and failures and drive
 * the streams by hand or by timer. The backend opens a host, the host builds streams, and all of
 * them share one State that holds the script, the event log, the capture source and the recorded
 * playback. Each stream's callbacks live in a StreamCore, which State also points to, so the
 * backend can reach the current stream of each direction. Where both locks are needed, the core's
 * mutex is taken before the state's.
 */
#include "fake_audio_backend.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

#include "voice/audio/mixer.h"

namespace voice {

namespace {

// Gives four configurations: one or two channels, each as F32 and I16, all covering 8,000 to
// 192,000 Hz.
std::vector<SupportedConfig> usual_configs() {
  std::vector<SupportedConfig> configs;
  for (std::uint16_t channels : {1, 2}) {
    for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
      configs.push_back(SupportedConfig{channels, 8'000, 192'000, format});
    }
  }
  return configs;
}

const char* direction_word(Direction direction) { return direction == Direction::capture ? "capture" : "playback"; }

// The id is the device's position in the script, so an edit that reorders the devices changes
// which one an id refers to.
std::string device_id(std::size_t index) { return "fake-" + std::to_string(index); }

// At most this many samples of playback are kept for take_playback.
constexpr std::size_t playback_record_bound = 48'000 * 2 * 30;

}  // namespace

FakeDevice FakeDevice::microphone(std::optional<std::string> name) {
  return FakeDevice{Direction::capture, std::move(name), usual_configs(), std::nullopt};
}

FakeDevice FakeDevice::speaker(std::optional<std::string> name) {
  return FakeDevice{Direction::render, std::move(name), usual_configs(), std::nullopt};
}

// One stream's callbacks; calls on them and the stream's close exclude each other.
struct StreamCore {
  Direction direction;
  StreamConfig config;
  CaptureCallback capture;
  PlaybackCallback playback;
  StreamErrorCallback error;
  // Held for the whole of a callback. A callback must therefore not destroy its own stream or ask
  // the backend for another block of it, since the mutex is not recursive.
  std::mutex mutex;
  bool closed = false;
  // Atomic because the pace is set and read without taking the mutex.
  std::atomic<CapturePace> pace{CapturePace::prompt};
};

// Held by shared_ptr from the backend, its host and its streams, so a stream that outlives the
// backend can still record its close. The mutex guards every other member except the condition
// variable.
struct FakeAudioBackend::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  FakeAudioScript script;
  std::vector<std::string> events;
  CaptureSource capture_source;
  std::vector<float> playback_record;
  std::shared_ptr<StreamCore> capture_stream;
  std::shared_ptr<StreamCore> playback_stream;

  // Returns a copy, so callers can sleep or run callbacks on a consistent script without holding
  // the lock.
  FakeAudioScript current() const {
    std::lock_guard lock(mutex);
    return script;
  }
  void record(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // The returned pointer keeps the core alive even if the stream closes meanwhile; users then
  // check closed under the core's mutex.
  std::shared_ptr<StreamCore> stream(Direction direction) const {
    std::lock_guard lock(mutex);
    return direction == Direction::capture ? capture_stream : playback_stream;
  }

  // The samples start at zero, so a stream without a capture source delivers silence. The source
  // is copied out and called without the state's lock, which leaves it free to use the backend's
  // state.
  void capture_block(StreamCore& core, std::size_t frames) {
    const std::uint16_t channels = std::max<std::uint16_t>(core.config.channels, 1);
    std::vector<float> samples(frames * channels, 0.0f);
    CaptureSource source;
    {
      std::lock_guard lock(mutex);
      source = capture_source;
    }
    if (source) source(samples, channels);
    // Sources always fill floats; conversion happens here so that the callback receives the sample
    // type its stream was built with.
    switch (core.config.format) {
      case SampleFormat::I16: deliver_as<std::int16_t>(core, samples); break;
      case SampleFormat::U16: deliver_as<std::uint16_t>(core, samples); break;
      default: core.capture(std::span<const float>(samples)); break;
    }
  }

  template <typename Sample>
  static void deliver_as(StreamCore& core, const std::vector<float>& samples) {
    std::vector<Sample> converted(samples.size());
    std::transform(samples.begin(), samples.end(), converted.begin(), [](float x) { return from_float<Sample>(x); });
    core.capture(std::span<const Sample>(converted));
  }

  // Pulls the block first and takes the state's lock only to append it, so the playback callback
  // never runs under that lock. Whatever the stream's format, the record holds floats.
  void playback_block(StreamCore& core, std::size_t frames) {
    const std::size_t count = frames * std::max<std::uint16_t>(core.config.channels, 1);
    std::vector<float> written(count);
    switch (core.config.format) {
      case SampleFormat::I16: written = pull_as<std::int16_t>(core, count); break;
      case SampleFormat::U16: written = pull_as<std::uint16_t>(core, count); break;
      default: core.playback(std::span<float>(written)); break;
    }
    std::lock_guard lock(mutex);
    playback_record.insert(playback_record.end(), written.begin(), written.end());
    // Drops the oldest samples beyond 2,880,000, which is 30 s of stereo at 48 kHz. A record of
    // 2,880,960 loses its first 960.
    if (playback_record.size() > playback_record_bound) {
      playback_record.erase(playback_record.begin(),
                            playback_record.begin() + std::ptrdiff_t(playback_record.size() - playback_record_bound));
    }
  }

  template <typename Sample>
  static std::vector<float> pull_as(StreamCore& core, std::size_t count) {
    std::vector<Sample> block(count);
    core.playback(std::span<Sample>(block));
    std::vector<float> floats(count);
    std::transform(block.begin(), block.end(), floats.begin(), [](Sample x) { return to_float(x); });
    return floats;
  }

  // One block of `core`, unless it has been closed.
  void run_block(StreamCore& core) {
    // Read before the core is locked, so a changed block size applies from the next block on.
    const std::size_t frames = current().block_frames;
    std::lock_guard lock(core.mutex);
    if (core.closed) return;
    if (core.direction == Direction::capture) {
      capture_block(core, frames);
    } else {
      playback_block(core, frames);
    }
  }
};

namespace {

using State = FakeAudioBackend::State;

// One built stream. Its optional thread delivers blocks on a timer; with a block period of zero
// the test asks the backend for each block instead.
class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<State> state, std::shared_ptr<StreamCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  // The order matters. The thread is joined before the core's mutex is taken, because its last
  // block may still need that mutex. Marking the core closed then waits for any callback running
  // on another thread, and no callback starts afterwards. The close event comes last, so whoever
  // sees it knows the stream is silent.
  ~FakeStream() override {
    {
      std::lock_guard lock(thread_mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    {
      std::lock_guard lock(state_->mutex);
      auto& slot = core_->direction == Direction::capture ? state_->capture_stream : state_->playback_stream;
      // A newer stream of the same direction may already have taken the slot, and it must stay
      // there.
      if (slot == core_) slot.reset();
    }
    state_->record(std::string("close ") + direction_word(core_->direction));
  }

  void set_capture_pace(CapturePace pace) override { core_->pace.store(pace); }

  Result<std::monostate> start() override {
    const FakeAudioScript script = state_->current();
    const auto& error = core_->direction == Direction::capture ? script.capture_start_error : script.playback_start_error;
    // Recorded before the scripted error is checked, so failed starts show up in the events too.
    state_->record(std::string("start ") + direction_word(core_->direction));
    if (error) return ErrorText{*error};
    if (script.block_period.count() > 0) thread_ = std::thread([this] { deliver_blocks(); });
    return std::monostate();
  }

 private:
  void deliver_blocks() {
    for (;;) {
      // Read afresh each round, so a script edit changes the pace of a running stream. The minimum
      // of 1 ms below keeps a period edited to zero from spinning.
      const std::chrono::milliseconds period = state_->current().block_period;
      {
        std::unique_lock lock(thread_mutex_);
        // Returns true only when stopping, which ends the thread at once instead of after the full
        // period. The lock is released before the block runs.
        if (wake_.wait_for(lock, std::max(period, std::chrono::milliseconds(1)), [this] { return stopping_; })) return;
      }
      state_->run_block(*core_);
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<StreamCore> core_;
  std::mutex thread_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class FakeHost final : public AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeHost() override { state_->record("close host"); }

  Result<std::vector<AudioDevice>> devices() override {
    const FakeAudioScript script = state_->current();
    // The delay comes before the event, so "list" marks the end of the wait and not its beginning.
    // A scripted exception takes precedence over a scripted error.
    std::this_thread::sleep_for(script.list_delay);
    state_->record("list");
    if (script.list_throws) throw std::runtime_error("the fake listing failed unexpectedly");
    if (script.list_error) return ErrorText{*script.list_error};
    std::vector<AudioDevice> devices;
    for (std::size_t i = 0; i < script.devices.size(); ++i) {
      devices.push_back(AudioDevice{script.devices[i].direction, script.devices[i].name, device_id(i)});
    }
    return devices;
  }

  std::optional<AudioDevice> default_device(Direction direction) override {
    const FakeAudioScript script = state_->current();
    const std::optional<std::size_t> index =
        direction == Direction::capture ? script.default_capture : script.default_render;
    // An index past the list or one pointing at a device of the other direction counts as no
    // default.
    if (!index || *index >= script.devices.size() || script.devices[*index].direction != direction) {
      return std::nullopt;
    }
    return AudioDevice{direction, script.devices[*index].name, device_id(*index)};
  }

  // Looks the id up in the current script, so a device removed since it was listed is reported as
  // gone.
  Result<std::vector<SupportedConfig>> supported_configs(const AudioDevice& device) override {
    const FakeAudioScript script = state_->current();
    for (std::size_t i = 0; i < script.devices.size(); ++i) {
      if (device_id(i) != device.id) continue;
      if (script.devices[i].configs_error) return ErrorText{*script.devices[i].configs_error};
      return script.devices[i].configs;
    }
    return ErrorText{"the device is gone"};
  }

  Result<std::unique_ptr<AudioStream>> build_capture_stream(const AudioDevice& device, const StreamConfig& config,
                                                            CaptureCallback data, StreamErrorCallback error) override {
    auto core = std::make_shared<StreamCore>();
    core->capture = std::move(data);
    return build(device, config, std::move(core), std::move(error));
  }

  Result<std::unique_ptr<AudioStream>> build_playback_stream(const AudioDevice& device, const StreamConfig& config,
                                                             PlaybackCallback data,
                                                             StreamErrorCallback error) override {
    auto core = std::make_shared<StreamCore>();
    core->playback = std::move(data);
    return build(device, config, std::move(core), std::move(error));
  }

 private:
  // Both kinds of stream meet here once their data callback is in the core. The build event is
  // recorded even if the build then fails, and a failed build leaves the direction's current
  // stream in place.
  Result<std::unique_ptr<AudioStream>> build(const AudioDevice& device, const StreamConfig& config,
                                             std::shared_ptr<StreamCore> core, StreamErrorCallback error) {
    const FakeAudioScript script = state_->current();
    std::this_thread::sleep_for(script.build_delay);
    core->direction = device.direction;
    core->config = config;
    core->error = std::move(error);
    // Tests match this text whole, for example "build capture Mic 1ch " followed by the format's
    // name; an unnamed device appears as "?".
    state_->record(std::string("build ") + direction_word(device.direction) + " " + device.name.value_or("?") + " " +
                   std::to_string(config.channels) + "ch " + std::string(sample_format_name(config.format)));
    const auto& failure = device.direction == Direction::capture ? script.capture_build_error : script.playback_build_error;
    if (failure) return ErrorText{*failure};
    {
      // From here on the backend can deliver blocks to this stream, whether or not start has been
      // called.
      std::lock_guard lock(state_->mutex);
      (device.direction == Direction::capture ? state_->capture_stream : state_->playback_stream) = core;
    }
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(state_, std::move(core)));
  }

  std::shared_ptr<State> state_;
};

}  // namespace

FakeAudioBackend::FakeAudioBackend(FakeAudioScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

FakeAudioBackend::~FakeAudioBackend() = default;

// The deadline is ignored: opening takes exactly as long as the script's delay.
Result<std::unique_ptr<AudioHost>> FakeAudioBackend::open(AudioDeadline) {
  const FakeAudioScript script = state_->current();
  std::this_thread::sleep_for(script.open_delay);
  state_->record("open");
  if (script.open_error) return ErrorText{*script.open_error};
  return std::unique_ptr<AudioHost>(std::make_unique<FakeHost>(state_));
}

// The edit runs under the state's lock, so it must not call back into the backend.
void FakeAudioBackend::change(const std::function<void(FakeAudioScript&)>& edit) {
  std::lock_guard lock(state_->mutex);
  edit(state_->script);
}

void FakeAudioBackend::set_capture_source(CaptureSource source) {
  std::lock_guard lock(state_->mutex);
  state_->capture_source = std::move(source);
}

std::vector<std::string> FakeAudioBackend::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

// Searches the whole history, so an event that happened before the call succeeds at once. It can't
// tell a second occurrence from the first.
bool FakeAudioBackend::wait_for_event(const std::string& event, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::find(state_->events.begin(), state_->events.end(), event) != state_->events.end();
  });
}

std::optional<StreamConfig> FakeAudioBackend::open_stream(Direction direction) const {
  const std::shared_ptr<StreamCore> core = state_->stream(direction);
  if (!core) return std::nullopt;
  return core->config;
}

std::optional<CapturePace> FakeAudioBackend::capture_pace() const {
  const std::shared_ptr<StreamCore> core = state_->stream(Direction::capture);
  if (!core) return std::nullopt;
  return core->pace.load();
}

// Empties the record, so each call returns only what was played since the last one.
std::vector<float> FakeAudioBackend::take_playback() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->playback_record, {});
}

// Calls the error callback under the core's mutex, so it can't overlap a data callback or the
// close. Returns false if there is no open stream to fail.
bool FakeAudioBackend::fail_stream(Direction direction, const std::string& description) {
  const std::shared_ptr<StreamCore> core = state_->stream(direction);
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (core->closed) return false;
  core->error(description);
  return true;
}

// Runs the capture callback on the calling thread, so its effects are complete on return. True
// means a stream was found; if it closes just before the block, the block is skipped.
bool FakeAudioBackend::deliver_capture_block() {
  const std::shared_ptr<StreamCore> core = state_->stream(Direction::capture);
  if (!core) return false;
  state_->run_block(*core);
  return true;
}

// Works like deliver_capture_block for the render stream, and the pulled samples are in the
// playback record on return.
bool FakeAudioBackend::pull_playback_block() {
  const std::shared_ptr<StreamCore> core = state_->stream(Direction::render);
  if (!core) return false;
  state_->run_block(*core);
  return true;
}

}  // namespace voice
