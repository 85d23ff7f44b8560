#pragma once

// The data callbacks of a session's audio streams, one per device sample
// format: capture appends the block as mono to the session's capture ring;
// playback mixes every speaker of the session into the block, publishes its
// peak as the output level and tells whether any speaker has audio left. A poisoned capture or speaker lock throws
// FatalFailure (the audio layer's caller must not let it cross into C).

#include <cstdint>
#include <span>

#include "voice/audio/audio_devices.h"
#include "voice/shared/voice_shared.h"

namespace voice {

void capture_input_f32(std::span<const float> block, std::uint16_t channels, VoiceShared& shared);
void capture_input_i16(std::span<const std::int16_t> block, std::uint16_t channels, VoiceShared& shared);
void capture_input_u16(std::span<const std::uint16_t> block, std::uint16_t channels, VoiceShared& shared);

PlaybackQueue fill_output_f32(std::span<float> block, std::uint16_t channels, VoiceShared& shared);
PlaybackQueue fill_output_i16(std::span<std::int16_t> block, std::uint16_t channels, VoiceShared& shared);
PlaybackQueue fill_output_u16(std::span<std::uint16_t> block, std::uint16_t channels, VoiceShared& shared);

}  // namespace voice
