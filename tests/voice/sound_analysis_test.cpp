#include "sound_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace voice::sound {
namespace {

// Bursts of a 1 kHz tone, 100 ms long, starting at the given samples.
std::vector<float> bursts(std::size_t length, const std::vector<std::size_t>& starts, float level) {
  std::vector<float> out(length, 0.0f);
  for (std::size_t start : starts) {
    for (std::size_t i = 0; i < 4800 && start + i < length; ++i) {
      out[start + i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / rate + 0.3));
    }
  }
  return out;
}

TEST(SoundAnalysis, OnsetsOfBurstsInNoise) {
  std::vector<float> signal = bursts(rate * 2, {1000, 30000, 60000}, 0.5f);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  for (float& s : signal) s += noise(random);
  const auto found = onsets(signal, 0.05f, 2400);
  ASSERT_EQ(found.size(), 3u);
  // The first sample at or above the threshold lies within a few samples of
  // the burst's start.
  EXPECT_NEAR(static_cast<double>(found[0]), 1000.0, 3.0);
  EXPECT_NEAR(static_cast<double>(found[1]), 30000.0, 3.0);
  EXPECT_NEAR(static_cast<double>(found[2]), 60000.0, 3.0);
  EXPECT_EQ(first_between(found, 29000, 2000), std::optional<std::size_t>(found[1]));
  EXPECT_EQ(first_between(found, 31000, 2000), std::nullopt);
}

TEST(SoundAnalysis, AnEnvelopeFindsItsStretchInALongerOne) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> loudness(0.0f, 1.0f);
  std::vector<float> speech(rate * 4);
  for (std::size_t i = 0; i < speech.size(); i += 960) {
    const float level = loudness(random);
    for (std::size_t j = i; j < i + 960 && j < speech.size(); ++j) speech[j] = level * ((j % 7) < 3 ? 1.0f : -1.0f);
  }
  const std::vector<double> whole = envelope(speech, 960);
  ASSERT_EQ(whole.size(), 200u);
  // The stretch from 1.0 s, quieter and a little noisy, as a peer would hear it.
  std::vector<float> heard(speech.begin() + rate, speech.begin() + 3 * rate);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& s : heard) s = 0.4f * s + noise(random);
  const Match match = best_match(whole, envelope(heard, 960));
  EXPECT_EQ(match.offset, 50u);
  EXPECT_GT(match.correlation, 0.9);
  EXPECT_LT(best_match(whole, std::vector<double>(10, 1.0)).correlation, -0.5) << "a flat part matches nothing";
}

TEST(SoundAnalysis, MedianAndChannels) {
  EXPECT_EQ(median({5, 1, 3}), 3.0);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(channel(std::vector<float>{1, 2, 3, 4, 5, 6}, 1), (std::vector<float>{2, 4, 6}));
}

}  // namespace
}  // namespace voice::sound
