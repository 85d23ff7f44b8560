// Counts heap allocations made while encoding, to hold the encoders to one
// allocation per payload or frame. Its own executable, because it replaces
// the global operator new.
#include <gtest/gtest.h>

#include "support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/frame.hpp"

namespace mumble_protocol {
namespace {

using testing::allocations_during;

TEST(Allocations, OnePerEncodedPayloadAndFrame) {
    mumble_proto::UserState state;
    state.set_session(7);
    state.set_name("a name long enough to need the heap");
    state.add_listening_channel_add(3);
    state.add_listening_volume_adjustment()->set_volume_adjustment(0.5f);
    mumble_proto::CodecVersion codec;
    codec.set_alpha(1);
    codec.set_beta(2);
    codec.set_prefer_alpha(false);
    const ControlMessage user_state{std::move(state)};
    const ControlMessage codec_version{std::move(codec)};
    const ControlMessage tunnel{messages::UdpTunnel{std::vector<std::uint8_t>(100, 1)}};

    for (const ControlMessage* message : {&user_state, &codec_version, &tunnel}) {
        SCOPED_TRACE(message_type_name(message->type()));
        EXPECT_EQ(allocations_during([&] { ASSERT_TRUE(encode_frame(*message).ok()); }), 1);
        EXPECT_EQ(allocations_during([&] { ASSERT_TRUE(message->encode().ok()); }), 1);
    }
}

TEST(Allocations, DecodingAFrameCopiesOnlyWhatTheRecordHolds) {
    const std::vector<std::uint8_t> frame = {0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x08, 0x05, 0x10, 0x06};
    ByteQueue buffer;
    buffer.append(frame);
    // The first use of the message descriptors builds them once.
    ASSERT_TRUE(decode_frame(buffer).ok());
    buffer.append(frame);
    // A Ping holds numbers only: nothing is copied to the heap.
    EXPECT_EQ(allocations_during([&] {
                  auto result = decode_frame(buffer);
                  ASSERT_TRUE(result.ok() && result->has_value());
              }),
              0);
}

}  // namespace
}  // namespace mumble_protocol
