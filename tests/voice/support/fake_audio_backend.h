#pragma once

// A scripted audio device layer for tests: devices, their configurations,
// failures and delays as a test sets them; started streams get their blocks
// from a thread of the fake's own (or one block at a time when the test
// asks); stream errors on demand; and a record of what was opened, started
// and closed, in order. Not part of the program.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voice/audio/audio_devices.h"

namespace voice {

struct FakeDevice {
  Direction direction = Direction::render;
  // None: the name cannot be read.
  std::optional<std::string> name;
  std::vector<SupportedConfig> configs;
  // The configuration query fails with this text.
  std::optional<std::string> configs_error;

  // A device with 1- and 2-channel F32 and I16 configurations from 8 to 192 kHz.
  static FakeDevice microphone(std::optional<std::string> name);
  static FakeDevice speaker(std::optional<std::string> name);
};

// Everything the fake does; a test may change it while streams run.
struct FakeAudioScript {
  std::vector<FakeDevice> devices;
  // Indexes into `devices`.
  std::optional<std::size_t> default_capture;
  std::optional<std::size_t> default_render;

  std::optional<std::string> open_error;
  std::optional<std::string> list_error;
  // The listing throws: a failure the caller does not expect.
  bool list_throws = false;
  std::optional<std::string> capture_build_error;
  std::optional<std::string> playback_build_error;
  std::optional<std::string> capture_start_error;
  std::optional<std::string> playback_start_error;
  // Plain waits: unlike a real layer the fake does not give up at the deadline.
  std::chrono::milliseconds open_delay{0};
  std::chrono::milliseconds list_delay{0};
  std::chrono::milliseconds build_delay{0};

  // Each started stream gets a block of `block_frames` frames every
  // `block_period` from its own thread; with a period of 0 only when the
  // test calls deliver_capture_block or pull_playback_block.
  std::chrono::milliseconds block_period{10};
  std::size_t block_frames = 480;
};

class FakeAudioBackend final : public AudioBackend {
 public:
  // What capture streams deliver: interleaved floats for `channels`
  // channels, converted to the stream's format. Silence by default.
  using CaptureSource = std::function<void(std::span<float> interleaved, std::uint16_t channels)>;

  explicit FakeAudioBackend(FakeAudioScript script = {});
  ~FakeAudioBackend() override;

  Result<std::unique_ptr<AudioHost>> open(AudioDeadline deadline) override;

  void change(const std::function<void(FakeAudioScript&)>& edit);
  void set_capture_source(CaptureSource source);

  // "open", "list", "build capture <name> <channels>ch <format>", "start
  // capture", "close capture", the same for playback, "close host".
  std::vector<std::string> events() const;
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout) const;

  // The configuration of the open stream of `direction`, if one is open.
  std::optional<StreamConfig> open_stream(Direction direction) const;
  // The pace the open capture stream was last set to, if one is open.
  std::optional<CapturePace> capture_pace() const;
  // Everything playback wrote since the last call, interleaved, as floats.
  std::vector<float> take_playback();
  // Calls the error callback of the open stream of `direction` on the
  // caller's thread; false when none is open.
  bool fail_stream(Direction direction, const std::string& description);
  // One block of the open stream on the caller's thread; false when none
  // is open.
  bool deliver_capture_block();
  bool pull_playback_block();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voice
