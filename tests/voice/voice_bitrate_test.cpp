#include "voice/transmit/voice_bitrate.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

// The overhead of a 20 ms packet as Mumble clients count it: 37 bytes over
// UDP (14,800 bit/s at 50 packets a second), 49 through the control
// connection (19,600 bit/s).
TEST(VoiceBitrate, FitsTheServersLimitWithThePacketsOverhead) {
  const struct {
    std::optional<std::uint32_t> limit;
    bool tunnelled;
    std::uint32_t bitrate;
  } cases[] = {
      {std::nullopt, false, 72'000},  // no limit announced
      {std::nullopt, true, 72'000},
      {128'000, false, 72'000},       // room to spare: never above 72 kbit/s
      {128'000, true, 72'000},
      {86'800, false, 72'000},        // exactly enough
      {86'799, false, 71'999},
      {72'000, false, 57'200},        // Debian's mumble-server
      {72'000, true, 52'400},
      {30'000, false, 15'200},
      {20'000, false, 8'000},         // too little for voice: the floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice_bitrate(c.limit, c.tunnelled), c.bitrate)
        << (c.limit ? std::to_string(*c.limit) : "none") << (c.tunnelled ? " tunnelled" : " over UDP");
  }
}

}  // namespace
}  // namespace voice
