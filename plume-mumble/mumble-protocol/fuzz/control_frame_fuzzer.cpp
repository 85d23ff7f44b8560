// libFuzzer target for the control-frame reader and the message decoder.
// Whatever the bytes, decoding must not crash, and every message that decodes
// must encode to bytes that decode again to the same encoding and that
// Protocol Buffers' own parser accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/frame.hpp"

namespace {

using namespace mumble_protocol;

[[noreturn]] void fault(const char* what, const ControlMessage& message) {
    std::fprintf(stderr, "%s: type %u (%s)\n", what, unsigned{message.type_id()},
                 std::string(message_type_name(message.type())).c_str());
    std::abort();
}

void check_stable(const ControlMessage& message) {
    Result<EncodedMessage> first = message.encode();
    if (!first.ok()) fault("encode failed", message);
    Result<ControlMessage> again = ControlMessage::decode(first->type_id, first->payload);
    if (!again.ok()) fault("own encoding does not decode", message);
    Result<EncodedMessage> second = again->encode();
    if (!second.ok() || second->payload != first->payload) fault("re-encoding differs", message);
    std::visit(
        [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (!std::is_same_v<Record, messages::UdpTunnel>) {
                Record parsed;
                if (!parsed.ParseFromArray(first->payload.data(), static_cast<int>(first->payload.size()))) {
                    fault("protobuf rejects our encoding", message);
                }
            }
        },
        message.variant());
    Result<std::vector<std::uint8_t>> frame = encode_frame(message);
    if (!frame.ok() || frame->size() != kFrameHeaderSize + first->payload.size()) fault("frame size", message);
}

// The bytes as a stream of frames, arriving in two pieces.
void decode_stream(std::span<const std::uint8_t> bytes, std::size_t split) {
    ByteQueue buffer;
    buffer.append(bytes.first(split));
    for (int piece = 0; piece < 2; ++piece) {
        for (;;) {
            const std::size_t before = buffer.size();
            Result<std::optional<ControlMessage>> result = decode_frame(buffer);
            if (!result.ok()) {
                if (buffer.size() == before) return;  // oversize: the reader stops here
                continue;
            }
            if (!result->has_value()) break;
            check_stable(**result);
        }
        if (piece == 0) buffer.append(bytes.subspan(split));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    decode_stream(bytes, size == 0 ? 0 : data[0] % (size + 1));
    // The bytes after a two-byte type id as one payload of that type.
    if (size >= 2) {
        Result<ControlMessage> message = ControlMessage::decode(static_cast<std::uint16_t>(data[0] << 8 | data[1]),
                                                                bytes.subspan(2));
        if (message.ok()) check_stable(*message);
    }
    return 0;
}
