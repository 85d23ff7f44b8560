/*
 * Converts device samples to and from floats, folds microphone frames to mono and mixes the
 * speakers' queues into device blocks. capture_block averages each frame into the capture ring.
 * mix_block first fixes each speaker's weight for the block, then takes one sample per queue and
 * frame, sums, scales, limits and converts. Queues are changed in place without any locking here,
 * so the caller must keep other threads off them during a call.
 */
#include "voice/audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace voice {
namespace {

// Zero would make the frame loops below advance by nothing and never end.
std::size_t frame_width(std::uint16_t channels) { return channels == 0 ? 1 : channels; }

// A speaker as one block hears it: its queue and how it is weighted.
struct Voice {
  SampleRing* queue;
  // Separate from a gain of 0, though both are silent: it lets the mix skip the weighting for a
  // speaker without an alias.
  bool heard;
  float gain;
  float pan;
};

}  // namespace

float to_float(float sample) { return sample; }
float to_float(std::int16_t sample) { return static_cast<float>(sample) / 32767.0f; }
float to_float(std::uint16_t sample) {
  // Spreads 0 to 65535 evenly over -1 to 1. No integer hits 0 exactly: 32768 gives about 0.000015.
  const float g = static_cast<float>(sample) / 65535.0f;
  return g + g - 1.0f;
}

template <>
float from_float<float>(float value) {
  // Neither clamped nor checked for NaN, unlike the integer formats.
  return value;
}

template <>
std::int16_t from_float<std::int16_t>(float value) {
  // clamp lets NaN through, and converting NaN to an integer is undefined, so it is caught first.
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

template <>
std::uint16_t from_float<std::uint16_t>(float value) {
  if (std::isnan(value)) value = 0.0f;
  // Shifts -1 to 1 onto 0 to 65535: 0.0 becomes 32767.5 and is cut to 32767.
  return static_cast<std::uint16_t>((std::clamp(value, -1.0f, 1.0f) + 1.0f) * 0.5f * 65535.0f);
}

float soft_limit(float x) {
  const float magnitude = std::fabs(x);
  if (!(magnitude > 0.9f)) return x;  // also NaN, which stays NaN
  // The curve leaves 0.9 with slope 1, so there is no kink at the threshold. An input of 1.0 gives
  // e of about 0.368 and a result of about 0.963.
  const float e = std::exp((magnitude + -0.9f) * -10.0f);
  const float k = std::min((1.0f - e) * 0.1f + 0.9f, 1.0f);
  return std::copysign(k, x);
}

template <typename Sample>
std::size_t capture_block(std::span<const Sample> block, std::uint16_t channels, SampleRing& ring) {
  const std::size_t width = frame_width(channels);
  std::size_t appended = 0;
  for (std::size_t start = 0; start < block.size(); start += width) {
    const std::size_t length = std::min(width, block.size() - start);
    // Negative zero is the neutral start for a float sum: a frame of -0.0 samples keeps its sign,
    // which +0.0 would lose.
    float sum = -0.0f;
    for (std::size_t i = 0; i < length; ++i) sum += to_float(block[start + i]);
    ring.push_dropping_oldest(sum / static_cast<float>(length));
    ++appended;
  }
  return appended;
}

template <typename Sample>
float mix_block(std::span<Sample> block, std::uint16_t channels, SpeakerQueues& speakers, const AliasMap* aliases,
                const ProximityMap* proximity, float output_volume) {
  // The maps do not change during a block: weigh each speaker once.
  thread_local std::vector<Voice> voices;
  // Drops the last block's queue pointers but keeps the capacity, so the audio thread seldom
  // allocates.
  voices.clear();
  for (auto& [session, queue] : speakers) {
    Voice voice{&queue, false, 0.0f, 0.0f};
    if (aliases) {
      if (auto alias = aliases->find(session); alias != aliases->end()) {
        voice.heard = true;
        if (proximity) {
          if (auto found = proximity->find(alias->second); found != proximity->end()) {
            voice.gain = found->second.gain;
            voice.pan = found->second.pan;
          }
        }
      }
    }
    voices.push_back(voice);
  }

  const std::size_t width = frame_width(channels);
  float peak = 0.0f;
  for (std::size_t start = 0; start < block.size(); start += width) {
    float left = 0.0f;
    float right = 0.0f;
    for (const Voice& voice : voices) {
      // A queue that runs dry mid-block adds silence for the remaining frames.
      if (voice.queue->empty()) continue;
      const float s = voice.queue->pop_front();
      // Checked after the pop, so an unheard speaker's queue drains in real time and holds no
      // stale audio when an alias appears.
      if (!voice.heard) continue;
      const float weighted = s * voice.gain;
      // Pan only lowers the far side. A sample of 0.8 at gain 0.5 and pan 0.25 adds 0.3 to the
      // left and 0.4 to the right.
      left += (voice.pan > 0.0f ? 1.0f - voice.pan : 1.0f) * weighted;
      right += (voice.pan < 0.0f ? 1.0f + voice.pan : 1.0f) * weighted;
    }
    left = soft_limit(left * output_volume);
    right = soft_limit(right * output_volume);
    // fmax ignores a NaN operand, so one bad sample does not spoil the peak.
    peak = std::fmax(peak, std::fabs(left));
    peak = std::fmax(peak, std::fabs(right));

    const std::size_t length = std::min(width, block.size() - start);
    const float middle = (left + right) * 0.5f;
    // Also true for a trailing frame of one sample, where writing the right channel would run past
    // the block.
    if (length == 1) {
      block[start] = from_float<Sample>(middle);
      continue;
    }
    block[start] = from_float<Sample>(left);
    block[start + 1] = from_float<Sample>(right);
    for (std::size_t i = 2; i < length; ++i) block[start + i] = from_float<Sample>(middle);
  }
  return peak;
}

void drop_empty_speaker_queues(SpeakerQueues& speakers) {
  std::erase_if(speakers, [](const auto& entry) { return entry.second.empty(); });
}

// The templates are defined in this source file, so other files can link only against the sample
// types instantiated here.
template std::size_t capture_block<float>(std::span<const float>, std::uint16_t, SampleRing&);
template std::size_t capture_block<std::int16_t>(std::span<const std::int16_t>, std::uint16_t, SampleRing&);
template std::size_t capture_block<std::uint16_t>(std::span<const std::uint16_t>, std::uint16_t, SampleRing&);
template float mix_block<float>(std::span<float>, std::uint16_t, SpeakerQueues&, const AliasMap*,
                                const ProximityMap*, float);
template float mix_block<std::int16_t>(std::span<std::int16_t>, std::uint16_t, SpeakerQueues&, const AliasMap*,
                                       const ProximityMap*, float);
template float mix_block<std::uint16_t>(std::span<std::uint16_t>, std::uint16_t, SpeakerQueues&, const AliasMap*,
                                        const ProximityMap*, float);

}  // namespace voice
