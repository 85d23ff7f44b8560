#include "platform/audio/pulse_backend.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/utf_text.h"

namespace platform {
namespace {

constexpr const char* application_name = "Tarnwick Companion";
constexpr const char* application_id = "com.tarnwick.companion";
// Buffering each way: the playback target and the capture fragment.
constexpr pa_usec_t stream_buffer_usec = 20 * PA_USEC_PER_MSEC;
// Capture's fragment while nothing it records can go out (push-to-talk with
// the key up): each fragment wakes our stream thread and the transmit task,
// so idle sessions wake a fifth as often. The press brings back 20 ms
// fragments within about one relaxed fragment.
constexpr pa_usec_t relaxed_capture_usec = 100 * PA_USEC_PER_MSEC;
// How much playback asks for at a time. Left to the server, a 20 ms target
// becomes 15 ms in our buffer refilled every 5 ms; asked for 10 ms at a
// time the buffer still never falls below 10 ms, with half the wakeups.
constexpr pa_usec_t playback_request_usec = 10 * PA_USEC_PER_MSEC;
// When a started stream logs the latency it has reached: a while after the
// start, since a device may first play out what it had buffered before.
constexpr pa_usec_t latency_report_after = 3 * PA_USEC_PER_SEC;
// Playback pauses (corks) once nothing has been left to play for this long:
// while nobody talks it would otherwise wake every few milliseconds to write
// silence. Long enough that the pauses between words keep it playing.
constexpr pa_usec_t pause_after_quiet = 500 * PA_USEC_PER_MSEC;

constexpr const char* unreadable_list_text = "The audio device list could not be read";

std::string pulse_error_text(int code) { return pa_strerror(code); }

// Runs part of a callback from libpulse, which must never be unwound
// through; false when it threw.
template <typename Body>
bool without_throwing(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    return false;
  }
}

double milliseconds(pa_usec_t usec) { return double(usec) / double(PA_USEC_PER_MSEC); }

const char* direction_word(Direction direction) { return direction == Direction::capture ? "capture" : "playback"; }

// A description that can travel as JSON text; none otherwise.
std::optional<std::string> readable_name(const char* description) {
  if (description == nullptr) return std::nullopt;
  std::string name(description);
  if (!platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

class Proplist {
 public:
  Proplist() : list_(pa_proplist_new()) {}
  ~Proplist() { pa_proplist_free(list_); }
  Proplist(const Proplist&) = delete;
  Proplist& operator=(const Proplist&) = delete;
  void set(const char* key, const char* value) { pa_proplist_sets(list_, key, value); }
  pa_proplist* get() const { return list_; }

 private:
  pa_proplist* list_;
};

// One connection to the server with its own main-loop thread. Everything
// that touches the context or its streams holds the loop's lock; waits
// inside that lock end at the connection's deadline.
class Connection {
 public:
  class Lock {
   public:
    explicit Lock(const Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  static Result<std::shared_ptr<Connection>> open(AudioDeadline deadline, spdlog::logger& log) {
    auto connection = std::shared_ptr<Connection>(new Connection(log));
    if (connection->loop_ == nullptr) return ErrorText{"cannot create the PulseAudio main loop"};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
    Proplist properties;
    properties.set(PA_PROP_APPLICATION_NAME, application_name);
    properties.set(PA_PROP_APPLICATION_ID, application_id);
    connection->context_ = pa_context_new_with_proplist(api, application_name, properties.get());
    if (connection->context_ == nullptr) return ErrorText{"cannot create a PulseAudio context"};
    pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
    const auto remaining = std::max(deadline - AudioClock::now(), AudioClock::duration::zero());
    const auto remaining_usec = std::chrono::duration_cast<std::chrono::microseconds>(remaining).count();
    connection->deadline_event_ = pa_context_rttime_new(connection->context_, pa_rtclock_now() + pa_usec_t(remaining_usec),
                                                        &Connection::on_deadline, connection.get());
    // No server is ever started on our behalf: none running is an error.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return ErrorText{connection->context_error()};
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return ErrorText{"cannot start the PulseAudio main loop"};
    connection->running_ = true;
    Lock lock(*connection);
    if (auto failed = connection->wait([&] { return pa_context_get_state(connection->context_) == PA_CONTEXT_READY; })) {
      return ErrorText{*failed};
    }
    return connection;
  }

  ~Connection() {
    if (running_) pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      if (deadline_event_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_event_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  spdlog::logger& log() const { return log_; }
  std::string context_error() const { return pulse_error_text(pa_context_errno(context_)); }
  // Wakes the waiter; called from the loop's callbacks.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: waits until `done` holds. Gives none then, or the
  // error text when the context fails or the deadline passes first.
  template <typename Done>
  std::optional<std::string> wait(Done done) {
    for (;;) {
      if (done()) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return context_error();
      if (expired_) return std::string(audio_timeout_text);
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // With the lock held: runs one server operation to its end, which its
  // callback marks by setting `finished`.
  std::optional<std::string> run(pa_operation* operation, const bool& finished) {
    if (operation == nullptr) return context_error();
    std::optional<std::string> failed = wait([&] { return finished; });
    if (failed) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return failed;
  }

 private:
  explicit Connection(spdlog::logger& log) : loop_(pa_threaded_mainloop_new()), log_(log) {}

  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<Connection*>(data);
    self->expired_ = true;
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* deadline_event_ = nullptr;
  bool running_ = false;
  bool expired_ = false;
  spdlog::logger& log_;
};

// ---- introspection ---------------------------------------------------------

struct Query {
  explicit Query(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool finished = false;
  // The server's error code when the answer failed.
  std::optional<int> failure;
  // An entry could not be kept.
  bool incomplete = false;

  // One call of the answer's callback: an entry, which `keep` takes, or the
  // end of the answer (eol != 0; negative on an error).
  template <typename Keep>
  void take(pa_context* context, int eol, bool has_entry, Keep&& keep) noexcept {
    if (eol == 0) {
      if (has_entry && !without_throwing(keep)) incomplete = true;
      return;
    }
    if (eol < 0) failure = pa_context_errno(context);
    finished = true;
    connection->signal();
  }

  // The answer's error text, if it failed.
  std::optional<std::string> error() const {
    if (failure) return pulse_error_text(*failure);
    if (incomplete) return std::string(unreadable_list_text);
    return std::nullopt;
  }
};

struct DeviceQuery : Query {
  using Query::Query;
  std::vector<AudioDevice> devices;

  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* query = static_cast<DeviceQuery*>(data);
    query->take(context, eol, info != nullptr, [&] {
      query->devices.push_back(AudioDevice{Direction::render, readable_name(info->description), info->name});
    });
  }
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<DeviceQuery*>(data);
    // What a sink plays is no microphone.
    query->take(context, eol, info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX, [&] {
      query->devices.push_back(AudioDevice{Direction::capture, readable_name(info->description), info->name});
    });
  }
};

struct ChannelQuery : Query {
  using Query::Query;
  std::uint8_t channels = 0;

  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* query = static_cast<ChannelQuery*>(data);
    query->take(context, eol, info != nullptr, [&] { query->channels = info->sample_spec.channels; });
  }
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<ChannelQuery*>(data);
    query->take(context, eol, info != nullptr, [&] { query->channels = info->sample_spec.channels; });
  }
};

struct DefaultsQuery {
  explicit DefaultsQuery(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool finished = false;
  bool incomplete = false;
  std::string sink;
  std::string source;

  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<DefaultsQuery*>(data);
    if (info != nullptr && !without_throwing([&] {
          if (info->default_sink_name != nullptr) query->sink = info->default_sink_name;
          if (info->default_source_name != nullptr) query->source = info->default_source_name;
        })) {
      query->incomplete = true;
    }
    query->finished = true;
    query->connection->signal();
  }
};

struct SuccessQuery {
  explicit SuccessQuery(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool finished = false;
  bool succeeded = false;

  static void on_done(pa_stream*, int success, void* data) {
    auto* query = static_cast<SuccessQuery*>(data);
    query->succeeded = success != 0;
    query->finished = true;
    query->connection->signal();
  }
};

// ---- streams ---------------------------------------------------------------

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    default: return std::nullopt;
  }
}

// Room for samples when the server's buffer is not aligned for them.
class Scratch {
 public:
  template <typename Sample>
  std::span<Sample> samples(std::size_t count) {
    bytes_.resize(count * sizeof(Sample) + alignof(std::max_align_t));
    void* start = bytes_.data();
    std::size_t space = bytes_.size();
    start = std::align(alignof(Sample), count * sizeof(Sample), start, space);
    return {static_cast<Sample*>(start), count};
  }

 private:
  std::vector<unsigned char> bytes_;
};

template <typename Sample>
bool aligned_for(const void* bytes) {
  return reinterpret_cast<std::uintptr_t>(bytes) % alignof(Sample) == 0;
}

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, Direction direction, std::string device_label,
              const StreamConfig& config, CaptureCallback capture, PlaybackCallback playback,
              StreamErrorCallback error)
      : connection_(std::move(connection)),
        direction_(direction),
        label_(std::move(device_label)),
        config_(config),
        capture_(std::move(capture)),
        playback_(std::move(playback)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    Connection::Lock lock(*connection_);
    forget_pace_operation();
    if (latency_event_ != nullptr) connection_->api()->time_free(latency_event_);
    if (timing_operation_ != nullptr) {
      pa_operation_cancel(timing_operation_);
      pa_operation_unref(timing_operation_);
    }
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (built_) connection_->log().info("{} stream on \"{}\" closed", direction_word(direction_), label_);
  }

  // With the lock held: creates and connects the stream, corked, and waits
  // until the server has set it up.
  std::optional<std::string> connect(const AudioDevice& device) {
    const std::optional<pa_sample_format_t> format = pulse_format(config_.format);
    if (!format) return "PulseAudio cannot stream " + std::string(sample_format_name(config_.format)) + " samples";
    const pa_sample_spec spec{*format, config_.rate, std::uint8_t(std::min<unsigned>(config_.channels, 255))};
    if (config_.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return pulse_error_text(PA_ERR_INVALID);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    Proplist properties;
    const bool capture = direction_ == Direction::capture;
    properties.set(PA_PROP_MEDIA_NAME, capture ? "Tarnwick voice capture" : "Tarnwick voice playback");
    stream_ = pa_stream_new_with_proplist(connection_->context(), capture ? "capture" : "playback", &spec, &map,
                                          properties.get());
    if (stream_ == nullptr) return connection_->context_error();
    frame_bytes_ = pa_frame_size(&spec);
    sample_bytes_ = pa_sample_size(&spec);
    pause_bytes_ = pa_usec_to_bytes(pause_after_quiet, &spec);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);

    // Explicit, short buffers: the server's defaults hold about two seconds.
    const std::uint32_t buffer_bytes = std::uint32_t(pa_usec_to_bytes(stream_buffer_usec, &spec));
    pa_buffer_attr& attributes = attributes_;
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = capture ? std::uint32_t(-1) : buffer_bytes;
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = capture ? std::uint32_t(-1) : std::uint32_t(pa_usec_to_bytes(playback_request_usec, &spec));
    attributes.fragsize = capture ? buffer_bytes : std::uint32_t(-1);
    // No automatic timing updates: they are round trips to the server that
    // nothing but the one latency report needs.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    int connected;
    if (capture) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      connected = pa_stream_connect_record(stream_, device.id.c_str(), &attributes, flags);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      connected = pa_stream_connect_playback(stream_, device.id.c_str(), &attributes, flags, nullptr, nullptr);
    }
    if (connected < 0) return connection_->context_error();
    auto failed = connection_->wait([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (failed) return failed;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return connection_->context_error();
    built_ = true;
    log_buffer();
    return std::nullopt;
  }

  Result<std::monostate> start() override {
    Connection::Lock lock(*connection_);
    SuccessQuery query(connection_.get());
    if (auto failed = connection_->run(pa_stream_cork(stream_, 0, &SuccessQuery::on_done, &query), query.finished)) {
      return ErrorText{*failed};
    }
    if (!query.succeeded) return ErrorText{connection_->context_error()};
    latency_event_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + latency_report_after,
                                           &PulseStream::on_latency_report, this);
    return std::monostate();
  }

  void set_capture_pace(CapturePace pace) override {
    if (direction_ != Direction::capture) return;
    Connection::Lock lock(*connection_);
    if (!built_ || pace == pace_) return;
    pace_ = pace;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (spec == nullptr) return;
    pa_buffer_attr attributes = attributes_;
    attributes.fragsize =
        std::uint32_t(pa_usec_to_bytes(pace == CapturePace::relaxed ? relaxed_capture_usec : stream_buffer_usec, spec));
    // Not awaited: the server applies it while the blocks go on.
    forget_pace_operation();
    pace_operation_ = pa_stream_set_buffer_attr(stream_, &attributes, &PulseStream::on_pace_applied, this);
  }

  void resume() override {
    // The playback thread sets this before it looks whether anything is
    // left, and whoever queues audio calls here after queuing it: so either
    // that look sees the audio, or this sees the flag.
    if (!may_pause_.load()) return;
    Connection::Lock lock(*connection_);
    may_pause_.store(false);
    quiet_bytes_ = 0;
    if (!paused_) return;
    paused_ = false;
    if (pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
    connection_->log().debug("playback stream on \"{}\" plays again", label_);
  }

 private:
  void log_buffer() {
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (attributes == nullptr || spec == nullptr) return;
    if (direction_ == Direction::capture) {
      connection_->log().info("capture stream on \"{}\": {} Hz, {} channels, {}, fragments of {:.1f} ms", label_,
                              spec->rate, spec->channels, sample_format_name(config_.format),
                              milliseconds(pa_bytes_to_usec(attributes->fragsize, spec)));
    } else {
      connection_->log().info("playback stream on \"{}\": {} Hz, {} channels, {}, buffer target {:.1f} ms, requests of {:.1f} ms",
                              label_, spec->rate, spec->channels, sample_format_name(config_.format),
                              milliseconds(pa_bytes_to_usec(attributes->tlength, spec)),
                              milliseconds(pa_bytes_to_usec(attributes->minreq, spec)));
    }
  }

  // Once, when a callback fails in a way the stream cannot tell anyone about.
  void log_once(const char* what) noexcept {
    if (logged_failure_) return;
    logged_failure_ = true;
    connection_->log().error("{} stream on \"{}\": {}", direction_word(direction_), label_, what);
  }

  template <typename Sample>
  void deliver(const void* bytes, std::size_t count) {
    if (aligned_for<Sample>(bytes)) {
      capture_(std::span<const Sample>(static_cast<const Sample*>(bytes), count));
      return;
    }
    std::span<Sample> copy = scratch_.samples<Sample>(count);
    std::memcpy(copy.data(), bytes, count * sizeof(Sample));
    capture_(std::span<const Sample>(copy));
  }

  void deliver_capture(const void* bytes, std::size_t length) {
    const std::size_t count = (length - length % frame_bytes_) / sample_bytes_;
    if (count == 0) return;
    try {
      if (config_.format == SampleFormat::F32) {
        deliver<float>(bytes, count);
      } else {
        deliver<std::int16_t>(bytes, count);
      }
    } catch (...) {
      log_once("the capture callback failed; its blocks are dropped");
    }
  }

  template <typename Sample>
  PlaybackQueue fill(void* bytes, std::size_t count) {
    if (aligned_for<Sample>(bytes)) return playback_(std::span<Sample>(static_cast<Sample*>(bytes), count));
    std::span<Sample> copy = scratch_.samples<Sample>(count);
    const PlaybackQueue left = playback_(copy);
    std::memcpy(bytes, copy.data(), count * sizeof(Sample));
    return left;
  }

  PlaybackQueue fill_playback(void* bytes, std::size_t length) {
    try {
      if (config_.format == SampleFormat::F32) return fill<float>(bytes, length / sizeof(float));
      return fill<std::int16_t>(bytes, length / sizeof(std::int16_t));
    } catch (...) {
      log_once("the playback callback failed; silence is played");
      std::memset(bytes, 0, length);
      return PlaybackQueue::empty;
    }
  }

  // With the lock held, on the loop's thread.
  void pause() {
    if (pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
    paused_ = true;
    connection_->log().debug("playback stream on \"{}\" pauses while nothing is left to play", label_);
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->built_ && !self->reported_failure_) {
      self->reported_failure_ = true;
      if (!without_throwing([self] { self->error_(self->connection_->context_error()); })) {
        self->log_once("the error callback failed");
      }
    }
    self->connection_->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!without_throwing([&] { self->read_all(stream); })) self->log_once("reading failed");
  }

  static void on_write(pa_stream* stream, std::size_t requested, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!without_throwing([&] { self->write(stream, requested); })) self->log_once("writing failed");
  }

  // With the lock held.
  void forget_pace_operation() {
    if (pace_operation_ == nullptr) return;
    pa_operation_cancel(pace_operation_);
    pa_operation_unref(pace_operation_);
    pace_operation_ = nullptr;
  }

  static void on_pace_applied(pa_stream*, int success, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (self->pace_operation_ != nullptr) pa_operation_unref(self->pace_operation_);
    self->pace_operation_ = nullptr;
    const bool logged = without_throwing([self, success] {
      const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(self->stream_);
      const pa_sample_spec* spec = pa_stream_get_sample_spec(self->stream_);
      if (success == 0 || attributes == nullptr || spec == nullptr) {
        self->connection_->log().warn("capture stream on \"{}\" kept its fragments", self->label_);
        return;
      }
      self->connection_->log().debug("capture stream on \"{}\" now hands over fragments of {:.1f} ms", self->label_,
                                     milliseconds(pa_bytes_to_usec(attributes->fragsize, spec)));
    });
    if (!logged) self->log_once("the fragment change could not be logged");
  }

  static void on_latency_report(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    api->time_free(event);
    self->latency_event_ = nullptr;
    self->timing_operation_ = pa_stream_update_timing_info(self->stream_, &PulseStream::on_timing, self);
  }

  static void on_timing(pa_stream*, int, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (self->timing_operation_ != nullptr) pa_operation_unref(self->timing_operation_);
    self->timing_operation_ = nullptr;
    if (!without_throwing([self] { self->report_latency(); })) self->log_once("the latency could not be logged");
  }

  void read_all(pa_stream* stream) {
    for (;;) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(stream, &bytes, &length) < 0) {
        log_once("reading failed");
        return;
      }
      if (length == 0) return;
      // A hole (no data) is skipped, but must be dropped like data.
      if (bytes != nullptr) deliver_capture(bytes, length);
      pa_stream_drop(stream);
    }
  }

