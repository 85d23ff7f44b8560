#pragma once

// The byte forms of a voice datagram: the Protocol Buffers form of servers
// from 1.5.0 on and the older legacy form, both inside OCB2-sealed UDP
// datagrams and inside UdpTunnel control messages, plus the Mumble varint of
// the legacy form. Everything here is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mumble_protocol/result.hpp"

namespace mumble_protocol {

// Whom a voice packet is for: a talk target (0 is normal talking) or a
// context.
struct Header {
    enum class Kind : std::uint8_t { target, context };
    Kind kind = Kind::target;
    std::uint32_t value = 0;

    static Header target(std::uint32_t value) { return {Kind::target, value}; }
    static Header context(std::uint32_t value) { return {Kind::context, value}; }
    friend bool operator==(const Header&, const Header&) = default;
};

// One voice packet, the record of the UDP Audio message.
struct AudioPacket {
    std::optional<Header> header;
    std::uint32_t sender_session = 0;  // filled in by the server
    std::uint64_t frame_number = 0;    // of the first audio frame in the packet
    std::vector<std::uint8_t> opus_data;  // empty in an end-of-transmission packet
    std::vector<float> positional_data;
    float volume_adjustment = 0.0f;
    bool is_terminator = false;
    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

// The datagram ping (not the control message Ping).
struct UdpPing {
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    bool request_extended_information = false;
    std::uint64_t server_version_v2 = 0;
    std::uint32_t user_count = 0;
    std::uint32_t max_user_count = 0;
    std::uint32_t max_bandwidth_per_user = 0;
    friend bool operator==(const UdpPing&, const UdpPing&) = default;
};

// One decoded datagram.
using UdpMessage = std::variant<AudioPacket, UdpPing>;

// The lowest server version (major << 48 | minor << 32 | patch << 16) that
// takes the Protocol Buffers form: 1.5.0.
inline constexpr std::uint64_t protobuf_datagram_version = std::uint64_t{1} << 48 | std::uint64_t{5} << 32;

// Whether to send the Protocol Buffers form to a server of this version
// (unknown counts as new).
constexpr bool use_protobuf_form(std::optional<std::uint64_t> server_version) {
    return !server_version || *server_version >= protobuf_datagram_version;
}

struct MumbleVarint {
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes used, 1 to 9
};

void encode_varint_mumble(std::uint64_t value, std::vector<std::uint8_t>& output);
Result<MumbleVarint> decode_varint_mumble(std::span<const std::uint8_t> bytes);

// The Protocol Buffers encodings of the two messages (no type byte), with
// their presence rules: a scalar only when non-zero, the header whenever it
// holds an alternative, a NaN volume adjustment but not negative zero.
std::vector<std::uint8_t> encode_audio_message(const AudioPacket& packet);
std::vector<std::uint8_t> encode_ping_message(const UdpPing& ping);
Result<AudioPacket> decode_audio_message(std::span<const std::uint8_t> bytes);
Result<UdpPing> decode_ping_message(std::span<const std::uint8_t> bytes);

// A decrypted UDP datagram of either form.
Result<UdpMessage> decode_udp_message(std::span<const std::uint8_t> bytes);
// The payload of a received UdpTunnel message; voice only.
Result<AudioPacket> decode_tunnel_payload(std::span<const std::uint8_t> bytes);

// A datagram before sealing.
std::vector<std::uint8_t> encode_udp_message_protobuf(const UdpMessage& message);
std::vector<std::uint8_t> encode_udp_message_legacy(const UdpMessage& message);
std::vector<std::uint8_t> encode_udp_ping(const UdpPing& ping, bool protobuf);
// The payload of an outgoing UdpTunnel message.
std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& packet, bool protobuf);

Result<AudioPacket> decode_legacy_audio(std::span<const std::uint8_t> bytes);
Result<AudioPacket> decode_protobuf_audio(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_legacy_audio(const AudioPacket& packet);
std::vector<std::uint8_t> encode_protobuf_audio(const AudioPacket& packet);

}  // namespace mumble_protocol
