/*
 * Tests that protobuf records are written to exact bytes and read back under strict wire-format
 * rules, with decode errors that name the failing field. Most tests are tables of hex payloads:
 * records are encoded and compared with expected bytes, or payloads are decoded through
 * ControlMessage::decode or merge_message and compared with a record, a re-encoding or an error
 * text. A reflection-driven filler then sends every control record type except UdpTunnel through
 * encode and decode, with Protocol Buffers' own parser as an independent check. The last test runs
 * the same codec on the voice datagram record. Tests share no mutable state, so they can run in
 * any order.
 */
#include "mumble_protocol/proto_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/mumble_proto.pb.h"
#include "mumble_protocol/mumble_udp.pb.h"
#include "test_support.hpp"

namespace mumble_protocol {
namespace {

namespace pb = google::protobuf;
using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::repeat;
using testing::same_record;
using testing::to_hex;

using RecordPtr = std::shared_ptr<pb::Message>;

// Builds a record of a concrete type and returns it as a base pointer, so that one table can hold
// records of many types. Record has to be named at the call: the fill lambdas take auto&, from
// which nothing can be deduced.
template <typename Record>
RecordPtr make(const std::function<void(Record&)>& fill) {
    auto record = std::make_shared<Record>();
    fill(*record);
    return record;
}

// One record paired with its encoding. The name goes into the failure trace, because all rows run
// through the same assertions.
struct GoldenCase {
    std::string name;
    RecordPtr record;
    // Hex text, which hex() turns into octets before the comparison; an empty string stands for an
    // empty encoding.
    std::string bytes;
};

// Records and the exact bytes they encode to.
std::vector<GoldenCase> golden_cases() {
    using namespace mumble_proto;
    // Unset required fields are still written with their defaults (CodecVersion gives 08 00 10 00
    // 18 01), while optional ones appear only once set, even to zero (08 00). Negative int32
    // values are sign-extended to 64 bits and so take ten varint bytes. Packed lists have one key
    // and a length: 1 and 300 become 12 03 01 AC 02, where AC 02 is 44 + 2 * 128 = 300. Unpacked
    // lists repeat the key for each element.
    return {
        {"CodecVersion with nothing set", make<CodecVersion>([](auto&) {}), "08 00 10 00 18 01"},
        {"ChannelRemove channel 0", make<ChannelRemove>([](auto& m) { m.set_channel_id(0); }), "08 00"},
        {"TextMessage hi", make<TextMessage>([](auto& m) { m.set_message("hi"); }), "2A 02 68 69"},
        {"PluginDataTransmission receivers packed",
         make<PluginDataTransmission>([](auto& m) { m.add_receiver_sessions(1); m.add_receiver_sessions(300); }),
         "12 03 01 AC 02"},
        {"QueryUsers ids one key each", make<QueryUsers>([](auto& m) { m.add_ids(1); m.add_ids(2); }), "08 01 08 02"},
        {"Authenticate celt -1", make<Authenticate>([](auto& m) { m.add_celt_versions(-1); }),
         "20 FF FF FF FF FF FF FF FF FF 01"},
        {"Ping udp_ping_avg 1.0", make<Ping>([](auto& m) { m.set_udp_ping_avg(1.0f); }), "45 00 00 80 3F"},
        {"Ping with nothing set", make<Ping>([](auto&) {}), ""},
        {"ChannelState field 100", make<ChannelState>([](auto& m) { m.set_pchat_protocol(1); }), "A0 06 01"},
        {"Reject type 99", make<Reject>([](auto& m) { m.set_type(99); }), "08 63"},
        {"PchatAck status -1", make<PchatAck>([](auto& m) { m.set_status(-1); }),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"PchatKeyHoldersQuery empty", make<PchatKeyHoldersQuery>([](auto&) {}), ""},
        {"PchatDeleteMessages empty time range",
         make<PchatDeleteMessages>([](auto& m) { m.mutable_time_range(); }), "1A 00"},
        {"PchatReaction emoji between 2 and 5",
         make<PchatReaction>([](auto& m) {
             // Expected keys are 12 (field 2), 1A (field 3) and 28 (field 5). The chosen emoji
             // alternative is written in field-number order between the plain fields, and even
             // when empty, as 1A 00, since its presence is what records the choice.
             m.set_message_id("a");
             m.mutable_unicode();
             m.set_action(1);
         }),
         "12 01 61 1A 00 28 01"},
        {"PchatReactionDeliver emoji last",
         make<PchatReactionDeliver>([](auto& m) {
             // The shortcode is set first but encoded last: 30 is the key of field 6 and 5A that
             // of field 11, so output order follows field numbers and not the order of the setter
             // calls. The lone FF octet is accepted because this field holds bytes, not text.
             m.mutable_server()->set_shortcode("\xff");
             m.set_timestamp(2);
         }),
         "30 02 5A 03 0A 01 FF"},
        {"PchatKeyChallengeResult passed", make<PchatKeyChallengeResult>([](auto& m) { m.set_passed(true); }),
         "10 01"},
        {"PlumePushUpdate channels", make<PlumePushUpdate>([](auto& m) { m.add_muted_channels(1); m.add_muted_channels(300); }),
         "0A 03 01 AC 02"},
        {"PlumeSubscribePush channels",
         make<PlumeSubscribePush>([](auto& m) { m.add_muted_channels(1); m.add_muted_channels(300); }),
         "0A 03 01 AC 02"},
        {"PlumePushRegister empty", make<PlumePushRegister>([](auto&) {}), ""},
        {"PlumePluginAdminSetEnabled defaults", make<PlumePluginAdminSetEnabled>([](auto&) {}), "0A 00 10 00"},
        {"PlumeWatchSync empty_a", make<PlumeWatchSync>([](auto& m) { m.mutable_empty_a(); }), "72 00"},
        {"PlumeWatchSync empty_b", make<PlumeWatchSync>([](auto& m) { m.mutable_empty_b(); }), "7A 00"},
        {"PlumeWatchSync member_a", make<PlumeWatchSync>([](auto& m) { m.mutable_member_a(); }), "62 00"},
        {"PlumeWatchSync host_transfer",
         make<PlumeWatchSync>([](auto& m) { m.mutable_host_transfer()->set_new_host_session(5); }), "82 01 02 08 05"},
        {"Embed color -1", make<PlumeLinkPreviewResponse::Embed>([](auto& m) { m.set_color(-1); }),
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"Embed fields and fetched_at",
         make<PlumeLinkPreviewResponse::Embed>([](auto& m) {
             // An empty list element and a string set to "" both count as present and are written
             // with length 0. Their keys take two bytes because field numbers above 15 do not fit
             // in one: C2 01 is 66 + 128 = 194, which is field 24 with wire type 2.
             m.add_fields();
             m.set_fetched_at("");
         }),
         "C2 01 00 CA 01 00"},
        {"PlumeDrawStroke width", make<PlumeDrawStroke>([](auto& m) { m.set_width(1.0f); }), "2D 00 00 80 3F"},
        {"PlumeDrawStroke points packed",
         make<PlumeDrawStroke>([](auto& m) { m.add_points(1.0f); m.add_points(2.0f); }),
         "32 08 00 00 80 3F 00 00 00 40"},
        {"PlumeOnboardingConfig channels one key each",
         make<PlumeOnboardingConfig>([](auto& m) { m.add_default_channel_ids(3); m.add_default_channel_ids(4); }),
         "18 03 18 04"},
        {"PluginMessage target_sessions", make<PluginMessage>([](auto& m) { m.add_target_sessions(7); }), "28 07"},
        {"WatchSync State current_time", make<PlumeWatchSync::State>([](auto& m) { m.set_current_time(1.5); }),
         "11 00 00 00 00 00 00 F8 3F"},
        {"Version both version forms",
         make<Version>([](auto& m) {
             // 0x010600 is 67072, written as 80 8C 04: 0 + 12 * 128 + 4 * 16384. The second value
             // needs more than 32 bits and takes seven varint bytes.
             m.set_version_v1(0x010600);
             m.set_version_v2(0x0001000600000000ull);
         }),
         "08 80 8C 04 28 80 80 80 80 E0 80 40"},
    };
}

// Checks both directions for each row: the record encodes to the listed bytes, and those bytes
// decode to the record and encode to themselves again.
TEST(ProtoCodec, GoldenBytes) {
    for (const GoldenCase& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes expected = hex(c.bytes);
        EXPECT_EQ(to_hex(encode_message(*c.record)), to_hex(expected));
        // The length is asked for separately from the encoding, and the two have to agree.
        EXPECT_EQ(encoded_length(*c.record), expected.size());

        // New() creates an empty record of the same concrete type, which the table knows only
        // through its base pointer.
        std::unique_ptr<pb::Message> decoded(c.record->New());
        const std::optional<DecodeError> error = merge_message(expected, *decoded);
        // The message after << is evaluated only when the assertion fails, so error is
        // dereferenced only when it holds a value.
        ASSERT_FALSE(error.has_value()) << error->display();
        // The decoded record has its required fields set, while the table's record may have left
        // them unset, as in the CodecVersion row. The comparison therefore uses a copy with those
        // fields filled in, and the table's record stays as it was.
        std::unique_ptr<pb::Message> filled(c.record->New());
        filled->CopyFrom(*c.record);
        fill_required_fields(*filled);
        EXPECT_TRUE(same_record(*decoded, *filled));
        EXPECT_EQ(encode_message(*decoded), expected);
    }
}

// One payload with its outcome, which is either an error text or the bytes that the decoded record
// encodes to. Rows that fail leave out the last member and get its empty default.
struct DecodeCase {
    std::string name;
    // Passed as the wire type number, so the row exercises the same entry point as a received
    // control message.
    MessageType type;
    std::string payload;
    // The decode error's display text; empty when the payload decodes.
    std::string error;
    // Bytes the decoded record encodes to (checked when it decodes).
    std::string reencoded = {};
};

// A key is field number * 8 + wire type, so 12 is field 2, length-delimited. In 12 04 3A 02 12 00
// the keys lead through embeds and thumbnail to width, and the error lists that path from the
// inside out. Errors in a key itself name no field at that level, only the enclosing ones. The
// texts leave out the "Protobuf decode error: " prefix, which the test adds. A row with both
// strings empty expects success and a record that encodes to nothing.
const std::vector<DecodeCase> kDecodeCases = {
    // Wrong wire types name the field, a oneof alternative by its oneof.
    {"varint field sent length-delimited", MessageType::PlumeTypingIndicator, "12 00",
     "invalid wire type: LengthDelimited (expected Varint) in PlumeTypingIndicator.channel_id"},
    {"string field sent as varint", MessageType::PchatMessageDeliver, "38 01",
     "invalid wire type: Varint (expected LengthDelimited) in PchatMessageDeliver.replaces_id"},
    {"action is field 3 in PchatReactionDeliver", MessageType::PchatReactionDeliver, "1A 00",
     "invalid wire type: LengthDelimited (expected Varint) in PchatReactionDeliver.action"},
    {"oneof alternative sent as varint", MessageType::PchatReaction, "18 01",
     "invalid wire type: Varint (expected LengthDelimited) in PchatReaction.emoji"},
    {"float sent as varint", MessageType::Ping, "40 01",
     "invalid wire type: Varint (expected ThirtyTwoBit) in Ping.udp_ping_avg"},
    {"known field with end-group wire type", MessageType::Ping, "0C",
     "invalid wire type: EndGroup (expected Varint) in Ping.timestamp"},
    {"three levels deep", MessageType::PlumeLinkPreviewResponse, "12 04 3A 02 12 00",
     "invalid wire type: LengthDelimited (expected Varint) in Media.width, Embed.thumbnail, "
     "PlumeLinkPreviewResponse.embeds"},
    {"inside a oneof alternative", MessageType::PlumeWatchSync, "62 02 0A 00",
     "invalid wire type: LengthDelimited (expected Varint) in Member.session, PlumeWatchSync.event"},
    // Strings must be UTF-8; bytes take any octets.
    {"ChanGroup name not UTF-8", MessageType::Acl, "1A 03 0A 01 FF",
     "invalid string value: data is not UTF-8 encoded in ChanGroup.name, Acl.groups"},
    {"Target group not UTF-8", MessageType::VoiceTarget, "12 03 1A 01 80",
     "invalid string value: data is not UTF-8 encoded in Target.group, VoiceTarget.targets"},
    {"grapheme not UTF-8", MessageType::PchatReaction, "1A 03 0A 01 FF",
     "invalid string value: data is not UTF-8 encoded in UnicodeEmoji.grapheme, PchatReaction.emoji"},
    {"shortcode is bytes", MessageType::PchatReaction, "22 03 0A 01 FF", "", "22 03 0A 01 FF"},
    {"preview_data is bytes", MessageType::PlumeLinkPreviewResponse, "12 05 3A 03 22 01 FF", "",
     "12 05 3A 03 22 01 FF"},
    // Keys.
    {"key cut short", MessageType::Ping, "80", "invalid varint"},
    {"key above 32 bits", MessageType::Ping, "80 80 80 80 10", "invalid key value: 4294967296"},
    {"wire type 6", MessageType::Ping, "0E", "invalid wire type value: 6"},
    {"wire type 7", MessageType::Ping, "0F", "invalid wire type value: 7"},
    {"field number 0", MessageType::Ping, "02 00", "invalid tag value: 0"},
    {"bad key inside a nested message", MessageType::UserStats, "22 01 00",
     "invalid tag value: 0 in UserStats.from_client"},
    // Varints: ten bytes at most, the tenth 0 or 1.
    {"largest ten-byte varint", MessageType::Ping, "08 FF FF FF FF FF FF FF FF FF 01", "",
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"tenth byte 2", MessageType::Ping, "08 FF FF FF FF FF FF FF FF FF 02", "invalid varint in Ping.timestamp"},
    {"eleven bytes", MessageType::Ping, "08 FF FF FF FF FF FF FF FF FF 81 00", "invalid varint in Ping.timestamp"},
    {"varint cut short", MessageType::Ping, "08 FF", "invalid varint in Ping.timestamp"},
    {"uint32 keeps the low 32 bits", MessageType::Version, "08 87 80 80 80 10", "", "08 07"},
    {"uint32 of 2^32 is 0", MessageType::PchatFetch, "08 80 80 80 80 10", "", "08 00"},
    {"uint64 keeps all 64 bits", MessageType::ServerSync, "20 FF FF FF FF FF FF FF FF FF 01", "",
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"any non-zero bool is true", MessageType::PchatKeyChallengeResult, "10 80 01", "", "10 01"},
    {"enum value passes through", MessageType::PermissionDenied, "28 63", "", "28 63"},
    // Truncation.
    {"string longer than the buffer", MessageType::Version, "12 05 61", "buffer underflow in Version.release"},
    {"float cut short", MessageType::Ping, "45 00 00", "buffer underflow in Ping.udp_ping_avg"},
    {"double cut short", MessageType::PlumeWatchSync, "5A 03 11 00 00",
     "buffer underflow in State.current_time, PlumeWatchSync.event"},
    {"nested message longer than the buffer", MessageType::UserStats, "22 05 08 01",
     "buffer underflow in UserStats.from_client"},
    {"nested field runs past its message", MessageType::UserStats, "22 01 08 01",
     "delimited length exceeded in UserStats.from_client"},
    {"packed run longer than the buffer", MessageType::PluginDataTransmission, "12 05 01",
     "buffer underflow in PluginDataTransmission.receiver_sessions"},
    {"packed element runs past the run", MessageType::PluginDataTransmission, "12 01 AC 02",
     "delimited length exceeded in PluginDataTransmission.receiver_sessions"},
    {"packed floats not a multiple of four", MessageType::PlumeDrawStroke, "32 03 00 00 80 3F",
     "delimited length exceeded in PlumeDrawStroke.points"},
    // Unknown fields are skipped and dropped; skipping can fail.
    {"unknown varint dropped", MessageType::Ping, "08 05 98 06 01", "", "08 05"},
    {"unknown fields of every wire type dropped", MessageType::Ping,
     "99 06 01 02 03 04 05 06 07 08 9A 06 01 FF 9D 06 01 02 03 04 9B 06 08 01 9C 06 10 02", "", "10 02"},
    {"unknown 64-bit cut short", MessageType::Ping, "99 06 00 00", "buffer underflow"},
    {"unknown length beyond the buffer", MessageType::Ping, "9A 06 05 00", "buffer underflow"},
    {"end group on its own", MessageType::Ping, "9C 06", "unexpected end group tag"},
    {"end group of another field", MessageType::Ping, "9B 06 A4 06", "unexpected end group tag"},
    {"group without its end", MessageType::Ping, "9B 06 08 01", "buffer underflow"},
    {"PchatReaction knows no field 10", MessageType::PchatReaction, "52 02 0A 00", "", ""},
    {"PchatMessageDeliver knows no fields 8 to 10", MessageType::PchatMessageDeliver,
     "0A 01 61 40 01 48 02 52 01 00", "", "0A 01 61"},
    {"skipped field inside a nested message", MessageType::UserStats, "22 05 98 06 01 08 07", "",
     "22 02 08 07"},
};

// Runs each row through ControlMessage::decode and lets the row's error text decide which outcome
// is required.
TEST(ProtoCodec, DecodeRulesAndErrorPaths) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        Result<ControlMessage> decoded = ControlMessage::decode(type_id(c.type), hex(c.payload));
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.ok()) << decoded.error().display();
            // Re-encoding shows what the decoder kept: 08 87 80 80 80 10 carries 2^32 + 7 and
            // comes back as 08 07, and unknown fields vanish. The expected text also passes
            // through hex() and to_hex(), so its spacing in the table does not matter.
            EXPECT_EQ(to_hex(decoded->encode()->payload), to_hex(hex(c.reencoded)));
        } else {
            ASSERT_FALSE(decoded.ok());
            // Confirms the kind of error before its text, since ProtocolError has alternatives and
            // only the Decode one carries a DecodeError.
            ASSERT_TRUE(decoded.error().is<ProtocolError::Decode>());
            EXPECT_EQ(decoded.error().display(), "Protobuf decode error: " + c.error);
        }
    }
}

