#pragma once

// The sound devices of one voice session, and the device list for the
// voice panel.
//
// A session calls start_audio_engine once. It starts the thread
// "tarnwick-audio-devices", which picks the microphone and the playback
// device named in the session's settings (or the defaults), opens both at
// 48 kHz with the session's stream routines as their callbacks, and keeps
// them open until the session stops the engine through its handle. Without
// a microphone the session runs listen-only. start_audio_engine blocks its
// caller for up to 8 s: call it off any thread that must stay responsive.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/audio/audio_devices.h"
#include "voice/records.h"
#include "voice/result.h"
#include "voice/thread_set.h"

namespace voice {

class VoiceShared;

inline constexpr std::string_view audio_thread_name = "tarnwick-audio-devices";
inline constexpr std::chrono::milliseconds audio_start_limit{8000};
// How long voice_devices waits for the sound system.
inline constexpr std::chrono::milliseconds device_listing_limit{2000};
inline constexpr std::uint32_t voice_sample_rate = 48'000;

inline constexpr std::string_view audio_start_timeout_text = "Audio devices did not start in time";
inline constexpr std::string_view no_output_device_text = "No output device was found";
inline constexpr std::string_view output_rate_text = "The selected output device does not support 48 kHz audio";
inline constexpr std::string_view microphone_rate_text = "The selected microphone does not support 48 kHz audio";
inline constexpr std::string_view microphone_format_prefix = "Unsupported microphone format: ";
inline constexpr std::string_view output_format_prefix = "Unsupported output format: ";
inline constexpr std::string_view microphone_error_prefix = "Microphone error: ";
inline constexpr std::string_view output_error_prefix = "Output error: ";

struct AudioEngineLink;

// The stop channel of a session's engine thread. Sending the stop message,
// or dropping the handle, makes the thread close the capture stream, then
// the playback stream, and end; nothing waits for that but the end of the
// thread's set. A message to a
// thread that has ended is lost.
class AudioEngineHandle {
 public:
  explicit AudioEngineHandle(std::shared_ptr<AudioEngineLink> link);
  AudioEngineHandle(AudioEngineHandle&& other) noexcept = default;
  AudioEngineHandle& operator=(AudioEngineHandle&& other) noexcept;
  ~AudioEngineHandle();

  void stop();

 private:
  std::shared_ptr<AudioEngineLink> link_;
};

// Starts the engine thread for `shared` on `backend` in `threads` and waits
// up to `limit` for its streams: the handle once they run, else the error
// text ("Audio devices did not start in time" when the thread does not
// answer in time or ends without answering). A thread that answers late
// closes its streams by itself. The end of `threads` stops the engine too.
Result<AudioEngineHandle> start_audio_engine(std::shared_ptr<AudioBackend> backend,
                                             std::shared_ptr<VoiceShared> shared, ThreadSet& threads,
                                             std::chrono::milliseconds limit = audio_start_limit);

// The body of the engine thread: opens the streams, answers on `link`, and
// holds the streams until the stop message comes or the handle is gone.
// Device calls give up at `deadline`.
void audio_engine_thread_main(std::shared_ptr<AudioEngineLink> link, std::shared_ptr<AudioBackend> backend,
                              std::shared_ptr<VoiceShared> shared, AudioDeadline deadline);

// The open streams of a session. Destroying it closes the capture stream
// (if any), then the playback stream, then the connection.
class AudioStreams {
 public:
  // While it lives, audio queued for `shared`'s speakers resumes the
  // playback stream when it has paused.
  AudioStreams(std::shared_ptr<VoiceShared> shared, std::unique_ptr<AudioHost> host,
               std::unique_ptr<AudioStream> capture, std::unique_ptr<AudioStream> playback);
  AudioStreams(AudioStreams&& other) noexcept = default;
  AudioStreams& operator=(AudioStreams&& other) = delete;
  ~AudioStreams();

  bool has_capture() const { return capture_ != nullptr; }

 private:
  std::shared_ptr<VoiceShared> shared_;
  std::unique_ptr<AudioHost> host_;
  std::unique_ptr<AudioStream> capture_;
  std::unique_ptr<AudioStream> playback_;
};

// Opens, configures and starts the session's streams as its settings say;
// the first failure ends it with its text. With no microphone it sets the
// session's listen-only flag and opens playback alone.
Result<AudioStreams> open_audio_streams(const std::shared_ptr<VoiceShared>& shared, AudioBackend& backend,
                                        AudioDeadline deadline);

// The first device of `direction` whose name equals `name` byte for byte;
// none for no name. Devices whose name cannot be read are passed over.
std::optional<AudioDevice> find_device_by_name(const std::vector<AudioDevice>& devices, Direction direction,
                                               const std::optional<std::string>& name);

// The configuration to open at 48 kHz: among those whose rate range holds
// 48,000, the nearest channel count (1 for input, 2 for output), then F32
// before I16 before U16 before anything else, then the device's order.
std::optional<SupportedConfig> choose_input_config(const std::vector<SupportedConfig>& configs);
std::optional<SupportedConfig> choose_output_config(const std::vector<SupportedConfig>& configs);

// The name the user sees, none when it cannot be read.
inline const std::optional<std::string>& device_name(const AudioDevice& device) { return device.name; }

// The stream error callbacks: the session goes into "error" with
// "Microphone error: " or "Output error: " and the layer's description.
void on_input_error(VoiceShared& shared, const std::string& description);
void on_output_error(VoiceShared& shared, const std::string& description);

// The body of voice_devices: the capture devices, then the playback
// devices, each marked when its name is the default's, as the command's
// JSON answer; or the listing's error text. Waits at most until `deadline`.
CommandAnswer list_voice_devices(AudioBackend& backend, AudioDeadline deadline);

}  // namespace voice
