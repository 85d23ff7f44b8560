#include "voice/audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace voice {
namespace {

SampleRing queue_of(std::vector<float> samples) {
  SampleRing ring(speaker_queue_bound);
  for (float s : samples) ring.push_dropping_oldest(s);
  return ring;
}

TEST(Mixer, SoftLimiter) {
  const struct {
    float in;
    float out;
  } cases[] = {
      {0.0f, 0.0f},         {0.5f, 0.5f},         {0.9f, 0.9f},         {-0.9f, -0.9f},
      {1.0f, 0.9632120f},   {1.2f, 0.9950213f},   {1.5f, 0.9997521f},   {2.0f, 0.9999983f},
      {4.0f, 1.0f},         {-1.5f, -0.9997521f}, {1e30f, 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(soft_limit(c.in), c.out) << c.in;
  EXPECT_EQ(soft_limit(4.0f), 1.0f);  // exactly, in 32-bit floats
  EXPECT_TRUE(std::isnan(soft_limit(NAN)));
}

TEST(Mixer, SampleConversions) {
  EXPECT_FLOAT_EQ(to_float(std::int16_t{-32768}), -1.0000305f);
  EXPECT_EQ(to_float(std::int16_t{32767}), 1.0f);
  EXPECT_EQ(to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(to_float(std::uint16_t{65535}), 1.0f);
  EXPECT_EQ(to_float(std::uint16_t{32768}), 1.52587890625e-5f);

  const struct {
    float value;
    std::int16_t i16;
    std::uint16_t u16;
  } cases[] = {
      {0.0f, 0, 32767},      {1.0f, 32767, 65535}, {-1.0f, -32767, 0},    {2.0f, 32767, 65535},
      {-5.0f, -32767, 0},    {0.5f, 16383, 49151}, {-0.5f, -16383, 16383}, {NAN, 0, 32767},
      {std::numeric_limits<float>::infinity(), 32767, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_float<std::int16_t>(c.value), c.i16) << c.value;
    EXPECT_EQ(from_float<std::uint16_t>(c.value), c.u16) << c.value;
  }
}

TEST(Mixer, CaptureAveragesFramesToMono) {
  SampleRing ring(capture_ring_bound);
  const std::vector<float> stereo{0.1f, 0.3f, -0.5f, 0.5f, 0.8f};
  capture_block<float>(stereo, 2, ring);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_FLOAT_EQ(ring.pop_front(), 0.2f);
  EXPECT_EQ(ring.pop_front(), 0.0f);
  EXPECT_FLOAT_EQ(ring.pop_front(), 0.8f);

  const std::vector<std::int16_t> mono_i16{-32768, 0, 32767};
  capture_block<std::int16_t>(mono_i16, 0, ring);  // 0 channels count as 1
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_FLOAT_EQ(ring.pop_front(), -1.0000305f);
  EXPECT_EQ(ring.pop_front(), 0.0f);
  EXPECT_EQ(ring.pop_front(), 1.0f);

  const std::vector<std::uint16_t> quad_u16{0, 65535, 0, 65535};
  capture_block<std::uint16_t>(quad_u16, 4, ring);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.pop_front(), 0.0f);

  capture_block<float>({}, 2, ring);
  EXPECT_TRUE(ring.empty());
}

TEST(Mixer, CaptureRingKeepsTheNewestTwoSeconds) {
  SampleRing ring(capture_ring_bound, capture_ring_initial);
  std::vector<float> block(capture_ring_bound + 500);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  capture_block<float>(block, 1, ring);
  EXPECT_EQ(ring.size(), capture_ring_bound);
  EXPECT_EQ(ring.pop_front(), 500.0f);
  capture_block<float>(std::vector<float>{-1.0f, -2.0f}, 1, ring);
  EXPECT_EQ(ring.size(), capture_ring_bound);
  EXPECT_EQ(ring.pop_front(), 502.0f);
}

// The (L, R) of one stereo frame mixed from `speakers`.
std::pair<float, float> mix_one_frame(SpeakerQueues& speakers, const AliasMap& aliases, const ProximityMap& proximity,
                                      float volume = 1.0f) {
  std::vector<float> frame(2);
  mix_block<float>(frame, 2, speakers, &aliases, &proximity, volume);
  return {frame[0], frame[1]};
}

TEST(Mixer, GainAndPanWeighLinearly) {
  const struct {
    float gain;
    float pan;
    float left;
    float right;
  } cases[] = {
      {1.0f, 1.0f, 0.0f, 0.5f},   {1.0f, -1.0f, 0.5f, 0.0f}, {1.0f, 0.5f, 0.25f, 0.5f},
      {1.0f, 0.0f, 0.5f, 0.5f},   {0.5f, -0.5f, 0.25f, 0.125f}, {0.0f, 0.0f, 0.0f, 0.0f},
  };
  const AliasMap aliases{{7, "VC-a"}};
  for (const auto& c : cases) {
    SpeakerQueues speakers;
    speakers.emplace(7, queue_of({0.5f}));
    const auto [left, right] = mix_one_frame(speakers, aliases, {{"VC-a", {c.gain, c.pan}}});
    EXPECT_EQ(left, c.left) << c.gain << " " << c.pan;
    EXPECT_EQ(right, c.right) << c.gain << " " << c.pan;
  }
  // Output volume, then the limiter: two loud speakers add up without
  // normalisation and are limited.
  SpeakerQueues two;
  two.emplace(1, queue_of({0.6f}));
  two.emplace(2, queue_of({0.6f}));
  const auto [left, right] =
      mix_one_frame(two, {{1, "a"}, {2, "b"}}, {{"a", {1.0f, 0.0f}}, {"b", {1.0f, 0.0f}}});
  EXPECT_FLOAT_EQ(left, 0.9950213f);
  EXPECT_FLOAT_EQ(right, 0.9950213f);
  SpeakerQueues loud;
  loud.emplace(1, queue_of({0.4f}));
  EXPECT_FLOAT_EQ(mix_one_frame(loud, {{1, "a"}}, {{"a", {1.0f, -1.0f}}}, 3.0f).first, 0.9950213f);
}

TEST(Mixer, ChannelLayoutsAndPeak) {
  const AliasMap aliases{{1, "a"}};
  const ProximityMap proximity{{"a", {1.0f, 0.5f}}};  // L 0.25, R 0.5 for 0.5
  for (const std::uint16_t channels : {1, 2, 8}) {
    SpeakerQueues speakers;
    speakers.emplace(1, queue_of({0.5f, 0.5f}));
    std::vector<float> block(channels * 2u);
    const float peak = mix_block<float>(block, channels, speakers, &aliases, &proximity, 1.0f);
    EXPECT_EQ(peak, 0.5f);
    for (std::size_t frame = 0; frame < 2; ++frame) {
      const float* out = block.data() + frame * channels;
      if (channels == 1) {
        EXPECT_EQ(out[0], 0.375f);
        continue;
      }
      EXPECT_EQ(out[0], 0.25f);
      EXPECT_EQ(out[1], 0.5f);
      for (std::size_t c = 2; c < channels; ++c) EXPECT_EQ(out[c], 0.375f) << "channel " << c;
    }
  }
  // A block that ends in a short frame fills it by the same rule.
  SpeakerQueues speakers;
  speakers.emplace(1, queue_of({0.5f, 0.5f}));
  std::vector<float> ragged(3);
  mix_block<float>(ragged, 2, speakers, &aliases, &proximity, 1.0f);
  EXPECT_EQ(ragged, (std::vector<float>{0.25f, 0.5f, 0.375f}));
}

TEST(Mixer, SilenceInEveryFormat) {
  SpeakerQueues none;
  std::vector<float> f32(4, 9.0f);
  std::vector<std::int16_t> i16(4, 9);
  std::vector<std::uint16_t> u16(4, 9);
  EXPECT_EQ(mix_block<float>(f32, 2, none, nullptr, nullptr, 1.0f), 0.0f);
  EXPECT_EQ(mix_block<std::int16_t>(i16, 2, none, nullptr, nullptr, 1.0f), 0.0f);
  EXPECT_EQ(mix_block<std::uint16_t>(u16, 2, none, nullptr, nullptr, 1.0f), 0.0f);
  EXPECT_EQ(f32, std::vector<float>(4, 0.0f));
  EXPECT_EQ(i16, std::vector<std::int16_t>(4, 0));
  EXPECT_EQ(u16, std::vector<std::uint16_t>(4, 32767));
}

TEST(Mixer, UnheardSpeakersStillConsumeAndLeaveWhenEmpty) {
  SpeakerQueues speakers;
  speakers.emplace(1, queue_of({0.5f, 0.5f, 0.5f}));  // alias, but not in the update: gain 0
  speakers.emplace(2, queue_of({0.5f}));              // no alias at all
  speakers.emplace(3, queue_of({0.2f, 0.2f, 0.2f, 0.2f}));
  const AliasMap aliases{{1, "quiet"}, {3, "near"}};
  const ProximityMap proximity{{"near", {1.0f, 0.0f}}};
  std::vector<float> block(2 * 3);
  mix_block<float>(block, 2, speakers, &aliases, &proximity, 1.0f);
  EXPECT_EQ(block, std::vector<float>(6, 0.2f));
  EXPECT_TRUE(speakers.at(1).empty());
  EXPECT_TRUE(speakers.at(2).empty());
  EXPECT_EQ(speakers.at(3).size(), 1u);
  drop_empty_speaker_queues(speakers);
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_TRUE(speakers.contains(3));

  // Without any maps nobody is heard, and every queue is still drained.
  std::vector<float> more(2);
  EXPECT_EQ(mix_block<float>(more, 2, speakers, nullptr, nullptr, 1.0f), 0.0f);
  EXPECT_TRUE(speakers.at(3).empty());
}

}  // namespace
}  // namespace voice
