#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace mumble_protocol {

// Why a Protocol Buffers payload could not be decoded: a description of the
// failure plus the (message, field) pairs that were being decoded, innermost
// first.
struct DecodeError {
    struct FieldPath {
        std::string message;
        std::string field;
        friend bool operator==(const FieldPath&, const FieldPath&) = default;
    };

    std::string description;
    std::vector<FieldPath> stack;

    std::string display() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A buffer that was too small for an encoding.
struct EncodeError {
    std::size_t required = 0;
    std::size_t remaining = 0;

    std::string display() const;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// The one error type every fallible operation of the library returns.
class ProtocolError {
public:
    struct Io { std::error_code error; };
    struct Tls { std::string message; };
    struct Decode { DecodeError error; };
    struct Encode { EncodeError error; };
    struct UnknownMessageType { std::uint16_t type_id = 0; };
    struct Rejected { std::string reason; };
    struct ConnectionClosed {};
    struct QueueClosed {};
    struct InvalidState { std::string message; };
    struct NotEnoughSamples {};
    struct OpusCodec { std::string message; };
    struct Other { std::string message; };

    using Kind = std::variant<Io, Tls, Decode, Encode, UnknownMessageType, Rejected,
                              ConnectionClosed, QueueClosed, InvalidState,
                              NotEnoughSamples, OpusCodec, Other>;

    template <typename Variant>
        requires std::is_constructible_v<Kind, Variant&&>
    ProtocolError(Variant&& kind) : kind_(std::forward<Variant>(kind)) {}

    const Kind& kind() const { return kind_; }

    template <typename Variant>
    bool is() const { return std::holds_alternative<Variant>(kind_); }

    template <typename Variant>
    const Variant* get_if() const { return std::get_if<Variant>(&kind_); }

    // The text users see, e.g. "Unknown message type: 999".
    std::string display() const;
    // The variant name with the payload's debug form, e.g. "UnknownMessageType(999)".
    std::string debug() const;

private:
    Kind kind_;
};

}  // namespace mumble_protocol
