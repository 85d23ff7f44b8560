/*
 * Tests how Plume extension messages travel either as themselves or wrapped in a
 * PluginDataTransmission for servers that do not know them. select_codec picks the codec from the
 * server's extension version; NativeCodec then decides for each message whether to send, wrap or
 * drop it, while LegacyCodec wraps or drops. Encoding needs the ServerState because a carrier must
 * list its receivers, and decoding turns a carrier back into the message it holds. The codecs' log
 * events are part of what is checked, so a LogCapture is cleared before each step that reads it.
 */
#include "mumble_protocol/plume_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace mumble_protocol {
namespace {

using spdlog::level::debug;
using spdlog::level::warn;
using test::LogCapture;
using test::LogEvent;

// Packs the parts into 16-bit fields with the lowest 16 bits zero, so plain integer comparison
// orders versions correctly as long as minor and patch stay below 65536. Version 0.2.12 is 2 *
// 2^32 + 12 * 65536 = 8,590,721,024.
constexpr std::uint64_t version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
    return major << 48 | minor << 32 | patch << 16;
}

// Name under which LogCapture listens for the codec's events.
const char* const target = "mumble_protocol::plume_codec";

// The own session 3 sits in channel 5 with users 7 and 9; user 11 is in
// channel 6.
ServerState busy_server() {
    ServerState state;
    state.own_session = 3;
    // The own session is listed like any other user, because its entry tells the codec which
    // channel is the own one.
    for (auto [session, channel] : {std::pair{3u, 5u}, {7u, 5u}, {9u, 5u}, {11u, 6u}}) {
        state.users[session] = UserInfo{.session = session, .channel_id = channel};
    }
    return state;
}

ControlMessage typing(std::uint32_t channel) {
    messages::PlumeTypingIndicator record;
    record.set_channel_id(channel);
    return record;
}

// Sorted so that the comparison does not depend on the order in which the codec lists the
// sessions.
std::vector<std::uint32_t> sorted_receivers(const messages::PluginDataTransmission& carrier) {
    std::vector<std::uint32_t> receivers(carrier.receiver_sessions().begin(), carrier.receiver_sessions().end());
    std::sort(receivers.begin(), receivers.end());
    return receivers;
}

// rfind with position 0 can only match at the start, so this is a prefix test and any details
// after the prefix are ignored.
bool logged(const std::vector<LogEvent>& events, spdlog::level::level_enum level, const std::string& start) {
    return std::any_of(events.begin(), events.end(),
                       [&](const LogEvent& e) { return e.level == level && e.text.rfind(start, 0) == 0; });
}

