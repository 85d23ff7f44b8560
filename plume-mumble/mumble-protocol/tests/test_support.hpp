/*
 * Turns bytes to and from spaced hex text, joins byte strings from pieces, and compares protobuf
 * records and control messages by content, so that tests can state wire data and expected messages
 * briefly.
 */
#pragma once

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "mumble_protocol/control_message.hpp"

namespace mumble_protocol::testing {

using Bytes = std::vector<std::uint8_t>;

// "08 00 2a" -> {0x08, 0x00, 0x2a}; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the high digit until its partner arrives; -1 means none is waiting. For "2a", 2 is
    // kept first, then 2 << 4 | 10 gives 0x2a.
    int pending = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Whatever is not 0-9 or a-f is taken as A-F without a check, so the text may hold only
        // hex digits and spaces.
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        if (pending < 0) {
            pending = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending << 4 | digit));
            pending = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out << ' ';
        // The width lasts for one insertion only, so it is set again for each byte; int{} keeps
        // the byte from being printed as a character.
        out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]};
    }
    return out.str();
}

inline Bytes repeat(const Bytes& unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline bool same_record(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    // Equals, unlike Equivalent, tells an unset field from one explicitly set to its default.
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Two control messages are the same when they are of one type and hold equal
// records.
inline bool same_message(const ControlMessage& a, const ControlMessage& b) {
    // This check must come first: the visitor dereferences b's record of a's type without testing
    // the pointer.
    if (a.type() != b.type()) return false;
    return std::visit(
        [&b](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            const Record& other = *b.get_if<Record>();
            if constexpr (std::is_same_v<Record, messages::UdpTunnel>) {
                return record == other;
            } else {
                return same_record(record, other);
            }
        },
        a.variant());
}

}  // namespace mumble_protocol::testing
