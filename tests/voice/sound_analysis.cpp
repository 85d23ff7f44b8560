/*
 * Turns recorded samples into figures a test can compare. envelope reduces sound to one RMS value
 * per window, and best_match slides a short envelope along a longer one to find where it fits.
 * onsets lists burst starts in ascending order, which is the order first_between needs for its
 * binary search. The functions share no state.
 */
#include "sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace voice::sound {

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  // Squares and sums in double, so long recordings don't lose small samples to float rounding.
  for (float s : samples) sum += double{s} * s;
  return std::sqrt(sum / samples.size());
}

std::vector<double> envelope(std::span<const float> samples, std::size_t window) {
  std::vector<double> out;
  // A window of zero gives an empty result; without that check the loop would never advance.
  for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
    out.push_back(rms(samples.subspan(at, window)));
  }
  return out;
}

namespace {

// Both spans must be non-empty and equally long; best_match ensures this before calling.
double pearson(std::span<const double> a, std::span<const double> b) {
  const double n = static_cast<double>(a.size());
  const double mean_a = std::accumulate(a.begin(), a.end(), 0.0) / n;
  const double mean_b = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - mean_a) * (b[i] - mean_b);
    aa += (a[i] - mean_a) * (a[i] - mean_a);
    bb += (b[i] - mean_b) * (b[i] - mean_b);
  }
  // A flat span has no variance, and dividing by it would give NaN.
  if (aa <= 0 || bb <= 0) return -1.0;
  return ab / std::sqrt(aa * bb);
}

}  // namespace

Match best_match(std::span<const double> whole, std::span<const double> part) {
  Match best;
  if (part.empty() || part.size() > whole.size()) return best;
  for (std::size_t offset = 0; offset + part.size() <= whole.size(); ++offset) {
    const double r = pearson(whole.subspan(offset, part.size()), part);
    // The strict comparison keeps the earliest offset on a tie.
    if (r > best.correlation) best = {r, offset};
  }
  return best;
}

std::vector<std::size_t> onsets(std::span<const float> samples, float threshold, std::size_t quiet) {
  std::vector<std::size_t> found;
  // Starting with a full quiet run lets a burst at sample 0 count.
  std::size_t quiet_run = quiet;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) {
      if (quiet_run >= quiet) found.push_back(i);
      quiet_run = 0;
    } else {
      ++quiet_run;
    }
  }
  return found;
}

std::optional<std::size_t> first_between(const std::vector<std::size_t>& candidates, std::size_t from,
                                         std::size_t within) {
  const auto it = std::lower_bound(candidates.begin(), candidates.end(), from);
  // The end is exclusive: from 29000 within 2000, 30999 matches and 31000 does not.
  if (it == candidates.end() || *it >= from + within) return std::nullopt;
  return *it;
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // An even count averages the middle two: 1, 2, 3, 4 gives 2.5.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<float> channel(std::span<const float> interleaved, int which) {
  std::vector<float> out;
  out.reserve(interleaved.size() / 2);
  // which is 0 for the first channel of each pair and 1 for the second.
  for (std::size_t i = static_cast<std::size_t>(which); i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
  return out;
}

}  // namespace voice::sound