TEST(ExtensionCodec, SelectedByExtensionVersion) {
    EXPECT_EQ(version(0, 2, 12), 8'590'721'024u);
    // An unknown version is treated like an old server. The switch to the native codec comes
    // exactly at 0.2.12.
    EXPECT_EQ(select_codec(std::nullopt)->debug(), "LegacyCodec");
    EXPECT_EQ(select_codec(version(0, 2, 11))->debug(), "LegacyCodec");
    EXPECT_EQ(select_codec(version(0, 2, 12))->debug(), "NativeCodec { server_version: 8590721024 }");
    EXPECT_EQ(to_string(FallbackMode::PluginData), "PluginData");
    EXPECT_EQ(to_string(FallbackMode::ServerOnly), "ServerOnly");
}

TEST(ExtensionCodec, NativeSendsWrapsOrDropsByRequirement) {
    // 0.2.16 exactly meets what PchatPin needs and falls short of 0.2.18 and 0.3.0, so one codec
    // shows all three outcomes.
    const NativeCodec codec(version(0, 2, 16));
    const ServerState state = busy_server();
    LogCapture log(target);

    struct Case {
        const char* what;
        ControlMessage message;
        std::optional<MessageType> sent;  // none: dropped
        // Whether a "sending natively" event is expected. It appears for a message whose version
        // requirement is met, not for one without a requirement.
        bool natively_logged;
    };
    std::vector<Case> cases;
    cases.push_back({"PchatPin needs 0.2.16", messages::PchatPin{}, MessageType::PchatPin, true});
    cases.push_back({"PlumeTypingIndicator needs 0.2.18: wrapped", typing(5), MessageType::PluginDataTransmission, false});
    cases.push_back({"PlumeDrawStroke needs 0.3.0: dropped", messages::PlumeDrawStroke{}, std::nullopt, false});
    cases.push_back({"PlumeLinkPreviewRequest has no requirement", messages::PlumeLinkPreviewRequest{},
                     MessageType::PlumeLinkPreviewRequest, false});
    // Must stay the last case: the log is cleared at the start of each round, and the check after
    // the loop sees only what this one left.
    cases.push_back({"a standard message is left alone", messages::Ping{}, MessageType::Ping, false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::optional<ControlMessage> sent = codec.encode(c.message, state);
        ASSERT_EQ(sent.has_value(), c.sent.has_value());
        if (sent) {
            EXPECT_EQ(sent->type(), *c.sent);
        }
        EXPECT_EQ(logged(log.events(), debug, "NativeCodec: sending natively"), c.natively_logged);
    }
    // The standard message produced no event at all.
    EXPECT_TRUE(log.events().empty());

    log.clear();
    (void)codec.encode(typing(5), state);
    EXPECT_TRUE(logged(log.events(), debug, "NativeCodec: server too old, falling back to PluginData"));
    log.clear();
    (void)codec.encode(messages::PlumeDrawStroke{}, state);
    // Both messages are too new for this server. The typing indicator has a fallback and is
    // wrapped; the draw stroke has none and is dropped.
    EXPECT_TRUE(logged(log.events(), debug, "NativeCodec: server too old, no fallback, dropping"));
}

TEST(ExtensionCodec, LegacyWrapsForTheRightReceivers) {
    const LegacyCodec codec;
    const ServerState state = busy_server();

    messages::WebRtcSignal to_twelve;
    // Session 12 is not among the known users, yet it is still expected as receiver: the target is
    // taken from the message without a lookup.
    to_twelve.set_target_session(12);
    messages::WebRtcSignal to_nobody_in_particular;
    // A target of zero counts as no target, and the signal then goes to the own channel.
    to_nobody_in_particular.set_target_session(0);
    messages::PchatSenderKeyDistribution for_channel_6;
    // Deliberately not the own channel 5, so the expected receiver 11 can only come from the
    // channel named in the message.
    for_channel_6.set_channel_id(6);
    messages::PlumeWatchSync watch;
    watch.set_session_id("w1");

    struct Case {
        const char* what;
        ControlMessage message;
        std::vector<std::uint32_t> receivers;
        // The number that follows "plume-native:" in the carrier's data_id; the receiving side
        // uses it to choose the type to parse.
        std::uint16_t type_id;
    };
    // The own session 3 sits in channel 5 as well but is in none of the receiver lists.
    const std::vector<Case> cases = {
        {"typing goes to the own channel", typing(5), {7, 9}, 131},
        {"watch sync goes to the own channel", watch, {7, 9}, 134},
        {"a signal goes to its target alone", to_twelve, {12}, 120},
        {"a signal without a target goes to the own channel", to_nobody_in_particular, {7, 9}, 120},
        {"a sender key goes to its channel", for_channel_6, {11}, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ControlMessage> sent = codec.encode(c.message, state);
        ASSERT_TRUE(sent.has_value());
        const auto* carrier = sent->get_if<messages::PluginDataTransmission>();
        ASSERT_NE(carrier, nullptr);
        EXPECT_EQ(sorted_receivers(*carrier), c.receivers);
        EXPECT_EQ(carrier->data_id(), "plume-native:" + std::to_string(c.type_id));
        // The sender is left open for the server to fill in when it relays the message.
        EXPECT_FALSE(carrier->has_sender_session());
        // The carrier holds the message's ordinary encoded payload with no extra framing.
        const std::vector<std::uint8_t> payload = c.message.encode().value().payload;
        EXPECT_EQ(carrier->data(), std::string(payload.begin(), payload.end()));
    }
    EXPECT_EQ(codec.encode(messages::Ping{}, state)->type(), MessageType::Ping);
}

TEST(ExtensionCodec, LegacyDropsWhatNoClientCanTake) {
    const LegacyCodec codec;
    LogCapture log(target);
    ServerState alone = busy_server();
    // With 7 and 9 gone, the own session is alone in channel 5, and user 11 in another channel
    // does not count.
    alone.users.erase(7);
    alone.users.erase(9);
    const std::string warning = "cannot relay Plume message on legacy server: no receiver sessions could be determined";

    EXPECT_FALSE(codec.encode(typing(5), alone).has_value());
    // Dropped even though channel 5 has listeners: with nothing in the message to pick receivers
    // by, the codec gives it up instead of sending to the whole channel.
    EXPECT_FALSE(codec.encode(messages::PchatMessage{}, busy_server()).has_value());
    const std::vector<LogEvent> events = log.events();
    ASSERT_EQ(events.size(), 2u);
    for (const LogEvent& event : events) {
        EXPECT_EQ(event.level, warn);
        EXPECT_EQ(event.text, warning);
    }
}

TEST(ExtensionCodec, ReceiversFallBackToTheRootChannel) {
    ServerState state = busy_server();
    // Users in channel 0 make the fallback visible. As long as the own channel is known, they must
    // not show up in the result.
    state.users[20] = UserInfo{.session = 20, .channel_id = 0};
    state.users[21] = UserInfo{.session = 21, .channel_id = 0};
    const auto sorted = [](std::vector<std::uint32_t> sessions) {
        std::sort(sessions.begin(), sessions.end());
        return sessions;
    };
    EXPECT_EQ(sorted(own_channel_receivers(state)), (std::vector<std::uint32_t>{7, 9}));

    ServerState not_listed = state;
    // The own session number is still set but has no user entry, so the own channel cannot be
    // looked up and the root channel is used.
    not_listed.users.erase(3);
    EXPECT_EQ(sorted(own_channel_receivers(not_listed)), (std::vector<std::uint32_t>{20, 21}));

    ServerState unknown_self = state;
    // Without an own session the result is the same fallback.
    unknown_self.own_session.reset();
    EXPECT_EQ(sorted(own_channel_receivers(unknown_self)), (std::vector<std::uint32_t>{20, 21}));

    EXPECT_TRUE(own_channel_receivers(ServerState{}).empty());
    EXPECT_EQ(sorted(channel_receivers(state, 5)), (std::vector<std::uint32_t>{7, 9}));
    // An explicitly named channel has no fallback: an unknown one simply has no receivers.
    EXPECT_TRUE(channel_receivers(state, 42).empty());
}

// An absent data or sender leaves the field unset, which is different from setting an empty string
// or zero; some cases below depend on that.
messages::PluginDataTransmission carrier(const std::string& data_id, std::optional<std::string> data,
                                         std::optional<std::uint32_t> sender) {
    messages::PluginDataTransmission record;
    record.set_data_id(data_id);
    if (data) record.set_data(*data);
    if (sender) record.set_sender_session(*sender);
    return record;
}

template <typename Record>
std::string payload_of(const Record& record) {
    return record.SerializeAsString();
}

TEST(ExtensionCodec, UnwrapsOnlyExtensionMessages) {
    const std::string typing_payload = payload_of(messages::PlumeTypingIndicator{});
    messages::PlumeTypingIndicator with_actor;
    with_actor.set_actor(4);
    // The two standard records are filled with parseable content, so leaving them wrapped must be
    // decided by the type number and not by a failed parse.
    messages::Version version_record;
    version_record.set_release("forged");
    messages::CryptSetup crypt_record;
    crypt_record.set_key(std::string(16, 'k'));

    struct Case {
        const char* what;
        messages::PluginDataTransmission input;
        std::optional<MessageType> unwrapped;  // none: stays a carrier
        std::optional<std::uint32_t> actor;
        std::string warning;  // empty: no event at all
    };
    // The cases follow the steps of unwrapping: the prefix, then a number that fits 16 bits, then
    // an id in the extension range, then data, then decoding. 70000 exceeds 65535 and counts as
    // invalid; 99 is a valid number but still below the range; 141 is in range but known to
    // nobody. A data_id without the prefix is not the codec's business and causes no warning.
    const std::vector<Case> cases = {
        {"typing gets the sender as actor", carrier("plume-native:131", typing_payload, 9),
         MessageType::PlumeTypingIndicator, 9, ""},
        {"a plus sign before the id", carrier("plume-native:+131", typing_payload, 9),
         MessageType::PlumeTypingIndicator, 9, ""},
        {"an actor of its own is kept", carrier("plume-native:131", payload_of(with_actor), 9),
         MessageType::PlumeTypingIndicator, 4, ""},
        {"no sender leaves the actor absent", carrier("plume-native:134", payload_of(messages::PlumeWatchSync{}), std::nullopt),
         MessageType::PlumeWatchSync, std::nullopt, ""},
        {"nothing after the prefix", carrier("plume-native:", typing_payload, 9), std::nullopt, std::nullopt,
         "invalid Plume type ID in PluginData data_id: plume-native:"},
        {"not a number", carrier("plume-native:131x", typing_payload, 9), std::nullopt, std::nullopt,
         "invalid Plume type ID in PluginData data_id: plume-native:131x"},
        {"above 16 bits", carrier("plume-native:70000", typing_payload, 9), std::nullopt, std::nullopt,
         "invalid Plume type ID in PluginData data_id: plume-native:70000"},
        {"a Version from another client", carrier("plume-native:0", payload_of(version_record), 9), std::nullopt,
         std::nullopt, "Plume PluginData wrapper names standard message type 0, left wrapped"},
        {"a CryptSetup from another client", carrier("plume-native:15", payload_of(crypt_record), 9),
         std::nullopt, std::nullopt, "Plume PluginData wrapper names standard message type 15, left wrapped"},
        {"voice from another client", carrier("plume-native:1", "\x80\x00\xA0\x00", 9), std::nullopt,
         std::nullopt, "Plume PluginData wrapper names standard message type 1, left wrapped"},
        {"below the extension range", carrier("plume-native:99", "", 9), std::nullopt, std::nullopt,
         "Plume PluginData wrapper names standard message type 99, left wrapped"},
        {"an unknown extension id", carrier("plume-native:141", "", 9), std::nullopt, std::nullopt,
         "failed to decode wrapped Plume message (type 141): Unknown message type: 141"},
        {"no data", carrier("plume-native:131", std::nullopt, 9), std::nullopt, std::nullopt,
         "Plume PluginData wrapper has no data payload"},
        {"another kind of plug-in data", carrier("other", typing_payload, 9), std::nullopt, std::nullopt, ""},
    };
    const LegacyCodec codec;
    LogCapture log(target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const ControlMessage out = codec.decode(c.input);
        if (c.unwrapped) {
            ASSERT_EQ(out.type(), *c.unwrapped);
            std::optional<std::uint32_t> actor;
            // has_actor keeps a missing actor apart from an actor of 0, so the case without a
            // sender can expect none.
            if (const auto* t = out.get_if<messages::PlumeTypingIndicator>(); t && t->has_actor()) actor = t->actor();
            if (const auto* w = out.get_if<messages::PlumeWatchSync>(); w && w->has_actor()) actor = w->actor();
            EXPECT_EQ(actor, c.actor);
        } else {
            ASSERT_EQ(out.type(), MessageType::PluginDataTransmission);
            // A carrier that is not unwrapped must come out byte for byte as it went in.
            EXPECT_EQ(out.get_if<messages::PluginDataTransmission>()->SerializeAsString(), c.input.SerializeAsString());
        }
        const std::vector<LogEvent> events = log.events();
        if (c.warning.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].level, warn);
            EXPECT_EQ(events[0].text, c.warning);
        }
    }

    log.clear();
    // The single byte 0x08 opens a varint field and ends before its value, so protobuf cannot
    // parse it. The carrier is then passed on still wrapped.
    const ControlMessage broken = codec.decode(carrier("plume-native:131", "\x08", 9));
    EXPECT_EQ(broken.type(), MessageType::PluginDataTransmission);
    ASSERT_EQ(log.events().size(), 1u);
    // Only the start of the message is compared; what follows it is the decoder's own detail.
    EXPECT_EQ(log.events()[0].text.rfind("failed to decode wrapped Plume message (type 131): Protobuf decode error: ", 0),
              0u);
}

TEST(ExtensionCodec, WrappedMessageComesBackWhole) {
    const ServerState state = busy_server();
    messages::PlumeTypingIndicator original;
    original.set_channel_id(5);
    // Wrapped by the legacy codec and unwrapped by the native one further down, so the two must
    // agree on the carrier format.
    std::optional<ControlMessage> sent = LegacyCodec().encode(original, state);
    ASSERT_TRUE(sent.has_value());
    // The server fills in the sender before relaying.
    messages::PluginDataTransmission relayed = *sent->get_if<messages::PluginDataTransmission>();
    relayed.set_sender_session(3);
    const ControlMessage received = NativeCodec(version(0, 2, 12)).decode(relayed);
    const auto* typing = received.get_if<messages::PlumeTypingIndicator>();
    ASSERT_NE(typing, nullptr);
    EXPECT_EQ(typing->channel_id(), 5u);
    // The original message had no actor. Session 3 comes from the sender field filled in above.
    EXPECT_EQ(typing->actor(), 3u);
}

}  // namespace
}  // namespace mumble_protocol
