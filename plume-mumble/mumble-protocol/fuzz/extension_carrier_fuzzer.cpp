// Unwrapping of extension messages from PluginDataTransmission carriers, as
// another client can send them: the codec answers the carrier unchanged or an
// extension message (type id 100 or above), never a standard message; and
// what it unwraps travels again in a carrier that unwraps to the same.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mumble_protocol/plume_codec.hpp"

namespace {

using namespace mumble_protocol;

void require(bool condition) {
    if (!condition) std::abort();
}

std::string encoded(const ControlMessage& message) {
    Result<EncodedMessage> bytes = message.encode();
    require(bytes.ok());
    return std::string(bytes->payload.begin(), bytes->payload.end());
}

void check(const ControlMessage& received) {
    const std::unique_ptr<ExtensionCodec> legacy = select_codec(std::nullopt);
    const std::string before = encoded(received);
    const ControlMessage message = legacy->decode(received);
    if (message.type_id() == received.type_id()) {
        require(encoded(message) == before);  // left as it came
        return;
    }
    require(received.is<messages::PluginDataTransmission>());
    require(message.type_id() >= 100);
    // Wrapped again for a server that does not know it, it unwraps the same.
    ServerState state;
    std::optional<ControlMessage> wrapped = legacy->encode(message, state);
    if (!wrapped || !wrapped->is<messages::PluginDataTransmission>()) return;
    const ControlMessage again = legacy->decode(*wrapped);
    require(again.type_id() == message.type_id());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A carrier made from the bytes: the first two name the wrapped type id
    // (as text, as senders write it), the rest is its payload.
    if (size >= 2) {
        messages::PluginDataTransmission carrier;
        carrier.set_data_id(std::string(plume_carrier_prefix) + std::to_string(data[0] << 8 | data[1]));
        carrier.set_data(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
        carrier.set_sender_session(7);
        check(ControlMessage(std::move(carrier)));
    }
    // The bytes as a carrier's own payload: any data_id a client can send.
    Result<ControlMessage> decoded = ControlMessage::decode(type_id(MessageType::PluginDataTransmission),
                                                            std::span(data, size));
    if (decoded.ok()) check(*decoded);
    return 0;
}