  void write(pa_stream* stream, std::size_t requested) {
    // Whether this request may end in a pause; see resume().
    const bool pausing = quiet_bytes_ >= pause_bytes_;
    if (pausing) may_pause_.store(true);
    PlaybackQueue left = PlaybackQueue::waiting;
    while (requested > 0) {
      void* bytes = nullptr;
      std::size_t length = requested;
      if (pa_stream_begin_write(stream, &bytes, &length) < 0 || bytes == nullptr) {
        log_once("no buffer to write into");
        return;
      }
      length -= length % frame_bytes_;
      if (length == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      left = fill_playback(bytes, length);
      quiet_bytes_ = left == PlaybackQueue::empty ? quiet_bytes_ + length : 0;
      if (pa_stream_write(stream, bytes, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        log_once("writing failed");
        break;
      }
      requested -= std::min(length, requested);
    }
    if (!pausing) return;
    if (left == PlaybackQueue::empty) {
      pause();
    } else {
      may_pause_.store(false);
    }
  }

  void report_latency() {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0) {
      connection_->log().info("{} stream on \"{}\": latency not known yet", direction_word(direction_), label_);
      return;
    }
    const double reached = negative != 0 ? 0.0 : milliseconds(latency);
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    if (direction_ == Direction::capture && attributes != nullptr && spec != nullptr) {
      // What waits in a fragment until it is handed over is not counted.
      connection_->log().info("capture stream on \"{}\" reached a latency of {:.1f} ms, plus fragments of {:.1f} ms", label_,
                              reached, milliseconds(pa_bytes_to_usec(attributes->fragsize, spec)));
    } else {
      connection_->log().info("playback stream on \"{}\" reached a latency of {:.1f} ms", label_, reached);
    }
  }

  std::shared_ptr<Connection> connection_;
  const Direction direction_;
  const std::string label_;
  const StreamConfig config_;
  CaptureCallback capture_;
  PlaybackCallback playback_;
  StreamErrorCallback error_;
  pa_stream* stream_ = nullptr;
  pa_time_event* latency_event_ = nullptr;
  pa_operation* timing_operation_ = nullptr;
  pa_operation* pace_operation_ = nullptr;
  // The buffer attributes asked for when connecting.
  pa_buffer_attr attributes_{};
  CapturePace pace_ = CapturePace::prompt;
  std::size_t frame_bytes_ = 1;
  std::size_t sample_bytes_ = 1;
  // Playback's pause while nothing is left to play: how much silence has
  // been written in a row, from how much on it pauses, whether it is paused
  // (all three under the lock), and whether a pause may be under way, which
  // resume() reads without the lock.
  std::size_t quiet_bytes_ = 0;
  std::size_t pause_bytes_ = 0;
  bool paused_ = false;
  std::atomic<bool> may_pause_{false};
  bool built_ = false;
  bool reported_failure_ = false;
  bool logged_failure_ = false;
  Scratch scratch_;
};

// ---- the host --------------------------------------------------------------

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Result<std::vector<AudioDevice>> devices() override {
    Connection::Lock lock(*connection_);
    return list_devices();
  }

