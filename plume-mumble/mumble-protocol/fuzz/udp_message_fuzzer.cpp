// decode_udp_message on arbitrary decrypted datagrams: no crash, no
// undefined behaviour, and whatever decodes survives a round trip.

#include <cstddef>
#include <cstdint>

#include "voice_datagram_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mumble_protocol;
    Result<UdpMessage> message = decode_udp_message(std::span(data, size));
    if (message.ok()) fuzz::check_udp_round_trip(*message);
    return 0;
}
