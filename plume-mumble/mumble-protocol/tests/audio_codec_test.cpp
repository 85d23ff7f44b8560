/*
 * Pins the voice codec to exact bytes: the variable-length integers, the protobuf and legacy
 * datagram forms, and the payloads tunnelled over TCP. The tests are tables of hex strings paired
 * with values or error texts, run in a loop with SCOPED_TRACE naming the failing row. full_packet
 * supplies one packet with each field set, shared by the golden encodings and the round trips.
 */
#include "mumble_protocol/transport/audio_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "hex.hpp"

namespace mumble_protocol {
namespace {

using test::error_text;
using test::from_hex;
using test::to_hex;

// bytes is compared directly with to_hex output, so it must be upper case and without spaces.
struct VarintCase {
    std::uint64_t value;
    const char* bytes;
};

// The rows sit on both sides of each length boundary. For example 16383 is 0x3FFF and fills the
// two-byte form as BF FF, while 16384 is 0x4000 and needs three bytes, C0 40 00.
TEST(MumbleVarint, EveryFormRoundTrips) {
    const std::vector<VarintCase> cases = {
        {0, "00"},
        {127, "7F"},
        {128, "8080"},
        {16'383, "BFFF"},
        {16'384, "C04000"},
        {2'097'151, "DFFFFF"},
        {2'097'152, "E0200000"},
        {268'435'455, "EFFFFFFF"},
        {268'435'456, "F010000000"},
        {4'294'967'295, "F0FFFFFFFF"},
        {4'294'967'296, "F40000000100000000"},
        {std::numeric_limits<std::uint64_t>::max(), "F4FFFFFFFFFFFFFFFF"},
    };
    for (const VarintCase& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::uint8_t> out;
        encode_varint_mumble(c.value, out);
        EXPECT_EQ(to_hex(out), c.bytes);
        out.push_back(0x55);  // whatever follows is not read
        Result<MumbleVarint> decoded = decode_varint_mumble(out);
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        EXPECT_EQ(decoded->value, c.value);
        // The length must leave out the extra byte: 128 gives 80 80 55 here, and the decoder must
        // report 2.
        EXPECT_EQ(decoded->length, out.size() - 1);
    }
}

struct ErrorCase {
    const char* bytes;
    const char* error;  // after "Invalid state: "
};

// Each truncated row is one byte short of what its first byte promises; F4, for instance, is
// followed by seven bytes instead of eight. The FF row has plenty of bytes after it, which shows
// that the prefix alone causes the refusal.
TEST(MumbleVarint, RefusesTruncatedAndUnsupportedForms) {
    const std::vector<ErrorCase> cases = {
        {"", "varint: empty input"},
        {"85", "varint: truncated 2-byte"},
        {"C012", "varint: truncated 3-byte"},
        {"E01234", "varint: truncated 4-byte"},
        {"F0123456", "varint: truncated 32-bit"},
        {"F412345678123456", "varint: truncated 64-bit"},
        {"F1", "varint: unsupported prefix byte 0xF1"},
        {"F3", "varint: unsupported prefix byte 0xF3"},
        {"F5", "varint: unsupported prefix byte 0xF5"},
        {"F8", "varint: unsupported prefix byte 0xF8"},
        {"FC", "varint: unsupported prefix byte 0xFC"},
        {"FF00000000000000000000", "varint: unsupported prefix byte 0xFF"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(error_text(decode_varint_mumble(from_hex(c.bytes))), std::string("Invalid state: ") + c.error);
    }
}

// No field keeps its default, so a field lost in encoding shows up. Frame number 300 needs two
// bytes in both integer formats: AC 02 in protobuf, 81 2C in the legacy form.
AudioPacket full_packet() {
    return AudioPacket{
        .header = Header::context(9),
        .sender_session = 3,
        .frame_number = 300,
        .opus_data = {0xAA, 0xBB},
        .positional_data = {1.0f, -2.0f},
        .volume_adjustment = 0.5f,
        .is_terminator = true,
    };
}

// expected may contain spaces or be split into groups, because the test passes it through from_hex
// and to_hex before comparing.
struct EncodeCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* expected;
};

// In the tunnel form the target moves into the low five bits of the first byte and is left out of
// the protobuf body. In the legacy form the first byte is 4 in the top three bits plus the target,
// so target 5 gives 0x85. The terminator is bit 0x2000 of the length: two bytes of Opus data with
// it set make 0x2002, written A0 02.
TEST(VoiceDatagram, GoldenEncodings) {
    const AudioPacket to_target_0{.header = Header::target(0), .frame_number = 1, .opus_data = {0xAA}};
    const AudioPacket to_target_5{.header = Header::target(5), .frame_number = 300, .opus_data = {0xAA, 0xBB}};
    const AudioPacket last_one{.header = Header::target(0), .is_terminator = true};
    const AudioPacket in_context{.header = Header::context(7), .frame_number = 2};
    // Negative zero compares equal to zero and is left out like a default, whereas NaN is unequal
    // to everything and is written.
    const AudioPacket negative_zero{.volume_adjustment = -0.0f};
    const AudioPacket not_a_number{.volume_adjustment = std::numeric_limits<float>::quiet_NaN()};
    const UdpPing ping{.timestamp = 1000, .request_extended_information = true,
                       .server_version_v2 = protobuf_datagram_version, .user_count = 2,
                       .max_user_count = 10, .max_bandwidth_per_user = 72'000};

    const std::vector<EncodeCase> cases = {
        {"UDP, target 0 is written", encode_udp_message_protobuf(to_target_0), "0008002001" "2A01AA"},
        {"tunnel, target 0 in the first byte only", encode_audio_packet(to_target_0, true), "002001" "2A01AA"},
        {"tunnel, target 5 in the first byte", encode_audio_packet(to_target_5, true), "0520AC02" "2A02AABB"},
        {"tunnel, a context is not kept", encode_protobuf_audio(in_context), "002002"},
        {"UDP, every field", encode_udp_message_protobuf(full_packet()),
         "00" "1009" "1803" "20AC02" "2A02AABB" "3208" "0000803F" "000000C0" "3D0000003F" "800101"},
        {"negative zero volume is not written", encode_udp_message_protobuf(negative_zero), "00"},
        {"NaN volume is written", encode_udp_message_protobuf(not_a_number), "003D0000C07F"},
        {"UDP ping", encode_udp_ping(ping, true), "01" "08E807" "1001" "1880808080D08040" "2002" "280A" "30C0B204"},
        {"UDP ping of zeros", encode_udp_ping(UdpPing{}, true), "01"},
        {"legacy terminator", encode_legacy_audio(last_one), "8000A000"},
        {"legacy, target 5", encode_audio_packet(to_target_5, false), "85812C02AABB"},
        {"legacy, a context is target 0", encode_udp_message_legacy(in_context), "800200"},
        {"legacy, session, positions and volume are not written", encode_legacy_audio(full_packet()),
         "8081 2C A002 AABB"},
        {"legacy ping", encode_udp_ping(ping, false), "2083E8"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_hex(c.bytes), to_hex(from_hex(c.expected)));
    }
}

struct DecodeCase {
    const char* what;
    const char* bytes;
    UdpMessage expected;
};

// A first byte of 00 or 01 selects protobuf audio or ping; otherwise the top three bits give the
// legacy type. 9F is type 4 with target 31, and both 20 and 3F are type 1, a ping. In the
// terminator row the session 258 is in the 32-bit form, 81 01 is frame 257, and A0 02 is length 2
// plus the terminator bit, so EE FF lies past the data.
TEST(VoiceDatagram, DecodesBothForms) {
    const std::vector<DecodeCase> cases = {
        {"protobuf audio of zeros has no header", "00", AudioPacket{}},
        {"protobuf ping of zeros", "01", UdpPing{}},
        {"protobuf audio", "00" "0805" "1803" "2007" "2A01AA",
         AudioPacket{.header = Header::target(5), .sender_session = 3, .frame_number = 7, .opus_data = {0xAA}}},
        {"a second header of the other kind replaces the first", "00" "0805" "1006",
         AudioPacket{.header = Header::context(6)}},
        {"unknown fields are dropped", "00" "2007" "C8010F", AudioPacket{.frame_number = 7}},
        {"protobuf ping", "01" "0805" "2003", UdpPing{.timestamp = 5, .user_count = 3}},
        {"legacy ping", "2005", UdpPing{.timestamp = 5}},
        {"legacy ping, any target bits", "3F05", UdpPing{.timestamp = 5}},
        {"legacy audio from the server", "9F" "05" "07" "03" "AABBCC",
         AudioPacket{.header = Header::target(31), .sender_session = 5, .frame_number = 7,
                     .opus_data = {0xAA, 0xBB, 0xCC}}},
        {"legacy terminator, trailing bytes ignored", "80" "F000000102" "8101" "A002" "AABB" "EEFF",
         AudioPacket{.header = Header::target(0), .sender_session = 258, .frame_number = 257,
                     .opus_data = {0xAA, 0xBB}, .is_terminator = true}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Result<UdpMessage> decoded = decode_udp_message(from_hex(c.bytes));
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        EXPECT_TRUE(*decoded == c.expected);
    }
}

// Legacy fields are read in the order session, frame number, length. In 80 01 0A the input ends
// where the length should start, hence the empty varint error; in the row with 0A as the length,
// ten bytes are promised and four remain.
TEST(VoiceDatagram, RefusesWhatItCannotRead) {
    const std::vector<ErrorCase> cases = {
        {"", "empty UDP packet"},
        {"02", "unsupported UDP message type: 0x02"},
        {"A0", "unsupported UDP message type: 0xa0"},
        {"40", "unsupported UDP message type: 0x40"},
        {"20", "varint: empty input"},
        {"2085", "varint: truncated 2-byte"},
        {"80010A", "varint: empty input"},
        {"80" "01" "02" "0A" "AABBCCDD", "opus data truncated: need 10 bytes, have 4"},
        {"80" "01" "F8", "varint: unsupported prefix byte 0xF8"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(error_text(decode_udp_message(from_hex(c.bytes))), std::string("Invalid state: ") + c.error);
    }
}

// The rows break in three ways: 2A 05 AA announces five bytes but holds one, 0D gives field 1 a
// fixed 32-bit wire type, and 80 asks for another varint byte that is not there. For the second,
// the reported field is the group name header.
TEST(VoiceDatagram, BadProtobufIsADecodeErrorNamingTheField) {
    struct Case {
        const char* bytes;
        const char* message;
        const char* field;
    };
    for (const Case& c : {Case{"00" "2A05AA", "Audio", "opus_data"}, Case{"00" "0D00", "Audio", "header"},
                          Case{"01" "0880", "Ping", "timestamp"}}) {
        SCOPED_TRACE(c.bytes);
        Result<UdpMessage> decoded = decode_udp_message(from_hex(c.bytes));
        ASSERT_FALSE(decoded.ok());
        const ProtocolError::Decode* decode = decoded.error().get_if<ProtocolError::Decode>();
        // Must stop the test here, since the lines below dereference the pointer.
        ASSERT_NE(decode, nullptr) << decoded.error().debug();
        ASSERT_EQ(decode->error.stack.size(), 1u);
        EXPECT_EQ(decode->error.stack[0].message, c.message);
        EXPECT_EQ(decode->error.stack[0].field, c.field);
    }
}

// The first byte carries the type in its top three bits: 0 for protobuf, 4 for legacy. Its low
// five bits are the target unless the protobuf body has a header of its own, as in 1F 10 03, where
// context 3 replaces target 31. A ping such as 20 05, accepted as a UDP datagram, is refused here.
TEST(VoiceDatagram, TunnelPayloads) {
    struct Case {
        const char* bytes;
        std::optional<AudioPacket> expected;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"00", AudioPacket{.header = Header::target(0)}, ""},
        {"05" "2007", AudioPacket{.header = Header::target(5), .frame_number = 7}, ""},
        {"1F" "1003", AudioPacket{.header = Header::context(3)}, ""},
        {"84" "02" "07" "01" "AA", AudioPacket{.header = Header::target(4), .sender_session = 2,
                                                .frame_number = 7, .opus_data = {0xAA}}, ""},
        {"", std::nullopt, "Invalid state: empty UdpTunnel payload"},
        {"2005", std::nullopt, "Invalid state: unsupported audio type 1"},
        {"40", std::nullopt, "Invalid state: unsupported audio type 2"},
        {"E0", std::nullopt, "Invalid state: unsupported audio type 7"},
        {"84" "02", std::nullopt, "Invalid state: varint: empty input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Result<AudioPacket> decoded = decode_tunnel_payload(from_hex(c.bytes));
        // A row without an expected packet is an error row, and only then is its error text
        // compared.
        if (c.expected) {
            ASSERT_TRUE(decoded.ok()) << decoded.error().display();
            EXPECT_TRUE(*decoded == *c.expected);
        } else {
            EXPECT_EQ(error_text(decoded), c.error);
        }
    }
    const std::string bad = error_text(decode_tunnel_payload(from_hex("00" "2A05AA")));
    // rfind from position 0 checks that the text starts with this prefix. The rest is only
    // searched for the field path, so the protobuf wording may change.
    EXPECT_EQ(bad.rfind("Invalid state: protobuf audio decode: ", 0), 0u) << bad;
    EXPECT_NE(bad.find("Audio.opus_data"), std::string::npos) << bad;
    // Called directly, the legacy decoder words its errors differently from decode_tunnel_payload,
    // for both the wrong type and the empty input.
    EXPECT_EQ(error_text(decode_legacy_audio(from_hex("2005"))),
              "Invalid state: unsupported audio type 1 (expected Opus = 4)");
    EXPECT_EQ(error_text(decode_legacy_audio({})), "Invalid state: empty audio packet");
}

// Only the UDP protobuf form keeps a context, so the tunnel and legacy parts switch the packet to
// target 12 first.
TEST(VoiceDatagram, EncodedFormsDecodeToTheSamePacket) {
    const AudioPacket packet = full_packet();
    EXPECT_TRUE(decode_udp_message(encode_udp_message_protobuf(packet)).value() == UdpMessage{packet});

    AudioPacket to_target = packet;
    to_target.header = Header::target(12);
    EXPECT_TRUE(decode_tunnel_payload(encode_audio_packet(to_target, true)).value() == to_target);

    // The legacy form keeps the target, frame number, Opus data and terminator.
    const AudioPacket legacy = decode_tunnel_payload(
        [&] {
            // A server's legacy packet carries the sender session after the header byte.
            std::vector<std::uint8_t> bytes = encode_audio_packet(to_target, false);
            // The encoder writes no session, so the bytes begin 8C 81 2C. Putting 03 at index 1
            // gives 8C 03 81 2C, which decodes as session 3, frame 300.
            bytes.insert(bytes.begin() + 1, 0x03);
            return bytes;
        }()).value();
    EXPECT_TRUE(legacy == (AudioPacket{.header = Header::target(12), .sender_session = 3, .frame_number = 300,
                                       .opus_data = {0xAA, 0xBB}, .is_terminator = true}));
}

// The version packs major from bit 48 and minor from bit 32, so 1.5.0 is 2^48 + 5 * 2^32 =
// 281496451547136. That value is the first to use protobuf; one less still means legacy. With no
// version known, protobuf is chosen.
TEST(VoiceDatagram, FormFollowsTheServerVersion) {
    constexpr std::uint64_t v1_5_0 = std::uint64_t{1} << 48 | std::uint64_t{5} << 32;
    EXPECT_EQ(protobuf_datagram_version, 281'496'451'547'136u);
    EXPECT_TRUE(use_protobuf_form(std::nullopt));
    EXPECT_TRUE(use_protobuf_form(v1_5_0));
    EXPECT_FALSE(use_protobuf_form(v1_5_0 - 1));
    EXPECT_FALSE(use_protobuf_form(std::uint64_t{1} << 48 | std::uint64_t{4} << 32));
    EXPECT_TRUE(use_protobuf_form(std::uint64_t{1} << 48 | std::uint64_t{6} << 32));
}

}  // namespace
}  // namespace mumble_protocol
