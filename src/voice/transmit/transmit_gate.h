#pragma once

// What the transmit task decides for each 20 ms microphone frame, as pure
// code: the input volume, the level, and the gate of the talk mode.

#include <cstddef>
#include <cstdint>
#include <span>

#include "voice/records.h"

namespace voice {

// 20 ms at 48 kHz.
inline constexpr std::size_t transmit_frame_samples = 960;
// Voice activation keeps sending 12 frames (240 ms) after the level fell
// below the threshold.
inline constexpr std::uint8_t voice_activation_hang_frames = 12;

struct FrameStep {
  enum class Action {
    send,      // encode and send the frame
    end_talk,  // send the end-of-transmission packet and start the encoder afresh
    none,      // nothing goes out
  };
  float rms = 0.0f;  // of the frame after the input volume
  Action action = Action::none;
};

class TransmitGate {
 public:
  // Applies the input volume to `frame` in place (each sample clamped to
  // [-1, 1]), measures it and gates it by the settings' mode: voice
  // activation by the threshold with the hang-over, open microphone always,
  // any other mode while `ptt_active` is set.
  FrameStep step(std::span<float> frame, const VoiceSettings& settings, bool ptt_active);

  // The frame of the last `send` went out (it could be encoded); a frame
  // that could not be encoded does not start a talk.
  void sent() { was_transmitting_ = true; }

  bool transmitting() const { return was_transmitting_; }

 private:
  bool was_transmitting_ = false;
  std::uint8_t hang_frames_ = 0;
};

}  // namespace voice
