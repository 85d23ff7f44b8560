#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mumble_protocol/control_message_types.hpp"
#include "mumble_protocol/mumble_proto.pb.h"
#include "mumble_protocol/result.hpp"

namespace mumble_protocol {

// The record of every control message type, under the type's name.
namespace messages {

#define X(name, id) using name = ::mumble_proto::name;
MUMBLE_PROTOCOL_PROTOBUF_MESSAGES(X)
#undef X

// One voice packet carried through the control connection, unchanged.
struct UdpTunnel {
    std::vector<std::uint8_t> packet;
    friend bool operator==(const UdpTunnel&, const UdpTunnel&) = default;
};

}  // namespace messages

// The kind of a control message; its value is the variant index.
enum class MessageType : std::uint8_t {
#define X(name, id) name,
    MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
};

inline constexpr std::size_t kMessageTypeCount = 0
#define X(name, id) +1
    MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
    ;

// Every message type in variant order.
inline constexpr std::array<MessageType, kMessageTypeCount> kAllMessageTypes = {
#define X(name, id) MessageType::name,
    MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
};

// The TCP type id of a message type.
std::uint16_t type_id(MessageType type);

// The message type's name, e.g. "Version".
std::string_view message_type_name(MessageType type);

// The message type of a TCP type id, or UnknownMessageType with the id.
Result<MessageType> message_type_from_id(std::uint16_t type_id);

// A control message as encoded: its type id and payload.
struct EncodedMessage {
    std::uint16_t type_id = 0;
    std::vector<std::uint8_t> payload;
};

// One control message: exactly one record of one message type.
class ControlMessage {
public:
    using Variant = std::variant<
#define X(name, id) messages::name,
        MUMBLE_PROTOCOL_PROTOBUF_MESSAGES(X)
#undef X
        messages::UdpTunnel>;

    template <typename Record>
        requires std::is_constructible_v<Variant, Record&&> &&
                 (!std::is_same_v<std::remove_cvref_t<Record>, ControlMessage>)
    ControlMessage(Record&& record) : variant_(std::forward<Record>(record)) {}

    MessageType type() const { return static_cast<MessageType>(variant_.index()); }
    std::uint16_t type_id() const { return mumble_protocol::type_id(type()); }

    const Variant& variant() const& { return variant_; }
    Variant& variant() & { return variant_; }
    Variant&& variant() && { return std::move(variant_); }

    template <typename Record>
    bool is() const { return std::holds_alternative<Record>(variant_); }
    template <typename Record>
    const Record* get_if() const { return std::get_if<Record>(&variant_); }
    template <typename Record>
    Record* get_if() { return std::get_if<Record>(&variant_); }

    // The type id and payload: the Protocol Buffers encoding of the record
    // (required fields always written), or UdpTunnel's bytes. Never fails.
    Result<EncodedMessage> encode() const;

    // The message of `type_id` decoded from `payload`; UnknownMessageType for
    // an unknown id, Decode when the payload breaks the wire rules.
    static Result<ControlMessage> decode(std::uint16_t type_id, std::span<const std::uint8_t> payload);

private:
    Variant variant_;
};

static_assert(std::variant_size_v<ControlMessage::Variant> == kMessageTypeCount);

}  // namespace mumble_protocol
