/*
 * Takes the packet overhead off the server's limit and clamps what is left.
 */
#include "voice/transmit/voice_bitrate.h"

#include <algorithm>

namespace voice {
namespace {

constexpr std::uint32_t packets_per_second = 50;
constexpr std::uint32_t ip_header_bytes = 20;
constexpr std::uint32_t udp_header_bytes = 8;
constexpr std::uint32_t crypt_header_bytes = 4;
// Type and target, sequence number, frame lengths.
constexpr std::uint32_t voice_header_bytes = 1 + 2 + 2;
constexpr std::uint32_t tcp_extra_bytes = 12;

}  // namespace

std::uint32_t voice_overhead_bits(bool tunnelled) {
  std::uint32_t bytes = ip_header_bytes + udp_header_bytes + crypt_header_bytes + voice_header_bytes;
  if (tunnelled) bytes += tcp_extra_bytes;
  // Over UDP 37 bytes give 37 * 8 * 50 = 14,800 bit/s; tunnelled, 49 bytes give 19,600.
  return bytes * 8 * packets_per_second;
}

std::uint32_t voice_bitrate(std::optional<std::uint32_t> max_bandwidth, bool tunnelled) {
  if (!max_bandwidth) return voice_bitrate_ceiling;
  const std::uint32_t overhead = voice_overhead_bits(tunnelled);
  // Compared first because the unsigned subtraction would wrap to a huge number. Over UDP, 72,000
  // leaves 57,200; 10,000 leaves 0 and so gives the floor.
  const std::uint32_t room = *max_bandwidth > overhead ? *max_bandwidth - overhead : 0;
  return std::clamp(room, voice_bitrate_floor, voice_bitrate_ceiling);
}

}  // namespace voice
