#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/result.hpp"

namespace mumble_protocol {

// Frame header: 16-bit big-endian type id, 32-bit big-endian payload length.
inline constexpr std::size_t kFrameHeaderSize = 6;
// The largest payload a received frame may announce (8 MiB).
inline constexpr std::uint32_t kMaxFramePayload = 8 * 1024 * 1024;

// A receive buffer: bytes appended at the back, consumed from the front.
class ByteQueue {
public:
    void append(std::span<const std::uint8_t> bytes);
    void consume(std::size_t count);
    std::span<const std::uint8_t> bytes() const {
        return std::span<const std::uint8_t>(storage_).subspan(head_);
    }
    std::size_t size() const { return storage_.size() - head_; }
    bool empty() const { return size() == 0; }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
};

// The header of a frame whose payload has `payload_length` bytes; InvalidState
// "payload too large: N bytes" when the length does not fit the 32-bit field
// (a truncated length would corrupt the stream).
Result<std::array<std::uint8_t, kFrameHeaderSize>> encode_frame_header(std::uint16_t type_id,
                                                                       std::size_t payload_length);

// One complete frame for `message`, or the error of encode_frame_header.
Result<std::vector<std::uint8_t>> encode_frame(const ControlMessage& message);

// Takes one frame off the front of `buffer`:
// - nullopt (incomplete) while the header or the payload is not all there;
//   nothing is consumed;
// - InvalidState "payload too large: N bytes" as soon as a header announces
//   more than kMaxFramePayload; nothing is consumed;
// - otherwise the frame is consumed and the result is its message, or the
//   UnknownMessageType or Decode error for its contents.
Result<std::optional<ControlMessage>> decode_frame(ByteQueue& buffer);

}  // namespace mumble_protocol
