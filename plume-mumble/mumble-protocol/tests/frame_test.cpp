#include "mumble_protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace mumble_protocol {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::same_message;
using testing::to_hex;

Bytes frame_of(const ControlMessage& message) {
    Result<Bytes> frame = encode_frame(message);
    EXPECT_TRUE(frame.ok());
    return *frame;
}

// What one decode_frame call gave, in a comparable form.
struct Outcome {
    std::optional<ControlMessage> message;
    std::string error;
};

bool operator==(const Outcome& a, const Outcome& b) {
    if (a.error != b.error || a.message.has_value() != b.message.has_value()) return false;
    return !a.message || same_message(*a.message, *b.message);
}

// Decodes frames until the buffer holds no complete one.
void drain(ByteQueue& buffer, std::vector<Outcome>& outcomes) {
    for (;;) {
        Result<std::optional<ControlMessage>> result = decode_frame(buffer);
        if (!result.ok()) {
            outcomes.push_back({std::nullopt, result.error().display()});
            continue;
        }
        if (!result->has_value()) return;
        outcomes.push_back({std::move(**result), ""});
    }
}

TEST(Frame, EncodesHeaderAndPayload) {
    EXPECT_EQ(to_hex(frame_of(messages::Ping{})), "00 03 00 00 00 00");
    EXPECT_EQ(to_hex(frame_of(messages::PlumeOnboardingRequest{})), "00 8B 00 00 00 00");
    EXPECT_EQ(to_hex(frame_of(messages::PlumePluginAdminRequest{})), "00 92 00 00 00 00");
    mumble_proto::TextMessage text;
    text.set_message("hi");
    EXPECT_EQ(to_hex(frame_of(text)), "00 0B 00 00 00 04 2A 02 68 69");
    EXPECT_EQ(to_hex(frame_of(messages::UdpTunnel{hex("80 01 02")})), "00 01 00 00 00 03 80 01 02");
}

TEST(Frame, HeaderLengthMustFitThirtyTwoBits) {
    Result<std::array<std::uint8_t, kFrameHeaderSize>> largest = encode_frame_header(0x1234, 0xffff'ffffu);
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(to_hex(Bytes(largest->begin(), largest->end())), "12 34 FF FF FF FF");
    Result<std::array<std::uint8_t, kFrameHeaderSize>> too_long = encode_frame_header(1, 0x1'0000'0000u);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().display(), "Invalid state: payload too large: 4294967296 bytes");
}

TEST(Frame, IncompleteUntilTheWholeFrameIsThere) {
    ByteQueue buffer;
    buffer.append(hex("00 03 00 00 00"));
    Result<std::optional<ControlMessage>> result = decode_frame(buffer);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(buffer.size(), 5u);

    buffer.append(hex("00"));
    result = decode_frame(buffer);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->has_value());
    const auto* ping = (*result)->get_if<messages::Ping>();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->ByteSizeLong(), 0u);
    EXPECT_TRUE(buffer.empty());

    buffer.append(hex("00 0B 00 00 00 04 2A 02 68"));
    result = decode_frame(buffer);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(buffer.size(), 9u);
}

TEST(Frame, TwoFramesInOneBuffer) {
    ByteQueue buffer;
    const Bytes second = frame_of(messages::UdpTunnel{hex("20 05")});
    buffer.append(concat({frame_of(messages::Ping{}), second}));
    Result<std::optional<ControlMessage>> first = decode_frame(buffer);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_TRUE((*first)->is<messages::Ping>());
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), second);
}

TEST(Frame, UnknownTypesAndBadPayloadsAreConsumed) {
    ByteQueue buffer;
    const Bytes after = frame_of(messages::Ping{});
    buffer.append(concat({hex("00 1B 00 00 00 03 01 02 03"), hex("00 0D 00 00 00 05 1A 03 0A 01 FF"), after}));

    Result<std::optional<ControlMessage>> unknown = decode_frame(buffer);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().get_if<ProtocolError::UnknownMessageType>()->type_id, 27);
    EXPECT_EQ(buffer.size(), 11u + after.size());

    Result<std::optional<ControlMessage>> bad = decode_frame(buffer);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              "Protobuf decode error: invalid string value: data is not UTF-8 encoded in ChanGroup.name, Acl.groups");
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), after);
}

