// Counts heap allocations of the per-datagram and per-frame paths: each makes
// only its result. Its own executable, because it replaces the global
// operator new.
#include <gtest/gtest.h>

#include "support/allocation_counter.hpp"

#include <cstdlib>
#include <new>
#include <vector>

#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "mumble_protocol/transport/audio_codec.hpp"
#include "mumble_protocol/transport/ocb2.hpp"

namespace mumble_protocol {
namespace {

using testing::allocations_during;

// The packet, its 120-byte payload and the message around it are built before counting starts, so
// each count covers one encoder call alone.
TEST(VoiceAllocations, OnePerEncodedDatagram) {
    const AudioPacket packet{.header = Header::target(0), .sender_session = 0, .frame_number = 42,
                             .opus_data = std::vector<std::uint8_t>(120, 7), .positional_data = {1.0f, 2.0f, 3.0f},
                             .volume_adjustment = 0.0f, .is_terminator = false};
    const UdpMessage audio{packet};
    const UdpPing ping{.timestamp = 1'700'000'000'000};
    EXPECT_EQ(allocations_during([&] { (void)encode_udp_message_protobuf(audio); }), 1);
    EXPECT_EQ(allocations_during([&] { (void)encode_udp_message_legacy(audio); }), 1);
    EXPECT_EQ(allocations_during([&] { (void)encode_audio_packet(packet, true); }), 1);
    EXPECT_EQ(allocations_during([&] { (void)encode_audio_packet(packet, false); }), 1);
    EXPECT_EQ(allocations_during([&] { (void)encode_udp_ping(ping, true); }), 1);
    EXPECT_EQ(allocations_during([&] { (void)encode_udp_ping(ping, false); }), 1);
}

TEST(VoiceAllocations, OnePerSealedOrOpenedDatagram) {
    const std::vector<std::uint8_t> key(16, 3);
    const std::vector<std::uint8_t> nonce(16, 0);
    CryptState sender;
    CryptState receiver;
    // Both ends get the same key, and the same bytes for both nonces, so the receiver can open
    // what the sender seals whichever way round the two nonces are used.
    ASSERT_TRUE(sender.set_key(key, nonce, nonce).ok());
    ASSERT_TRUE(receiver.set_key(key, nonce, nonce).ok());
    const std::vector<std::uint8_t> plaintext(190, 9);
    std::vector<std::uint8_t> sealed;
    // Assigning to the empty vector has to be a move: a copy would allocate once more and make the
    // count 2.
    EXPECT_EQ(allocations_during([&] { sealed = sender.encrypt(plaintext).value(); }), 1);
    // A failed ASSERT_TRUE returns from the lambda only, so the count is still compared
    // afterwards.
    EXPECT_EQ(allocations_during([&] { ASSERT_TRUE(receiver.decrypt(sealed).ok()); }), 1);
}

TEST(VoiceAllocations, OnePerOpusFrame) {
    // One channel at 48,000 samples a second, so the 960 samples below are a 20 ms frame.
    const AudioFormat voice{48'000, 1, SampleFormat::F32};
    AudioEncoder encoder = AudioEncoder::create(EncoderConfig{}, voice).value();
    AudioDecoder decoder = AudioDecoder::create(voice).value();
    const AudioBuffer frame = AudioBuffer::from_f32(std::vector<float>(960, 0.25f), voice);
    EncodedPacket packet;
    // This is the first frame through a fresh encoder, and the next line the first through a fresh
    // decoder, so memory that either set up lazily on first use would raise the count.
    EXPECT_EQ(allocations_during([&] { packet = encoder.encode(frame).value(); }), 1);
    EXPECT_EQ(allocations_during([&] { ASSERT_TRUE(decoder.decode(packet).ok()); }), 1);
}

}  // namespace
}  // namespace mumble_protocol
