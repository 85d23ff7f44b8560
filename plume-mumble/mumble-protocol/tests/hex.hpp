/*
 * Turns hex text into bytes and bytes into hex text, and builds predictable byte runs as test
 * input. Bad text makes the parser throw instead of returning a partial result.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mumble_protocol::test {

// "0A 0b0C" -> {0x0A, 0x0B, 0x0C}; spaces are ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // -1 means no digit is waiting. A space leaves this alone, so a pair may be split: "0 A" still
    // gives 0x0A.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int nibble = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

// Upper case, two digits per byte, no separators: 0x0A gives "0A".
template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// 00 01 02 ... (n - 1)
inline std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // The cast wraps, so index 256 holds 0 again.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

}  // namespace mumble_protocol::test