  std::optional<AudioDevice> default_device(Direction direction) override {
    Connection::Lock lock(*connection_);
    DefaultsQuery defaults(connection_.get());
    pa_context* context = connection_->context();
    if (connection_->run(pa_context_get_server_info(context, &DefaultsQuery::on_server, &defaults), defaults.finished) ||
        defaults.incomplete) {
      return std::nullopt;
    }
    const std::string& id = direction == Direction::capture ? defaults.source : defaults.sink;
    auto devices = list_devices();
    if (!devices.ok()) return std::nullopt;
    // A monitor is not in the list, so a monitor as default is no default.
    for (const AudioDevice& device : devices.value()) {
      if (device.direction == direction && device.id == id) return device;
    }
    return std::nullopt;
  }

  Result<std::vector<SupportedConfig>> supported_configs(const AudioDevice& device) override {
    Connection::Lock lock(*connection_);
    ChannelQuery query(connection_.get());
    pa_context* context = connection_->context();
    pa_operation* operation =
        device.direction == Direction::capture
            ? pa_context_get_source_info_by_name(context, device.id.c_str(), &ChannelQuery::on_source, &query)
            : pa_context_get_sink_info_by_name(context, device.id.c_str(), &ChannelQuery::on_sink, &query);
    if (auto failed = connection_->run(operation, query.finished)) return ErrorText{*failed};
    if (auto failed = query.error()) return ErrorText{*failed};
    // The server converts channels and formats, so the usual ones are
    // offered whatever the device's own are.
    std::vector<std::uint16_t> channel_counts{1, 2};
    if (query.channels != 1 && query.channels != 2) channel_counts.push_back(query.channels);
    std::vector<SupportedConfig> configs;
    for (std::uint16_t channels : channel_counts) {
      for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
        configs.push_back(SupportedConfig{channels, 1, PA_RATE_MAX, format});
      }
    }
    return configs;
  }

  Result<std::unique_ptr<AudioStream>> build_capture_stream(const AudioDevice& device, const StreamConfig& config,
                                                            CaptureCallback data, StreamErrorCallback error) override {
    return build(device, config, std::move(data), {}, std::move(error));
  }

  Result<std::unique_ptr<AudioStream>> build_playback_stream(const AudioDevice& device, const StreamConfig& config,
                                                             PlaybackCallback data,
                                                             StreamErrorCallback error) override {
    return build(device, config, {}, std::move(data), std::move(error));
  }

 private:
  // With the lock held.
  Result<std::vector<AudioDevice>> list_devices() {
    DeviceQuery query(connection_.get());
    pa_context* context = connection_->context();
    if (auto failed = connection_->run(pa_context_get_sink_info_list(context, &DeviceQuery::on_sink, &query),
                                       query.finished)) {
      return ErrorText{*failed};
    }
    if (auto failed = query.error()) return ErrorText{*failed};
    query.finished = false;
    if (auto failed = connection_->run(pa_context_get_source_info_list(context, &DeviceQuery::on_source, &query),
                                       query.finished)) {
      return ErrorText{*failed};
    }
    if (auto failed = query.error()) return ErrorText{*failed};
    return std::move(query.devices);
  }

  Result<std::unique_ptr<AudioStream>> build(const AudioDevice& device, const StreamConfig& config,
                                             CaptureCallback capture, PlaybackCallback playback,
                                             StreamErrorCallback error) {
    auto stream = std::make_unique<PulseStream>(connection_, device.direction, device.name.value_or(device.id), config,
                                                std::move(capture), std::move(playback), std::move(error));
    std::optional<std::string> failed;
    {
      Connection::Lock lock(*connection_);
      failed = stream->connect(device);
    }
    if (failed) return ErrorText{*failed};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  std::shared_ptr<Connection> connection_;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(spdlog::logger& log) : log_(log) {}

  Result<std::unique_ptr<AudioHost>> open(AudioDeadline deadline) override {
    auto connection = Connection::open(deadline, log_);
    if (!connection.ok()) return ErrorText{connection.error()};
    return std::unique_ptr<AudioHost>(std::make_unique<PulseHost>(std::move(connection).value()));
  }

 private:
  spdlog::logger& log_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend(spdlog::logger& log) { return std::make_shared<PulseBackend>(log); }

}  // namespace platform
