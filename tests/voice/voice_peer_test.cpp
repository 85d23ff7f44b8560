// The voice peer, which the voice tests, the benchmark and the local run use
// as the other player, against Debian's voice server with a password.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/murmur_server.hpp"
#include "test_process.h"
#include "voice_peer_process.h"
#include "wav.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
namespace mp = mumble_protocol;
using test::VoicePeerProcess;
using json = nlohmann::json;

// The frequency of a clean tone from its zero crossings, counted only in
// 20 ms blocks where the tone plays throughout: a late or lost packet leaves
// a gap in the recording, which must not read as a lower pitch.
double tone_frequency(const std::vector<float>& samples) {
  constexpr std::size_t block = voice_peer::wav_rate / 50, quarter = block / 4;
  auto rms = [&](std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / count);
  };
  int crossings = 0;
  std::size_t counted = 0;
  for (std::size_t start = 0; start + block <= samples.size(); start += block) {
    bool playing = true;
    for (std::size_t q = 0; q < 4; ++q) playing = playing && rms(start + q * quarter, quarter) > 0.05;
    if (!playing) continue;
    for (std::size_t i = start + 1; i < start + block; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    counted += block - 1;
  }
  return counted == 0 ? 0.0 : crossings / 2.0 / (static_cast<double>(counted) / voice_peer::wav_rate);
}

class VoicePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.failure(), "");
    std::ofstream(ca) << pki.ca.cert_pem;
  }
  const mp::test::TestPki pki = mp::test::make_test_pki();
  mp::test::MurmurServer server{pki, mp::test::MurmurOptions{.server_password = "peer-pass"}};
  testing_support::TempDir folder;
  const std::string ca = folder.path() + "/ca.pem";
};

TEST_F(VoicePeer, SpeaksAToneInItsWindowAndRecordsWhatItHears) {
  VoicePeerProcess listener(TARNWICK_VOICE_PEER, server.port(),
                            {"--name", "VC-dave", "--password", "peer-pass", "--ca", ca, "--record", folder.path(),
                             "--packets"});
  ASSERT_TRUE(listener.wait_event("synced")) << listener.process().standard_error();
  VoicePeerProcess talker(TARNWICK_VOICE_PEER, server.port(),
                          {"--name", "VC-carol", "--password", "peer-pass", "--ca", ca, "--tone", "440", "--from",
                           "0.5", "--until", "2.0"});
  const auto carol = listener.session_of("VC-carol");
  ASSERT_TRUE(carol) << talker.process().standard_error();

  // One talk: frames numbered 0, 2, 4 … in 10 ms units, then one terminator.
  const auto last = listener.wait_for(
      [&](const json& e) { return e.value("event", "") == "packet" && e.value("terminator", false); }, 10s);
  ASSERT_TRUE(last);
  listener.drain(500ms);
  std::vector<std::uint64_t> frames;
  int terminators = 0;
  for (const json& p : listener.events("packet")) {
    if (p.at("session") != *carol) continue;
    if (p.at("terminator").get<bool>()) {
      ++terminators;
    } else {
      frames.push_back(p.at("frame").get<std::uint64_t>());
    }
  }
  EXPECT_EQ(terminators, 1);
  ASSERT_GE(frames.size(), 60u) << "about 1.5 s of 20 ms frames";
  EXPECT_LE(frames.size(), 80u);
  int out_of_order = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) out_of_order += frames[i] <= frames[i - 1];
  EXPECT_LE(out_of_order, 2) << "frame numbers rise";
  EXPECT_EQ(frames.front() % 2, 0u);
  EXPECT_FALSE(listener.events("frames").empty());

  // What it heard is on file, as the tone that was spoken.
  listener.rewind();
  const auto file = listener.wait_for(
      [&](const json& e) { return e.value("event", "") == "recording" && e.at("session") == *carol; }, 1s);
  ASSERT_TRUE(file);
  voice_peer::WavSound heard;
  std::string error;
  ASSERT_TRUE(voice_peer::read_wav(file->at("file").get<std::string>(), heard, error)) << error;
  EXPECT_EQ(heard.rate, voice_peer::wav_rate);
  EXPECT_NEAR(heard.samples.size() / double(voice_peer::wav_rate), 1.5, 0.3);
  EXPECT_NEAR(tone_frequency(heard.samples), 440.0, 5.0);

  // Leaving: the other peer sees it go; "quit" ends with status 0.
  EXPECT_EQ(talker.quit(), 0);
  listener.rewind();
  EXPECT_TRUE(listener.wait_for(
      [&](const json& e) { return e.value("event", "") == "user_left" && e.at("session") == *carol; }, 5s));
}

TEST_F(VoicePeer, AWrongPasswordIsRejected) {
  VoicePeerProcess peer(TARNWICK_VOICE_PEER, server.port(), {"--name", "VC-erin", "--password", "nope", "--ca", ca});
  const auto rejected = peer.wait_event("rejected");
  ASSERT_TRUE(rejected) << peer.process().standard_error();
  EXPECT_EQ(rejected->at("type"), 4);  // WrongServerPW
  EXPECT_TRUE(peer.wait_event("disconnected"));
  EXPECT_EQ(peer.process().wait(5s), 2);
}

}  // namespace
}  // namespace voice
