#include "mumble_protocol/control_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mumble_protocol/frame.hpp"
#include "test_support.hpp"

namespace mumble_protocol {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

struct TypeRow {
    std::uint16_t id;
    std::string name;
    std::string default_bytes;  // encoding of a record with nothing set
};

// Every control message type in variant order, with the bytes of its default
// record: only required fields are written.
const std::vector<TypeRow> kTypeRows = {
        {0, "Version", ""},
        {2, "Authenticate", ""},
        {3, "Ping", ""},
        {4, "Reject", ""},
        {5, "ServerSync", ""},
        {6, "ChannelRemove", "08 00"},
        {7, "ChannelState", ""},
        {8, "UserRemove", "08 00"},
        {9, "UserState", ""},
        {10, "BanList", ""},
        {11, "TextMessage", "2A 00"},
        {12, "PermissionDenied", ""},
        {13, "Acl", "08 00"},
        {14, "QueryUsers", ""},
        {15, "CryptSetup", ""},
        {16, "ContextActionModify", "0A 00"},
        {17, "ContextAction", "1A 00"},
        {18, "UserList", ""},
        {19, "VoiceTarget", ""},
        {20, "PermissionQuery", ""},
        {21, "CodecVersion", "08 00 10 00 18 01"},
        {22, "UserStats", ""},
        {23, "RequestBlob", ""},
        {24, "ServerConfig", ""},
        {25, "SuggestConfig", ""},
        {26, "PluginDataTransmission", ""},
        {100, "PchatMessage", ""},
        {101, "PchatFetch", ""},
        {102, "PchatFetchResponse", ""},
        {103, "PchatMessageDeliver", ""},
        {104, "PchatKeyAnnounce", ""},
        {105, "PchatKeyExchange", ""},
        {106, "PchatKeyRequest", ""},
        {107, "PchatAck", ""},
        {108, "PchatEpochCountersig", ""},
        {109, "PchatKeyHolderReport", ""},
        {110, "PchatKeyHoldersQuery", ""},
        {111, "PchatKeyHoldersList", ""},
        {112, "PchatKeyChallenge", ""},
        {113, "PchatKeyChallengeResponse", ""},
        {114, "PchatKeyChallengeResult", ""},
        {115, "PchatDeleteMessages", ""},
        {116, "PchatOfflineQueueDrain", ""},
        {117, "PchatReaction", ""},
        {118, "PchatReactionDeliver", ""},
        {119, "PchatReactionFetchResponse", ""},
        {120, "WebRtcSignal", ""},
        {121, "PchatSenderKeyDistribution", ""},
        {122, "PlumePushRegister", ""},
        {123, "PlumePushUpdate", ""},
        {124, "PlumeCustomReactionsConfig", ""},
        {125, "PlumeSubscribePush", ""},
        {126, "PlumeReadReceipt", ""},
        {127, "PlumeReadReceiptDeliver", ""},
        {128, "PchatPin", ""},
        {129, "PchatPinDeliver", ""},
        {130, "PchatPinFetchResponse", ""},
        {131, "PlumeTypingIndicator", ""},
        {132, "PlumeLinkPreviewRequest", ""},
        {133, "PlumeLinkPreviewResponse", ""},
        {134, "PlumeWatchSync", ""},
        {135, "PlumeDrawStroke", ""},
        {136, "PlumeOnboardingConfig", ""},
        {137, "PlumeOnboardingConfigUpdate", ""},
        {138, "PlumeOnboardingResponse", ""},
        {139, "PlumeOnboardingRequest", ""},
        {140, "PlumeOnboardingResponseDeliver", ""},
        {144, "PlumePoll", ""},
        {145, "PlumePollVote", ""},
        {146, "PlumePluginAdminRequest", ""},
        {147, "PlumePluginAdminList", ""},
        {148, "PlumePluginAdminSetEnabled", "0A 00 10 00"},
        {149, "PlumePluginAdminInstall", "0A 00 1A 00"},
        {150, "PlumePluginAdminUninstall", "0A 00"},
        {151, "PlumePluginAdminAck", "10 00"},
        {152, "PlumeServerSettings", ""},
        {153, "PlumeServerSettingsUpdate", ""},
        {200, "PluginMessage", ""},
        {201, "PluginRegistry", ""},
        {1, "UdpTunnel", ""},
};

TEST(ControlMessage, EveryTypeIdNameDefaultBytesAndEmptyPayload) {
    ASSERT_EQ(kTypeRows.size(), 80u);
    ASSERT_EQ(kAllMessageTypes.size(), 80u);
    for (std::size_t i = 0; i < kTypeRows.size(); ++i) {
        const TypeRow& row = kTypeRows[i];
        SCOPED_TRACE(row.name);
        const MessageType type = kAllMessageTypes[i];
        EXPECT_EQ(static_cast<std::size_t>(type), i);
        EXPECT_EQ(type_id(type), row.id);
        EXPECT_EQ(message_type_name(type), row.name);
        Result<MessageType> from_id = message_type_from_id(row.id);
        ASSERT_TRUE(from_id.ok());
        EXPECT_EQ(*from_id, type);

        // An empty payload decodes to the default record, whose encoding holds
        // only the required fields.
        Result<ControlMessage> decoded = ControlMessage::decode(row.id, {});
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        EXPECT_EQ(decoded->type(), type);
        Result<EncodedMessage> encoded = decoded->encode();
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(encoded->type_id, row.id);
        EXPECT_EQ(to_hex(encoded->payload), row.default_bytes);

        // The frame is the header and that same payload.
        Result<Bytes> frame = encode_frame(*decoded);
        ASSERT_TRUE(frame.ok());
        Bytes expected_frame = {static_cast<std::uint8_t>(row.id >> 8), static_cast<std::uint8_t>(row.id), 0, 0, 0,
                                static_cast<std::uint8_t>(encoded->payload.size())};
        expected_frame.insert(expected_frame.end(), encoded->payload.begin(), encoded->payload.end());
        EXPECT_EQ(*frame, expected_frame);
    }
}

TEST(ControlMessage, DefaultRecordsMatchEmptyPayloads) {
    // A record built with nothing set encodes like the decoded empty payload:
    // required fields are filled with their defaults when written.
    const ControlMessage codec_version{messages::CodecVersion{}};
    EXPECT_EQ(to_hex(codec_version.encode()->payload), "08 00 10 00 18 01");
    Result<ControlMessage> decoded = ControlMessage::decode(21, {});
    ASSERT_TRUE(decoded.ok());
    const auto* record = decoded->get_if<messages::CodecVersion>();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->prefer_alpha());
    EXPECT_EQ(record->alpha(), 0);
    EXPECT_FALSE(record->has_opus());

