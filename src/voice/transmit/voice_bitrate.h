#pragma once

// The Opus bitrate a session sends at. A server may announce how many bits
// per second each user may send (a stock mumble-server allows 72,000);
// beyond that it drops the voice it receives. What counts there is the
// bitrate with each packet's overhead, counted as Mumble clients count it:
// 20 bytes of IP header, 8 of UDP, 4 of the datagram's crypt header, 1 of
// the voice header's type, 2 of its sequence number and 2 of frame lengths,
// 50 packets a second; voice tunnelled through the control connection
// costs 12 bytes more a packet (a TCP header instead of a UDP one).

#include <cstdint>
#include <optional>

namespace voice {

// The most voice is sent at, and what it is sent at while the server
// announces no limit.
inline constexpr std::uint32_t voice_bitrate_ceiling = 72'000;
// Below this Opus carries speech poorly; a server whose limit leaves less
// gets this and drops some of it.
inline constexpr std::uint32_t voice_bitrate_floor = 8'000;

// What one packet costs beyond its Opus bytes, in bits a second at 50
// packets a second.
std::uint32_t voice_overhead_bits(bool tunnelled);

// The bitrate that fits `max_bandwidth` (none: no limit announced) with the
// overhead of voice over UDP, or through the control connection when
// `tunnelled`; never above the ceiling nor below the floor.
std::uint32_t voice_bitrate(std::optional<std::uint32_t> max_bandwidth, bool tunnelled);

}  // namespace voice
