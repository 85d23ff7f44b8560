#pragma once

// Measurements of recorded sound for the voice tests and the voice
// benchmark: loudness, envelopes, their best correlation, and the onsets of
// bursts. Mono 48 kHz floats throughout.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace voice::sound {

inline constexpr std::size_t rate = 48'000;

double rms(std::span<const float> samples);

// The RMS of each window of `window` samples (the last partial window dropped).
std::vector<double> envelope(std::span<const float> samples, std::size_t window);

struct Match {
  double correlation = -1.0;  // Pearson, -1 to 1
  std::size_t offset = 0;     // where `part` fits in `whole`, in elements
};

// The offset at which `part` correlates best with the same stretch of
// `whole` (every offset with `part` wholly inside `whole`); a correlation
// of -1 when `part` is longer or either is flat.
Match best_match(std::span<const double> whole, std::span<const double> part);

// Where bursts begin: the first sample whose magnitude reaches `threshold`
// after at least `quiet` samples below it (the very first one counts too).
std::vector<std::size_t> onsets(std::span<const float> samples, float threshold, std::size_t quiet);

// The first onset in `candidates` (ascending) at or after `from` and before
// `from + within`.
std::optional<std::size_t> first_between(const std::vector<std::size_t>& candidates, std::size_t from,
                                         std::size_t within);

double median(std::vector<double> values);

// One channel of interleaved stereo.
std::vector<float> channel(std::span<const float> interleaved, int which);

}  // namespace voice::sound