TEST(Frame, PayloadLimitIsEightMebibytes) {
    // Exactly 8,388,608 bytes: waits for the whole frame, then decodes.
    ByteQueue buffer;
    buffer.append(hex("00 01 00 80 00 00"));
    const Bytes payload(8'388'608, 0x5a);
    buffer.append(std::span(payload).first(payload.size() - 1));
    Result<std::optional<ControlMessage>> waiting = decode_frame(buffer);
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(waiting->has_value());
    EXPECT_EQ(buffer.size(), 8'388'613u);
    buffer.append(std::span(payload).last(1));
    Result<std::optional<ControlMessage>> whole = decode_frame(buffer);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    EXPECT_EQ((*whole)->get_if<messages::UdpTunnel>()->packet.size(), 8'388'608u);
    EXPECT_TRUE(buffer.empty());

    // One byte more: refused with only the header there, nothing consumed.
    const Bytes header = hex("00 01 00 80 00 01");
    buffer.append(header);
    for (int call = 0; call < 2; ++call) {
        Result<std::optional<ControlMessage>> refused = decode_frame(buffer);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().is<ProtocolError::InvalidState>());
        EXPECT_EQ(refused.error().display(), "Invalid state: payload too large: 8388609 bytes");
        EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), header);
    }
}

TEST(Frame, StreamSplitAtEveryByteDecodesAlike) {
    mumble_proto::Version version;
    version.set_version_v1(0x010600);
    version.set_release("1.6.0 \xe2\x82\xac");
    mumble_proto::PlumeWatchSync watch;
    watch.set_session_id("w");
    watch.mutable_state()->set_current_time(1.5);
    mumble_proto::Acl acl;
    acl.add_groups()->set_name("admin");
    const Bytes stream = concat({
        frame_of(version),
        frame_of(messages::UdpTunnel{hex("80 01 02 03")}),
        frame_of(messages::CodecVersion{}),
        hex("00 1B 00 00 00 02 08 01"),  // unknown type 27
        frame_of(watch),
        hex("00 03 00 00 00 02 08 80"),  // Ping with a cut varint: a decode error
        frame_of(acl),
        frame_of(messages::PlumePluginAdminRequest{}),
    });

    std::vector<Outcome> whole;
    ByteQueue whole_buffer;
    whole_buffer.append(stream);
    drain(whole_buffer, whole);
    ASSERT_EQ(whole.size(), 8u);
    EXPECT_TRUE(whole_buffer.empty());
    EXPECT_EQ(whole[3].error, "Unknown message type: 27");
    EXPECT_EQ(whole[5].error, "Protobuf decode error: invalid varint in Ping.timestamp");

    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        std::vector<Outcome> parts;
        ByteQueue buffer;
        buffer.append(std::span(stream).first(split));
        drain(buffer, parts);
        buffer.append(std::span(stream).subspan(split));
        drain(buffer, parts);
        EXPECT_TRUE(buffer.empty());
        ASSERT_TRUE(parts == whole);
    }
}

TEST(Frame, ByteQueueKeepsOrderAcrossCompaction) {
    ByteQueue queue;
    Bytes expected;
    std::uint8_t next = 0;
    for (int round = 0; round < 50; ++round) {
        Bytes chunk;
        for (int i = 0; i < 7 + round; ++i) chunk.push_back(next++);
        queue.append(chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        const std::size_t take = std::min<std::size_t>(expected.size(), 5 + round);
        queue.consume(take);
        expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(take));
        ASSERT_EQ(Bytes(queue.bytes().begin(), queue.bytes().end()), expected);
    }
}

}  // namespace
}  // namespace mumble_protocol
