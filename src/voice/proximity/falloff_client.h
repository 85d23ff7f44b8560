#pragma once

// The client of the proximity ("falloff") service: a line protocol over
// plain TCP on blocking sockets, one thread per session.
//
//   -> HELLO2 <key> <alias>
//   <- CHALLENGE <challenge>
//   -> PROOF <hex HMAC-SHA256 of the challenge, keyed by the fingerprint text>
//   <- OK
//   <- UPDATE3 <alias> <gain> <pan>, ...      (each replaces the proximity map)
//   -> PING                                   (after 2 s without a line)
//
// Any failure closes the connection; after 3 s the client connects again,
// until the session is stopped. Failures are never shown to the user. The
// session's stop bell ends the waits for lines and the pause at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace voice {

class VoiceShared;

inline constexpr std::chrono::seconds falloff_connect_limit{6};
// A whole line may take this long, however it trickles in; then the update
// phase sends PING and looks at the session's stopped flag again.
inline constexpr std::chrono::seconds falloff_read_limit{2};
// Writing one line takes at most this long, so a service that stops reading
// cannot keep the thread from noticing the session's end.
inline constexpr std::chrono::seconds falloff_write_limit{5};
inline constexpr std::chrono::seconds falloff_retry_pause{3};
inline constexpr std::size_t falloff_read_buffer = 8192;
// A longer line fails the attempt instead of growing without end.
inline constexpr std::size_t falloff_max_line = 1 << 20;

// Two lowercase hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The proof for `challenge`: hex_lower of HMAC-SHA256 keyed by the bytes of
// the fingerprint text itself.
std::string falloff_proof(std::string_view fingerprint, std::string_view challenge);

// Connects, proves and applies updates until `shared.stopped` is seen.
void run_falloff_client(VoiceShared& shared, const std::string& alias);

// The body of the "tarnwick-falloff" thread: run_falloff_client, and nothing
// thrown escapes.
void falloff_thread_main(std::string alias, std::shared_ptr<VoiceShared> shared);

}  // namespace voice