// Checks the structured path behind the display text, using the payload of the ChanGroup row
// above. Type number 13 decodes as Acl.
TEST(ProtoCodec, ErrorPairsAreInnermostFirst) {
    Result<ControlMessage> decoded = ControlMessage::decode(13, hex("1A 03 0A 01 FF"));
    ASSERT_FALSE(decoded.ok());
    // A reference into decoded, which therefore has to outlive the comparison below.
    const DecodeError& error = decoded.error().get_if<ProtocolError::Decode>()->error;
    const std::vector<DecodeError::FieldPath> expected = {{"ChanGroup", "name"}, {"Acl", "groups"}};
    // The field that failed comes first and the outermost record last.
    EXPECT_EQ(error.stack, expected);
}

// A byte sequence in hex and whether it counts as well-formed UTF-8.
struct Utf8Case {
    std::string bytes;
    bool valid;
};

// Tests the validator both directly and through a decoded string field, so the two cannot drift
// apart. The rows sit on both sides of each limit: shortest forms, the surrogate range and
// U+10FFFF.
TEST(ProtoCodec, StringsMustBeStrictUtf8) {
    const std::vector<Utf8Case> cases = {
        {"", true},
        {"68 69", true},
        {"C2 80", true},               // U+0080
        {"E2 82 AC", true},            // euro sign
        {"ED 9F BF", true},            // U+D7FF, just below the surrogates
        {"EE 80 80", true},            // U+E000, just above them
        {"F0 90 80 80", true},         // U+10000
        {"F4 8F BF BF", true},         // U+10FFFF
        {"C0 80", false},              // overlong NUL
        {"C1 BF", false},              // overlong two-byte form
        {"E0 80 80", false},           // overlong three-byte form
        {"E0 9F BF", false},           // overlong three-byte form
        {"F0 80 80 80", false},        // overlong four-byte form
        {"F0 8F BF BF", false},        // overlong four-byte form
        {"ED A0 80", false},           // high surrogate
        {"ED BF BF", false},           // low surrogate
        {"ED A0 80 ED B0 80", false},  // surrogate pair written as CESU-8
        {"F4 90 80 80", false},        // above U+10FFFF
        {"F5 80 80 80", false},
        {"FF", false},
        {"80", false},                 // lone continuation byte
        {"E2 82", false},              // cut short
        {"E2 28 AC", false},           // bad continuation
        {"61 F0 90 80", false},        // cut short after valid text
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes text = hex(c.bytes);
        EXPECT_EQ(is_valid_utf8(text), c.valid);
        // 2A is the key of field 5, length-delimited, which is TextMessage.message. A single
        // length byte is enough because the texts are at most six bytes long; a text of 128 bytes
        // or more would need a longer varint.
        const Bytes payload = concat({{0x2a, static_cast<std::uint8_t>(text.size())}, text});
        Result<ControlMessage> decoded = ControlMessage::decode(type_id(MessageType::TextMessage), payload);
        ASSERT_EQ(decoded.ok(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(decoded.error().display(),
                      "Protobuf decode error: invalid string value: data is not UTF-8 encoded in TextMessage.message");
        }
    }
}

// Pins the default nesting limit from both sides, first with skipped groups, then with known
// nested messages, and last with an explicit smaller budget.
TEST(ProtoCodec, NestingBudgetIsOneHundredLevels) {
    // 9B 06 is 27 + 6 * 128 = 795, which is 99 * 8 + 3. Ping has no field 99, so the groups take
    // the path that skips unknown fields.
    const Bytes open = hex("9B 06");   // start group, field 99
    const Bytes close = hex("9C 06");  // end group, field 99
    // Wraps the given bytes in matching pairs: depth 2 gives 9B 06 9B 06, the inside, then 9C 06
    // 9C 06. Both markers have to carry the same field number, or the end tag is rejected.
    const auto nested_groups = [&](std::size_t depth, const Bytes& inside) {
        return concat({repeat(open, depth), inside, repeat(close, depth)});
    };
    // Shared by the merges below. That is harmless, because only their returned errors are
    // checked.
    mumble_proto::Ping ping;
    EXPECT_FALSE(merge_message(nested_groups(100, {}), ping).has_value());
    std::optional<DecodeError> too_deep = merge_message(nested_groups(101, {}), ping);
    ASSERT_TRUE(too_deep.has_value());
    // The text has no field path, since the limit was hit inside a skipped field that has no name.
    EXPECT_EQ(too_deep->display(), "recursion limit reached");
    // Skipping a field needs a level too.
    EXPECT_TRUE(merge_message(nested_groups(100, hex("08 01")), ping).has_value());
    // 99 groups and the field inside them make exactly 100 levels, whereas the same field inside
    // 100 groups would need a 101st.
    EXPECT_FALSE(merge_message(nested_groups(99, hex("08 01")), ping).has_value());

    // Nested messages use the same budget: answers sit three levels down, so
    // 97 group levels fit below them.
    const auto length_delimited = [](std::uint8_t key, const Bytes& body) {
        // Assumes a key that fits in one byte, which holds for field numbers up to 15.
        Bytes out = {key};
        // The loop has no condition of its own because a length of 0 must still produce one byte;
        // the break ends it after the last group of seven bits.
        for (std::size_t n = body.size(); ; n >>= 7) {
            // Seven bits at a time, lowest first, with the top bit set while more follow. 97 group
            // levels take 97 * 4 = 388 bytes, so the length becomes 84 03: 4 + 3 * 128.
            out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
            if (n < 0x80) break;
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Builds the payload from the inside out: an answer holding the groups, then the question
    // around it, then the config. Depth 0 gives 0A 04 22 02 22 00.
    const auto answer_with_groups = [&](std::size_t depth) {
        const Bytes question = length_delimited(0x22, nested_groups(depth, {}));
        return length_delimited(0x0a, length_delimited(0x22, question));
    };
    const std::uint16_t update = type_id(MessageType::PlumeOnboardingConfigUpdate);
    Result<ControlMessage> deepest = ControlMessage::decode(update, answer_with_groups(97));
    EXPECT_TRUE(deepest.ok()) << deepest.error().display();
    // Three message levels and 98 groups come to 101, one over the limit.
    Result<ControlMessage> over = ControlMessage::decode(update, answer_with_groups(98));
    ASSERT_FALSE(over.ok());
    // Here the path is present, because the skipped groups lie inside known fields; each enclosing
    // field is listed from the answer outwards.
    EXPECT_EQ(over.error().display(),
              "Protobuf decode error: recursion limit reached in Question.answers, "
              "PlumeOnboardingConfig.questions, PlumeOnboardingConfigUpdate.config");

    // Entering a nested message takes a level: with a budget of 3 the answer
    // (three levels down) still fits, with 2 it does not.
    const Bytes one_answer = answer_with_groups(0);
    // Uses merge_message directly, since its third argument sets the budget that the calls above
    // leave at the default.
    mumble_proto::PlumeOnboardingConfigUpdate record;
    EXPECT_FALSE(merge_message(one_answer, record, 3).has_value());
    // The config and the question use up both levels, so entering the answer fails and is reported
    // under Question.answers.
    std::optional<DecodeError> shallow = merge_message(one_answer, record, 2);
    ASSERT_TRUE(shallow.has_value());
    EXPECT_EQ(shallow->display(),
              "recursion limit reached in Question.answers, PlumeOnboardingConfig.questions, "
              "PlumeOnboardingConfigUpdate.config");
}

// A payload in which fields repeat, alternate or are missing, and the record it has to decode to.
struct MergeCase {
    std::string name;
    MessageType type;
    std::string payload;
    RecordPtr expected;
};

// Covers what happens when a field occurs more than once: scalars are replaced, lists grow, and
// nested messages merge. Lists are accepted packed or unpacked, whichever form the encoder would
// choose.
TEST(ProtoCodec, MergeRules) {
    using namespace mumble_proto;
    const std::vector<MergeCase> cases = {
        {"later scalar replaces earlier", MessageType::Ping, "10 01 10 02", make<Ping>([](auto& m) { m.set_good(2); })},
        {"later string replaces earlier", MessageType::Version, "12 01 61 12 01 62",
         make<Version>([](auto& m) { m.set_release("b"); })},
        {"packed and unpacked mixed", MessageType::QueryUsers, "0A 02 01 02 08 03",
         make<QueryUsers>([](auto& m) { m.add_ids(1); m.add_ids(2); m.add_ids(3); })},
        {"unpacked into a packed field", MessageType::PluginDataTransmission, "10 05 12 01 06",
         make<PluginDataTransmission>([](auto& m) { m.add_receiver_sessions(5); m.add_receiver_sessions(6); })},
        {"floats one per key", MessageType::PlumeDrawStroke, "35 00 00 80 3F 35 00 00 00 40",
         make<PlumeDrawStroke>([](auto& m) { m.add_points(1.0f); m.add_points(2.0f); })},
        {"packed into an unpacked field", MessageType::PlumeOnboardingConfig, "1A 02 03 04",
         make<PlumeOnboardingConfig>([](auto& m) { m.add_default_channel_ids(3); m.add_default_channel_ids(4); })},
        {"repeated nested messages append", MessageType::VoiceTarget, "12 02 10 01 12 02 10 02",
         make<VoiceTarget>([](auto& m) {
             // Each occurrence of a repeated message starts a new element, so the two are not
             // merged.
             m.add_targets()->set_channel_id(1);
             m.add_targets()->set_channel_id(2);
         })},
        {"optional nested message merges", MessageType::UserStats, "22 02 08 01 22 02 18 02",
         make<UserStats>([](auto& m) {
             // Both occurrences go into the same nested record: 08 01 sets good, and the later 18
             // 02 adds lost without clearing it.
             m.mutable_from_client()->set_good(1);
             m.mutable_from_client()->set_lost(2);
         })},
        {"time ranges merge", MessageType::PchatDeleteMessages, "1A 02 08 05 1A 02 10 06",
         make<PchatDeleteMessages>([](auto& m) {
             m.mutable_time_range()->set_from(5);
             m.mutable_time_range()->set_to(6);
         })},
        {"other oneof alternative replaces", MessageType::PlumeWatchSync, "5A 02 08 01 52 02 08 07",
         make<PlumeWatchSync>([](auto& m) { m.mutable_start()->set_channel_id(7); })},
        {"same oneof alternative merges", MessageType::PlumeWatchSync, "5A 02 08 01 5A 02 20 03",
         make<PlumeWatchSync>([](auto& m) {
             // A second occurrence of the active alternative merges into it, so state from 08 01
             // survives when 20 03 adds host_session. The row before shows that a different
             // alternative discards the earlier one.
             m.mutable_state()->set_state(1);
             m.mutable_state()->set_host_session(3);
         })},
        {"last emoji alternative wins", MessageType::PchatReaction, "1A 03 0A 01 61 22 03 0A 01 62",
         make<PchatReaction>([](auto& m) { m.mutable_server()->set_shortcode("b"); })},
        {"emoji replaced and back", MessageType::PchatReactionDeliver, "5A 00 52 03 0A 01 61",
         make<PchatReactionDeliver>([](auto& m) { m.mutable_unicode()->set_grapheme("a"); })},
        {"required field absent keeps its default", MessageType::UserRemove, "10 04",
         make<UserRemove>([](auto& m) { m.set_session(0); m.set_actor(4); })},
        {"required field of a list element", MessageType::BanList, "0A 00",
         make<BanList>([](auto& m) {
             // The payload 0A 00 holds one empty element. Calling the setters with default values
             // marks address and mask as present, which is how an absent required field is
             // expected to come out of the decoder.
             auto* ban = m.add_bans();
             ban->set_address("");
             ban->set_mask(0);
         })},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result<ControlMessage> decoded = ControlMessage::decode(type_id(c.type), hex(c.payload));
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        std::visit(
            [&](const auto& record) {
                // The variant also has an alternative that is not a protobuf message. The
                // compile-time test keeps this body from being instantiated for it, and decay
                // strips the const reference that would otherwise make the base-class check false.
                if constexpr (std::is_base_of_v<pb::Message, std::decay_t<decltype(record)>>) {
                    EXPECT_TRUE(same_record(record, *c.expected))
                        << record.DebugString() << " vs " << c.expected->DebugString();
                }
            },
            decoded->variant());
    }
}

// Sets every field of `record` (and of the records nested in it) to a value
// that differs from the default; the oneofs take their alternative number
// `variant` (modulo their size).
void fill_every_field(pb::Message& record, int variant, int depth = 0) {
    const pb::Descriptor& descriptor = *record.GetDescriptor();
    const pb::Reflection& reflection = *record.GetReflection();
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const pb::FieldDescriptor& field = *descriptor.field(i);
        // real_containing_oneof() leaves out the synthetic oneofs that protobuf creates for proto3
        // optional fields, so those are filled like plain fields. For a real oneof only one member
        // is set, since setting another would clear it: variant 6 with four alternatives picks
        // index 2.
        if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
            if (oneof->field(variant % oneof->field_count()) != &field) continue;
        }
        // The field number goes into most of the values, so two fields that got swapped would not
        // compare equal.
        const int n = field.number();
        // Two elements are enough to show that order is kept and that a list is not cut to its
        // last value.
        const int count = field.is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            const bool add = field.is_repeated();
            switch (field.cpp_type()) {
                case pb::FieldDescriptor::CPPTYPE_INT32: {
                    // Negative values exercise the sign-extended ten-byte form; a list with field
                    // number 3 gets -3 and -4.
                    const std::int32_t v = -n - k;
                    add ? reflection.AddInt32(&record, &field, v) : reflection.SetInt32(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_UINT32: {
                    // Field 3 gets 0xfffffff3, whose top bit is set and which needs a five-byte
                    // varint.
                    const std::uint32_t v = 0xfffffff0u + n + k;
                    add ? reflection.AddUInt32(&record, &field, v) : reflection.SetUInt32(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_UINT64: {
                    // With bit 63 set the value needs all ten varint bytes, and any narrowing to
                    // 32 bits would show.
                    const std::uint64_t v = (std::uint64_t{1} << 63) + n + k;
                    add ? reflection.AddUInt64(&record, &field, v) : reflection.SetUInt64(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_BOOL:
                    // A list gets true then false, so its elements differ; a single field gets
                    // true because false is the usual default.
                    add ? reflection.AddBool(&record, &field, k == 0) : reflection.SetBool(&record, &field, true);
                    break;
                case pb::FieldDescriptor::CPPTYPE_FLOAT: {
                    // The half is exact in binary, so the comparison after the round trip needs no
                    // tolerance.
                    const float v = static_cast<float>(n) + 0.5f + static_cast<float>(k);
                    add ? reflection.AddFloat(&record, &field, v) : reflection.SetFloat(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
                    // Negative, and with a quarter that binary represents exactly: field 2 gets
                    // -2.25.
                    const double v = -static_cast<double>(n) - 0.25 - k;
                    add ? reflection.AddDouble(&record, &field, v) : reflection.SetDouble(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_STRING: {
                    // Text and bytes share one C++ type, so the declared type has to tell them
                    // apart. Bytes get octets that are not valid UTF-8; the explicit length 3 is
                    // needed because the string would otherwise end at the leading NUL. Text
                    // starts with a three-byte character and ends with the element index.
                    std::string v = field.type() == pb::FieldDescriptor::TYPE_BYTES
                                         ? std::string("\x00\xff\x80", 3) + field.name()
                                         : "\xe2\x82\xac " + field.name() + std::to_string(k);
                    add ? reflection.AddString(&record, &field, v) : reflection.SetString(&record, &field, v);
                    break;
                }
                case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
                    // Either call makes the nested record present, even if nothing inside it is
                    // filled.
                    pb::Message* nested =
                        add ? reflection.AddMessage(&record, &field) : reflection.MutableMessage(&record, &field);
                    // The depth limit ends the recursion for record types that contain themselves;
                    // anything deeper stays empty. Adding k gives the two elements of a list
                    // different oneof alternatives wherever there is more than one to choose from.
                    if (depth < 8) fill_every_field(*nested, variant + k, depth + 1);
                    break;
                }
                // A field of a type without a filler, such as an enum, fails the test here instead
                // of going untested. FAIL returns from the current call only.
                default: FAIL() << "no filler for " << field.full_name();
            }
        }
    }
}

// Takes the record types from kAllMessageTypes and their fields from the descriptors, so a field
// added to a record is covered without a change here.
TEST(ProtoCodec, EveryFieldOfEveryTypeRoundTrips) {
    for (MessageType type : kAllMessageTypes) {
        if (type == MessageType::UdpTunnel) continue;
        // An empty payload yields a message holding the right alternative, which serves only to
        // give the visitor its record type.
        Result<ControlMessage> empty = ControlMessage::decode(type_id(type), {});
        ASSERT_TRUE(empty.ok());
        std::visit(
            [type](const auto& prototype) {
                using Record = std::decay_t<decltype(prototype)>;
                if constexpr (std::is_base_of_v<pb::Message, Record>) {
                    // Seven variants reach every alternative of a top-level oneof that has up to
                    // seven; smaller ones wrap around and repeat.
                    for (int variant = 0; variant < 7; ++variant) {
                        SCOPED_TRACE(std::string(message_type_name(type)) + " variant " + std::to_string(variant));
                        Record record;
                        fill_every_field(record, variant);
                        // Every field is set, one alternative per oneof.
                        std::vector<const pb::FieldDescriptor*> set_fields;
                        // ListFields reports only fields that are present, so a field the filler
                        // missed lowers the count.
                        record.GetReflection()->ListFields(record, &set_fields);
                        const pb::Descriptor& descriptor = *record.GetDescriptor();
                        // Each oneof contributes one set field instead of all its members: ten
                        // fields, seven of them in one oneof, leave 10 - 6 = 4.
                        int expected_fields = descriptor.field_count();
                        for (int i = 0; i < descriptor.oneof_decl_count(); ++i) {
                            expected_fields -= descriptor.oneof_decl(i)->field_count() - 1;
                        }
                        EXPECT_EQ(static_cast<int>(set_fields.size()), expected_fields);
                        // Wraps a copy, because record is still needed as the reference for the
                        // comparisons below.
                        const ControlMessage message{Record(record)};
                        const Bytes bytes = message.encode()->payload;

                        Result<ControlMessage> decoded = ControlMessage::decode(type_id(type), bytes);
                        // A failure returns from the visiting lambda only, so the remaining record
                        // types are still tested.
                        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
                        EXPECT_TRUE(same_record(*decoded->template get_if<Record>(), record));
                        EXPECT_EQ(decoded->encode()->payload, bytes);

                        // Protocol Buffers' own parser reads the same record.
                        Record second_opinion;
                        // Catches a mistake that the encoder and the decoder share, which a round
                        // trip between them would hide. Parsing also fails if a required field is
                        // missing.
                        ASSERT_TRUE(second_opinion.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
                        EXPECT_TRUE(same_record(second_opinion, record));
                    }
                }
            },
            empty->variant());
    }
}

// Runs the codec on a record from the other schema and checks a oneof whose alternatives are
// scalars rather than messages.
TEST(ProtoCodec, VoiceDatagramRecordsUseTheSameDecoder) {
    mumble_udp::Audio audio;
    audio.set_context(3);
    audio.set_sender_session(9);
    audio.add_positional_data(1.0f);
    audio.set_is_terminator(true);
    const Bytes bytes = encode_message(audio);
    // The positional data is packed as 32 04 and one float. The terminator is field 16, the first
    // number that needs a two-byte key: 80 01 is 128 = 16 * 8.
    EXPECT_EQ(to_hex(bytes), "10 03 18 09 32 04 00 00 80 3F 80 01 01");
    Result<mumble_udp::Audio> decoded = decode_message<mumble_udp::Audio>(bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(same_record(*decoded, audio));

    // A scalar oneof: the same alternative is replaced, another one replaces it.
    Result<mumble_udp::Audio> same = decode_message<mumble_udp::Audio>(hex("08 01 08 05"));
    ASSERT_TRUE(same.ok());
    // Scalars have nothing to merge, so the later 5 replaces the 1 and the active alternative
    // stays the same.
    EXPECT_EQ(same->header_case(), mumble_udp::Audio::kTarget);
    EXPECT_EQ(same->target(), 5u);
    Result<mumble_udp::Audio> other = decode_message<mumble_udp::Audio>(hex("08 01 10 02"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->header_case(), mumble_udp::Audio::kContext);
    EXPECT_EQ(other->context(), 2u);

    // 0A is field 1, the target, with the length-delimited wire type. The error names the oneof,
    // header, and not the alternative, as for message alternatives.
    Result<mumble_udp::Audio> bad = decode_message<mumble_udp::Audio>(hex("0A 00"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(),
              "Protobuf decode error: invalid wire type: LengthDelimited (expected Varint) in Audio.header");
}

}  // namespace
}  // namespace mumble_protocol
