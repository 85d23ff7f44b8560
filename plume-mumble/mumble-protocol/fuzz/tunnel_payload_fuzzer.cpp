// decode_tunnel_payload on arbitrary UdpTunnel payloads: no crash, no
// undefined behaviour, and whatever decodes survives a round trip.

#include <cstddef>
#include <cstdint>

#include "voice_datagram_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mumble_protocol;
    Result<AudioPacket> packet = decode_tunnel_payload(std::span(data, size));
    if (packet.ok()) fuzz::check_tunnel_round_trip(*packet);
    return 0;
}
