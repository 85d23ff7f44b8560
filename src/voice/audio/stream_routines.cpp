/*
 * Moves audio between a device's blocks and the session's shared state. One template per direction
 * holds the work, and the exported functions only fix the sample type. Capture fills the ring
 * under its lock and then signals that a frame is ready; playback gathers aliases, proximity and
 * volume first and mixes under the speaker lock last.
 */
#include "voice/audio/stream_routines.h"

#include "voice/transmit/transmit_gate.h"

namespace voice {
namespace {

template <typename Sample>
void capture_input(std::span<const Sample> block, std::uint16_t channels, VoiceShared& shared) {
  // Carries the answer out of the locked scope, so that the bell rings with the ring's lock
  // already released.
  bool frame_waiting = false;
  {
    auto ring = shared.capture.lock_or_fail();
    shared.note_captured(capture_block(block, channels, *ring));
    frame_waiting = ring->size() >= transmit_frame_samples;
  }
  if (frame_waiting) shared.ring_capture_bell();
}

template <typename Sample>
PlaybackQueue fill_output(std::span<Sample> block, std::uint16_t channels, VoiceShared& shared) {
  // One lock at a time; only the speaker lock is held over the mix.
  const std::shared_ptr<const AliasMap> aliases = shared.alias_snapshot();
  const std::shared_ptr<const ProximityMap> proximity = shared.proximity_snapshot();
  // Full volume stands in when the settings lock is poisoned: playback goes on, whereas a poisoned
  // speaker lock ends the call.
  float volume = 1.0f;
  {
    auto settings = shared.settings.read();
    if (!settings.poisoned()) volume = settings->output_volume;
  }
  auto speakers = shared.speakers.lock_or_fail();
  const float peak = mix_block(block, channels, *speakers, aliases.get(), proximity.get(), volume);
  // Runs after the mix and under the same lock, so the answer returned below describes what this
  // block left behind.
  drop_empty_speaker_queues(*speakers);
  shared.output_level.store(peak);
  return speakers->empty() ? PlaybackQueue::empty : PlaybackQueue::waiting;
}

}  // namespace

void capture_input_f32(std::span<const float> block, std::uint16_t channels, VoiceShared& shared) {
  capture_input(block, channels, shared);
}
void capture_input_i16(std::span<const std::int16_t> block, std::uint16_t channels, VoiceShared& shared) {
  capture_input(block, channels, shared);
}
void capture_input_u16(std::span<const std::uint16_t> block, std::uint16_t channels, VoiceShared& shared) {
  capture_input(block, channels, shared);
}

PlaybackQueue fill_output_f32(std::span<float> block, std::uint16_t channels, VoiceShared& shared) {
  return fill_output(block, channels, shared);
}
PlaybackQueue fill_output_i16(std::span<std::int16_t> block, std::uint16_t channels, VoiceShared& shared) {
  return fill_output(block, channels, shared);
}
PlaybackQueue fill_output_u16(std::span<std::uint16_t> block, std::uint16_t channels, VoiceShared& shared) {
  return fill_output(block, channels, shared);
}

}  // namespace voice
