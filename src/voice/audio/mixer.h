#pragma once

// The sample work of the audio streams, as pure code over plain values:
// device samples to mono floats for the capture ring, and the playback mix
// of every speaker with its gain and pan, the output volume and a soft
// limiter. All arithmetic is in 32-bit floats. The stream routines bind
// these to a session (stream_routines.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "voice/proximity/proximity.h"
#include "voice/audio/sample_ring.h"

namespace voice {

// At most 2 s of microphone audio waits for the transmit task.
inline constexpr std::size_t capture_ring_bound = 96'000;
// The capture ring's room at first (1 s).
inline constexpr std::size_t capture_ring_initial = 48'000;
// At most 1 s of one speaker's audio is ever held for playback.
inline constexpr std::size_t speaker_queue_bound = 48'000;

// Each speaker's decoded audio, by voice session id, in id order.
using SpeakerQueues = std::map<std::uint32_t, SampleRing>;
// Voice session id to the player's alias.
using AliasMap = std::map<std::uint32_t, std::string>;

// Device samples as floats: I16 by x / 32767 (so -32768 is slightly below
// -1), U16 by 2 x / 65535 - 1.
float to_float(float sample);
float to_float(std::int16_t sample);
float to_float(std::uint16_t sample);

// Floats as device samples, clamped to [-1, 1] and truncated toward zero for
// the integer formats; NaN counts as 0 (silence) there.
template <typename Sample>
Sample from_float(float value);

// Leaves |x| <= 0.9 as it is and bends larger values smoothly toward 1.
float soft_limit(float x);

// Appends one mono sample per frame of `channels` samples (0 counts as 1;
// a trailing short frame averages what it has) to `ring`; gives how many.
template <typename Sample>
std::size_t capture_block(std::span<const Sample> block, std::uint16_t channels, SampleRing& ring);

// Fills `block` with frames of `channels` samples: L on the first channel, R
// on the second, their mean on the others (and alone on a 1-channel device).
// Each frame takes one sample from every speaker's queue; a speaker whose
// id has no alias in `aliases` is consumed unheard, one whose alias is not in
// `proximity` is heard at gain 0. Gives the peak of |L| and |R| after the
// limiter. Null maps count as empty.
template <typename Sample>
float mix_block(std::span<Sample> block, std::uint16_t channels, SpeakerQueues& speakers, const AliasMap* aliases,
                const ProximityMap* proximity, float output_volume);

// Removes every speaker whose queue is empty.
void drop_empty_speaker_queues(SpeakerQueues& speakers);

}  // namespace voice
