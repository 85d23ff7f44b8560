/*
 * Maps control messages to and from their wire form, a 16-bit type id and a payload. The id table,
 * the name table and both switches are generated from the same message lists, so they change
 * together. Protobuf messages go through merge_message and encode_message, while UdpTunnel carries
 * its packet as raw bytes in both directions.
 */
#include "mumble_protocol/control_message.hpp"

#include "mumble_protocol/proto_codec.hpp"

namespace mumble_protocol {
namespace {

// Indexed by the enumerator's value, so MessageType must number its entries from zero in list
// order.
constexpr std::array<std::uint16_t, kMessageTypeCount> kTypeIds = {
#define X(name, id) id,
    MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
};

constexpr std::array<std::string_view, kMessageTypeCount> kTypeNames = {
#define X(name, id) #name,
    MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
};

template <typename Record>
Result<ControlMessage> decode_record(std::span<const std::uint8_t> payload) {
    Record record;
    // merge_message returns a value when it fails and none when the record is complete.
    if (std::optional<DecodeError> error = merge_message(payload, record)) {
        return ProtocolError{ProtocolError::Decode{std::move(*error)}};
    }
    return ControlMessage{std::move(record)};
}

}  // namespace

std::uint16_t type_id(MessageType type) { return kTypeIds[static_cast<std::size_t>(type)]; }

std::string_view message_type_name(MessageType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// Two list entries with the same id would give duplicate case labels and not compile.
Result<MessageType> message_type_from_id(std::uint16_t id) {
    switch (id) {
#define X(name, type_id) \
    case type_id: return MessageType::name;
        MUMBLE_PROTOCOL_CONTROL_MESSAGES(X)
#undef X
        default: return ProtocolError{ProtocolError::UnknownMessageType{id}};
    }
}

Result<EncodedMessage> ControlMessage::encode() const {
    std::vector<std::uint8_t> payload = std::visit(
        [](const auto& record) -> std::vector<std::uint8_t> {
            // Chosen at compile time, so encode_message is not instantiated for UdpTunnel.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, messages::UdpTunnel>) {
                return record.packet;
            } else {
                return encode_message(record);
            }
        },
        variant_);
    return EncodedMessage{type_id(), std::move(payload)};
}

Result<ControlMessage> ControlMessage::decode(std::uint16_t id, std::span<const std::uint8_t> payload) {
    Result<MessageType> type = message_type_from_id(id);
    if (!type) return std::move(type).error();
    switch (*type) {
#define X(name, type_id) \
    case MessageType::name: return decode_record<messages::name>(payload);
        MUMBLE_PROTOCOL_PROTOBUF_MESSAGES(X)
#undef X
        case MessageType::UdpTunnel:
            // Copies the payload, so the message does not depend on the caller's buffer.
            return ControlMessage{messages::UdpTunnel{{payload.begin(), payload.end()}}};
    }
    return ProtocolError{ProtocolError::UnknownMessageType{id}};
}

}  // namespace mumble_protocol
