/*
 * Renders the protocol's error types as text in two styles: display gives a sentence for people,
 * and debug gives the kind's name with its payload in parentheses. A ProtocolError holds one of
 * several kinds in a variant, and both styles visit it with a chain of compile-time type tests.
 * Decode and encode errors format themselves, and the ProtocolError text wraps their result.
 */
#include "mumble_protocol/protocol_error.hpp"

#include <string>
#include <type_traits>

namespace mumble_protocol {
namespace {

// Escapes the double quote and the backslash so the end of the text stays recognisable; other
// characters, line breaks included, pass through unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// Lists the path in stack order, which the decoder fills from the innermost record outward. A
// description "buffer underflow" with entries Inner.name and Outer.child reads "buffer underflow
// in Inner.name, Outer.child"; an empty stack leaves the description alone.
std::string DecodeError::display() const {
    std::string text = description;
    const char* separator = " in ";
    for (const FieldPath& path : stack) {
        text += separator;
        text += path.message;
        text += '.';
        text += path.field;
        // The first entry follows " in ", and the later ones are joined by commas.
        separator = ", ";
    }
    return text;
}

std::string EncodeError::display() const {
    return "buffer too small: " + std::to_string(required) + " bytes required, " +
           std::to_string(remaining) + " bytes remaining";
}

std::string ProtocolError::display() const {
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            // The visitor receives a const reference, so the type has to be decayed before
            // is_same_v can match a kind.
            if constexpr (std::is_same_v<K, Io>) return "IO error: " + kind.error.message();
            else if constexpr (std::is_same_v<K, Tls>) return "TLS error: " + kind.message;
            else if constexpr (std::is_same_v<K, Decode>) return "Protobuf decode error: " + kind.error.display();
            else if constexpr (std::is_same_v<K, Encode>) return "Protobuf encode error: " + kind.error.display();
            else if constexpr (std::is_same_v<K, UnknownMessageType>) return "Unknown message type: " + std::to_string(kind.type_id);
            else if constexpr (std::is_same_v<K, Rejected>) return "Connection rejected: " + kind.reason;
            else if constexpr (std::is_same_v<K, ConnectionClosed>) return "Connection closed";
            else if constexpr (std::is_same_v<K, QueueClosed>) return "Work queue closed";
            else if constexpr (std::is_same_v<K, InvalidState>) return "Invalid state: " + kind.message;
            else if constexpr (std::is_same_v<K, NotEnoughSamples>) return "Not enough samples";
            else if constexpr (std::is_same_v<K, OpusCodec>) return "Opus codec error: " + kind.message;
            else {
                // The last branch accepts Other alone, so a kind added to the variant without its
                // own branch stops the build instead of being printed as Other.
                static_assert(std::is_same_v<K, Other>);
                return kind.message;
            }
        },
        kind_);
}

// Text payloads go through quoted, so they can't be confused with the surrounding syntax; numbers
// stand bare, as in Encode(required: 12, remaining: 8). An Io error also names its category and
// value, because the same number can mean different things in different categories.
std::string ProtocolError::debug() const {
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, Io>)
                return "Io(" + std::string(kind.error.category().name()) + ":" +
                       std::to_string(kind.error.value()) + " " + quoted(kind.error.message()) + ")";
            else if constexpr (std::is_same_v<K, Tls>) return "Tls(" + quoted(kind.message) + ")";
            else if constexpr (std::is_same_v<K, Decode>) return "Decode(" + quoted(kind.error.display()) + ")";
            else if constexpr (std::is_same_v<K, Encode>)
                return "Encode(required: " + std::to_string(kind.error.required) +
                       ", remaining: " + std::to_string(kind.error.remaining) + ")";
            else if constexpr (std::is_same_v<K, UnknownMessageType>) return "UnknownMessageType(" + std::to_string(kind.type_id) + ")";
            else if constexpr (std::is_same_v<K, Rejected>) return "Rejected(" + quoted(kind.reason) + ")";
            else if constexpr (std::is_same_v<K, ConnectionClosed>) return "ConnectionClosed";
            else if constexpr (std::is_same_v<K, QueueClosed>) return "QueueClosed";
            else if constexpr (std::is_same_v<K, InvalidState>) return "InvalidState(" + quoted(kind.message) + ")";
            else if constexpr (std::is_same_v<K, NotEnoughSamples>) return "NotEnoughSamples";
            else if constexpr (std::is_same_v<K, OpusCodec>) return "OpusCodec(" + quoted(kind.message) + ")";
            else {
                static_assert(std::is_same_v<K, Other>);
                return "Other(" + quoted(kind.message) + ")";
            }
        },
        kind_);
}

}  // namespace mumble_protocol
