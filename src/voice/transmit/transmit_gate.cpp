/*
 * Scales and measures one frame, then picks its action; the caller must report a frame that went
 * out through sent(), because step only clears that mark.
 */
#include "voice/transmit/transmit_gate.h"

#include <cmath>

namespace voice {

FrameStep TransmitGate::step(std::span<float> frame, const VoiceSettings& settings, bool ptt_active) {
  float sum = -0.0f;
  for (float& sample : frame) {
    // fmax and fmin pass over NaN, so a NaN sample ends at -1 like any
    // value below the range.
    sample = std::fmin(1.0f, std::fmax(-1.0f, sample * settings.input_volume));
    sum += sample * sample;
  }
  FrameStep result;
  result.rms = frame.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(frame.size()));

  bool send = false;
  if (settings.mode == mode_voice_activation) {
    if (result.rms >= settings.activation_threshold) {
      // Each loud frame refills the count, so the 12 quiet frames after it are still sent and the
      // 13th is not.
      hang_frames_ = voice_activation_hang_frames;
      send = true;
    } else if (hang_frames_ > 0) {
      --hang_frames_;
      send = true;
    }
  } else if (settings.mode == mode_open_mic) {
    send = true;
  } else {
    send = ptt_active;
  }

  if (send) {
    result.action = FrameStep::Action::send;
  } else if (was_transmitting_) {
    // Cleared here so that a talk ends once; the quiet frames after it give none.
    was_transmitting_ = false;
    result.action = FrameStep::Action::end_talk;
  }
  return result;
}

}  // namespace voice
