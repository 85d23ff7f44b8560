#pragma once

// What every decoded voice datagram must satisfy: encoding it again and
// decoding that gives the same packet.

#include <cmath>
#include <cstdlib>

#include "mumble_protocol/transport/audio_codec.hpp"

namespace mumble_protocol::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// NaN never equals itself, so such packets are not compared.
inline bool comparable(const AudioPacket& packet) {
    if (std::isnan(packet.volume_adjustment)) return false;
    for (float value : packet.positional_data) {
        if (std::isnan(value)) return false;
    }
    return true;
}

inline void check_udp_round_trip(const UdpMessage& message) {
    if (const AudioPacket* packet = std::get_if<AudioPacket>(&message); packet && !comparable(*packet)) return;
    Result<UdpMessage> again = decode_udp_message(encode_udp_message_protobuf(message));
    require(again.ok() && *again == message);
}

inline void check_tunnel_round_trip(const AudioPacket& packet) {
    // Only a target below 32 survives the first byte of the tunnel form.
    if (!comparable(packet) || !packet.header || packet.header->kind != Header::Kind::target ||
        packet.header->value > 31) {
        return;
    }
    Result<AudioPacket> again = decode_tunnel_payload(encode_audio_packet(packet, true));
    require(again.ok() && *again == packet);
}

}  // namespace mumble_protocol::fuzz