    Result<ControlMessage> user_remove = ControlMessage::decode(8, {});
    ASSERT_TRUE(user_remove.ok());
    const auto& removed = *user_remove->get_if<messages::UserRemove>();
    EXPECT_EQ(removed.session(), 0u);
    EXPECT_FALSE(removed.has_actor() || removed.has_reason() || removed.has_ban() || removed.has_ban_certificate() ||
                 removed.has_ban_ip());

    Result<ControlMessage> tunnel = ControlMessage::decode(1, {});
    ASSERT_TRUE(tunnel.ok());
    EXPECT_TRUE(tunnel->get_if<messages::UdpTunnel>()->packet.empty());
}

TEST(ControlMessage, SweepOfAllTypeIds) {
    int known = 0;
    for (std::uint32_t id = 0; id <= 0xffff; ++id) {
        const auto type_id16 = static_cast<std::uint16_t>(id);
        Result<MessageType> type = message_type_from_id(type_id16);
        Result<ControlMessage> decoded = ControlMessage::decode(type_id16, {});
        if (type.ok()) {
            ++known;
            EXPECT_EQ(type_id(*type), id);
            EXPECT_TRUE(decoded.ok()) << id;
            continue;
        }
        ASSERT_TRUE(type.error().is<ProtocolError::UnknownMessageType>());
        EXPECT_EQ(type.error().get_if<ProtocolError::UnknownMessageType>()->type_id, id);
        EXPECT_EQ(type.error().display(), "Unknown message type: " + std::to_string(id));
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().display(), "Unknown message type: " + std::to_string(id));
    }
    EXPECT_EQ(known, 80);
}

TEST(ControlMessage, UdpTunnelCarriesItsBytesUnchanged) {
    const Bytes packet = hex("80 00 05 ff 00 7f");
    Result<ControlMessage> decoded = ControlMessage::decode(1, packet);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->get_if<messages::UdpTunnel>()->packet, packet);
    EXPECT_EQ(decoded->encode()->payload, packet);
}

TEST(ControlMessage, FieldlessExtensionTypesSkipEveryWellFormedField) {
    // Field 1 varint, field 2 bytes, field 3 fixed32, field 4 fixed64, a group.
    const Bytes fields = hex("08 01 12 02 ff ff 1d 00 00 00 00 21 00 00 00 00 00 00 00 00 2b 08 01 2c");
    for (std::uint16_t id : {139, 146}) {
        SCOPED_TRACE(id);
        Result<ControlMessage> decoded = ControlMessage::decode(id, fields);
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        EXPECT_TRUE(decoded->encode()->payload.empty());
        Result<ControlMessage> bad = ControlMessage::decode(id, hex("00 01"));
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().display(), "Protobuf decode error: invalid tag value: 0");
    }
}

}  // namespace
}  // namespace mumble_protocol
