#pragma once

// The audio device layer: the devices of each direction with their names,
// the default of each direction, each device's supported configurations, and
// capture and playback streams with a data and an error callback. The
// program uses PulseAudio (pulse_backend.h); unit tests use a scripted fake
// (fake_audio_backend.h).
//
// Every call that talks to the sound system may block, but never past the
// deadline its connection was opened with; a call that runs out of time
// fails with `audio_timeout_text`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform {

using AudioClock = std::chrono::steady_clock;
using AudioDeadline = AudioClock::time_point;

// What a call answers when the sound system did not answer before its
// deadline.
inline constexpr std::string_view audio_timeout_text = "Audio devices did not answer in time";

enum class Direction { capture, render };

// Sample formats as device layers name them; only F32, I16 and U16 can be
// streamed by the voice module.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "I8" … "DsdU32".
std::string_view sample_format_name(SampleFormat format);

// One configuration a device supports: every rate from `min_rate` to
// `max_rate` (inclusive) with this channel count and sample format.
struct SupportedConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

// What a stream is opened with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One device as the layer lists it. `id` is the layer's own key for it,
// stable while the device exists; `name` is what the user sees and picks
// (none when it cannot be read).
struct AudioDevice {
  Direction direction = Direction::render;
  std::optional<std::string> name;
  std::string id;
};

// One block of interleaved samples in the stream's format.
using CaptureBlock =
    std::variant<std::span<const float>, std::span<const std::int16_t>, std::span<const std::uint16_t>>;
using PlaybackBlock = std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

// What a playback callback tells its stream after filling a block: whether
// anything is left to play. A stream may pause once nothing has been left
// for a while, and plays again when AudioStream::resume is called.
enum class PlaybackQueue { waiting, empty };

// How soon a capture stream hands over what it records: `prompt` in blocks
// of about 20 ms; `relaxed` in larger blocks, with fewer wake-ups, for while
// nothing that is captured can go out before the user acts.
enum class CapturePace { prompt, relaxed };

// Called on the layer's own thread for every block; a playback callback
// fills the whole block. They must not throw (the layer turns an exception
// into silence and logs it once).
using CaptureCallback = std::function<void(CaptureBlock block)>;
using PlaybackCallback = std::function<PlaybackQueue(PlaybackBlock block)>;
// Called on the layer's own thread when a running stream fails, with the
// layer's description of the failure.
using StreamErrorCallback = std::function<void(const std::string& description)>;

// A built stream. Destroying it closes it; no callback runs afterwards.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the flow of blocks.
  virtual Result<std::monostate> start() = 0;
  // Something arrived to be played: a playback stream that paused because
  // its callback had nothing left plays again. Cheap while it plays; any
  // thread but the layer's own; never once the stream is being destroyed.
  virtual void resume() {}
  // A capture stream starts prompt. Any thread but the layer's own; never
  // once the stream is being destroyed.
  virtual void set_capture_pace(CapturePace) {}
};

// An open connection to the sound system.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device of both directions, in the layer's order.
  virtual Result<std::vector<AudioDevice>> devices() = 0;
  // The system's default device of `direction`; none when there is none or
  // it cannot be found out.
  virtual std::optional<AudioDevice> default_device(Direction direction) = 0;
  // The configurations `device` supports, in the device's order.
  virtual Result<std::vector<SupportedConfig>> supported_configs(const AudioDevice& device) = 0;
  // A stream that is built but not started. A format the layer cannot
  // stream fails with the layer's own text.
  virtual Result<std::unique_ptr<AudioStream>> build_capture_stream(const AudioDevice& device,
                                                                    const StreamConfig& config,
                                                                    CaptureCallback data,
                                                                    StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_playback_stream(const AudioDevice& device,
                                                                     const StreamConfig& config,
                                                                     PlaybackCallback data,
                                                                     StreamErrorCallback error) = 0;
};

// The sound system. Thread-safe: each user opens its own connection.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // A connection whose calls all wait at most until `deadline`. Streams may
  // outlive it; they keep what they need.
  virtual Result<std::unique_ptr<AudioHost>> open(AudioDeadline deadline) = 0;
};

}  // namespace platform
