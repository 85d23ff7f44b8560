/*
 * Turns control messages into frames and back: a 16-bit type ID and a 32-bit payload length, both
 * big-endian, followed by the payload. Received bytes go into a ByteQueue, and decode_frame takes
 * at most one message off its front per call, so a caller repeats the call until it gets an empty
 * optional. A payload length beyond the limits comes back as an error in the Result.
 */
#include "mumble_protocol/frame.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "mumble_protocol/proto_codec.hpp"

namespace mumble_protocol {
namespace {

ProtocolError payload_too_large(std::size_t length) {
    return ProtocolError::InvalidState{"payload too large: " + std::to_string(length) + " bytes"};
}

// A frame of `payload_length` bytes with its header written and room for the
// payload after it.
Result<std::vector<std::uint8_t>> allocate_frame(std::uint16_t type_id, std::size_t payload_length) {
    Result<std::array<std::uint8_t, kFrameHeaderSize>> header = encode_frame_header(type_id, payload_length);
    if (!header) return std::move(header).error();
    std::vector<std::uint8_t> frame(kFrameHeaderSize + payload_length);
    std::copy(header->begin(), header->end(), frame.begin());
    return frame;
}

}  // namespace

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
    // Drop consumed bytes once they are at least half the storage, so each
    // byte is moved at most a constant number of times on average.
    if (head_ > 0 && head_ >= storage_.size() / 2) {
        // With 600 of 1000 bytes consumed, the 400 unread bytes move to the front; with only 100
        // consumed, everything stays where it is.
        storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

// The count may not exceed the unread size, or head_ would pass the end of the storage.
void ByteQueue::consume(std::size_t count) {
    assert(count <= size());
    head_ += count;
    // Once all is read, clearing moves no bytes and the next append starts again at offset 0.
    if (head_ == storage_.size()) {
        storage_.clear();
        head_ = 0;
    }
}

Result<std::array<std::uint8_t, kFrameHeaderSize>> encode_frame_header(std::uint16_t type_id,
                                                                       std::size_t payload_length) {
    // The length field has 32 bits, so a larger size would be cut short by the cast below.
    if (payload_length > 0xffff'ffffu) return payload_too_large(payload_length);
    const auto length = static_cast<std::uint32_t>(payload_length);
    // Type 1 with 258 payload bytes gives 00 01 00 00 01 02.
    return std::array<std::uint8_t, kFrameHeaderSize>{
        static_cast<std::uint8_t>(type_id >> 8), static_cast<std::uint8_t>(type_id),
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length)};
}

Result<std::vector<std::uint8_t>> encode_frame(const ControlMessage& message) {
    const std::uint16_t type_id = message.type_id();
    // One allocation for the frame: the payload is written straight after
    // the header.
    return std::visit(
        [type_id](const auto& record) -> Result<std::vector<std::uint8_t>> {
            // The tunnelled packet is copied as raw bytes and does not go through
            // encode_message_into.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, messages::UdpTunnel>) {
                Result<std::vector<std::uint8_t>> frame = allocate_frame(type_id, record.packet.size());
                if (frame) std::copy(record.packet.begin(), record.packet.end(), frame->begin() + kFrameHeaderSize);
                return frame;
            } else {
                // The span passed on is exactly encoded_length bytes long, so the two functions
                // must agree on the size.
                Result<std::vector<std::uint8_t>> frame = allocate_frame(type_id, encoded_length(record));
                if (frame) encode_message_into(record, std::span(*frame).subspan(kFrameHeaderSize));
                return frame;
            }
        },
        message.variant());
}

// An empty optional means the frame is still incomplete; nothing is consumed then, and the call
// can be repeated after the next append.
Result<std::optional<ControlMessage>> decode_frame(ByteQueue& buffer) {
    const std::span<const std::uint8_t> bytes = buffer.bytes();
    if (bytes.size() < kFrameHeaderSize) return std::optional<ControlMessage>{};
    const std::uint16_t type_id = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    const std::uint32_t length = std::uint32_t{bytes[2]} << 24 | std::uint32_t{bytes[3]} << 16 |
                                 std::uint32_t{bytes[4]} << 8 | std::uint32_t{bytes[5]};
    // Checked before waiting for the payload, so an oversized length fails on the header alone
    // instead of letting the queue fill up. The header stays in the queue, so another call gives
    // the same error.
    if (length > kMaxFramePayload) {
        return payload_too_large(length);
    }
    // The subtraction cannot wrap, because a full header is known to be present.
    if (bytes.size() - kFrameHeaderSize < length) return std::optional<ControlMessage>{};
    Result<ControlMessage> message = ControlMessage::decode(type_id, bytes.subspan(kFrameHeaderSize, length));
    // The payload span points into the queue, so consuming has to wait until decoding is done. It
    // comes before the error check so that a malformed payload is skipped and the next call starts
    // at the following frame.
    buffer.consume(kFrameHeaderSize + length);
    if (!message) return std::move(message).error();
    return std::optional<ControlMessage>{std::move(message).value()};
}

}  // namespace mumble_protocol
