// The client's pieces that need no server: channels and the work queue's
// priority, the server state, commands, TLS set-up from PEM text.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "mumble_protocol/client.hpp"
#include "mumble_protocol/transport/tcp.hpp"
#include "support/test_certs.hpp"

namespace mumble_protocol::test {
namespace {

TEST(ChannelTest, ClosesWhenTheLastSenderIsGoneAndKeepsWhatWasSent) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    auto [first, receiver] = make_channel<int>(io.get_executor(), 2, bell);
    Sender<int> second = first;
    int value = 1;
    EXPECT_EQ(first.try_send(value), TrySend::sent);
    value = 2;
    EXPECT_EQ(second.try_send(value), TrySend::sent);
    value = 3;
    EXPECT_EQ(second.try_send(value), TrySend::full);
    EXPECT_EQ(value, 3) << "a refused value stays with the caller";
    first.reset();
    second.reset();
    std::optional<int> out;
    EXPECT_EQ(receiver.try_receive(out), Receiver<int>::Poll::item);
    EXPECT_EQ(*out, 1);
    out.reset();
    EXPECT_EQ(receiver.try_receive(out), Receiver<int>::Poll::item);
    EXPECT_EQ(*out, 2);
    EXPECT_EQ(receiver.try_receive(out), Receiver<int>::Poll::closed);
}

TEST(ChannelTest, SendersSeeTheChannelClosedOnceTheReceiverIsGone) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    auto [sender, receiver] = make_channel<int>(io.get_executor(), 2, bell);
    receiver.close();
    int value = 5;
    EXPECT_EQ(sender.try_send(value), TrySend::closed);
}

// The slow-item warning comes only past 50 whole milliseconds and shows the
// duration with its fraction.
TEST(SlowItemTest, WarnsPastFiftyWholeMillisecondsAndShowsTheFraction) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t nanos;
        bool slow;
        const char* text;
    };
    const Case cases[] = {
        {50'300'000, false, "50.3ms"},    {50'900'000, false, "50.9ms"}, {50'999'999, false, "50.999999ms"},
        {51'000'000, true, "51ms"},       {51'200'000, true, "51.2ms"},  {51'020'000, true, "51.02ms"},
        {1'500'000'000, true, "1.5s"},    {2'000'000'000, true, "2s"},   {980'500, false, "980.5\u00b5s"},
        {12, false, "12ns"},              {0, false, "0ns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nanos);
        EXPECT_EQ(is_slow_item(nanoseconds(c.nanos)), c.slow);
        EXPECT_EQ(duration_debug_text(nanoseconds(c.nanos)), c.text);
    }
}

TEST(WorkQueueTest, ServesUdpBeforeControlBeforeCommands) {
    asio::io_context io;
    auto [senders, queue] = WorkQueue::create(io.get_executor(), std::make_shared<Doorbell>(io.get_executor()));
    BoxedCommand command = std::make_unique<commands::Disconnect>();
    ControlMessage control{messages::Ping{}};
    UdpMessage udp{UdpPing{}};
    ASSERT_EQ(senders.commands.try_send(command), TrySend::sent);
    ASSERT_EQ(senders.tcp.try_send(control), TrySend::sent);
    ASSERT_EQ(senders.udp.try_send(udp), TrySend::sent);
    std::vector<std::size_t> order;
    for (int i = 0; i < 3; ++i) {
        std::optional<WorkItem> item = queue.try_next();
        ASSERT_TRUE(item);
        order.push_back(item->index());
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_FALSE(queue.try_next()) << "nothing waits and the senders are alive";
    senders = WorkQueueSenders{};
    std::optional<WorkItem> last = queue.try_next();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<ShutdownItem>(*last));
}

TEST(CommandTest, AuthenticateCarriesNameTokensAndOpusAndHidesThePassword) {
    commands::Authenticate authenticate("VC-ann", "secret-token", {"a", "b"});
    const CommandOutput output = authenticate.execute(ServerState{});
    ASSERT_EQ(output.messages.size(), 1u);
    const auto* message = output.messages[0].get_if<messages::Authenticate>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->username(), "VC-ann");
    EXPECT_EQ(message->password(), "secret-token");
    EXPECT_EQ(message->tokens_size(), 2);
    EXPECT_TRUE(message->opus());
    EXPECT_FALSE(message->has_client_type());
    EXPECT_EQ(message->celt_versions_size(), 0);
    EXPECT_FALSE(output.disconnect);
    EXPECT_EQ(authenticate.debug().find("secret"), std::string::npos);
    EXPECT_NE(authenticate.debug().find("VC-ann"), std::string::npos);

    const CommandOutput leaving = commands::Disconnect{}.execute(ServerState{});
    EXPECT_TRUE(leaving.messages.empty());
    EXPECT_TRUE(leaving.disconnect);
}

TEST(ClientVersionTest, FirstMessageAnnouncesBothVersionFormsAndTheExtensions) {
    const messages::Version version = client_version_message(ClientVersion{});
    EXPECT_EQ(version.version_v1(), 0x10600u);
    EXPECT_EQ(version.version_v2(), std::uint64_t{1} << 48 | std::uint64_t{6} << 32);
    EXPECT_EQ(version.plume_version(), std::uint64_t{3} << 32);
    EXPECT_EQ(version.release(), "PlumeMumble 0.3.0");
    EXPECT_EQ(version.os(), "windows");
    EXPECT_FALSE(version.has_os_version());
    EXPECT_EQ(format_version(std::uint64_t{3} << 32), "0.3.0");
    EXPECT_EQ(format_version(version.version_v2()), "1.6.0");
}

TEST(ServerStateTest, VersionsWidenAndExtensionVersionClears) {
    ServerState state;
    messages::Version old_server;
    old_server.set_version_v1(0x010400);
    old_server.set_plume_version(std::uint64_t{2} << 32);
    state.apply_version(old_server);
    EXPECT_EQ(state.server_version, std::uint64_t{1} << 48 | std::uint64_t{4} << 32);
    EXPECT_FALSE(use_protobuf_form(state.server_version));
    EXPECT_TRUE(state.extension_version.has_value());
    state.apply_version(messages::Version{});
    EXPECT_FALSE(state.extension_version.has_value());
    EXPECT_FALSE(state.server_version.has_value());
}

TEST(ServerStateTest, PingRoundTripsKeepRunningMeanAndVariance) {
    ServerState state;
    state.record_ping(10.0f);
    state.record_ping(20.0f);
    const PingStats stats = state.ping_stats->read();
    EXPECT_FLOAT_EQ(stats.tcp_ping_avg, 15.0f);
    EXPECT_FLOAT_EQ(stats.tcp_ping_var, 25.0f);
    EXPECT_EQ(stats.tcp_packets, 2u);
    EXPECT_EQ(stats.samples, 2u);
    EXPECT_EQ(stats.udp_packets, 0u);
}

TEST(ServerStateTest, UsersChannelsAndPermissionsFollowTheMessages) {
    ServerState state;
    messages::ServerSync early;
    early.set_session(3);
    early.set_permissions(0x1234);
    state.apply_server_sync(early);
    EXPECT_EQ(state.own_session, 3u);
    EXPECT_TRUE(state.channels.empty()) << "permissions before any channel create none";

    messages::UserState user;
    user.set_session(7);
    user.set_name("VC-bo");
    user.set_channel_id(5);
    state.update_user(user);
    messages::UserState muted;
    muted.set_session(7);
    muted.set_self_mute(true);
    state.update_user(muted);
    EXPECT_EQ(state.users.at(7).name, "VC-bo");
    EXPECT_EQ(state.users.at(7).channel_id, 5u);
    EXPECT_TRUE(state.users.at(7).self_mute);
    state.update_user(messages::UserState{});  // no session: nothing
    EXPECT_EQ(state.users.size(), 1u);

    messages::ChannelState root;
    root.set_channel_id(0);
    root.set_pchat_protocol(4);
    state.update_channel(root);
    messages::ChannelState lobby;
    lobby.set_channel_id(5);
    state.update_channel(lobby);
    EXPECT_EQ(state.channels.at(0).pchat_kind, 2);
    EXPECT_TRUE(state.channels.at(5).can_enter);
    state.apply_server_sync(early);
    EXPECT_EQ(state.channels.at(0).permissions, 0x1234u);

    messages::PermissionQuery flush;
    flush.set_flush(true);
    state.apply_permission_query(flush);
    EXPECT_FALSE(state.channels.at(0).permissions.has_value());
    messages::PermissionQuery unknown;
    unknown.set_channel_id(99);
    unknown.set_permissions(1);
    state.apply_permission_query(unknown);
    EXPECT_EQ(state.channels.count(99), 0u);

    state.remove_user(7);
    state.remove_user(8);
    state.remove_channel(5);
    EXPECT_TRUE(state.users.empty());
    EXPECT_EQ(state.channels.size(), 1u);
}

TEST(TlsConfigTest, ClientCertificateFromPemText) {
    const PemPair identity = make_self_signed("client.test");
    const PemPair other = make_self_signed("other.test");
    struct Case {
        const char* name;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::string error_prefix;  // empty: succeeds
    };
    const std::vector<Case> cases = {
        {"no PEM", std::nullopt, std::nullopt, ""},
        {"only the certificate", identity.cert_pem, std::nullopt, ""},
        {"matching pair", identity.cert_pem, identity.key_pem, ""},
        {"key text holds only a certificate", identity.cert_pem, identity.cert_pem, "no private key found in PEM data"},
        {"key of another certificate", identity.cert_pem, other.key_pem, "failed to set client auth cert: "},
        {"broken key section", identity.cert_pem,
         "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "failed to parse client key PEM: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpConfig config;
        config.client_cert_pem = c.cert;
        config.client_key_pem = c.key;
        auto built = build_tls_config(config);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().display());
        } else {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error().display().rfind(c.error_prefix, 0), 0u) << built.error().display();
        }
    }
}

TEST(TlsConfigTest, PemChainKeepsCertificatesInOrderAndSkipsTheRest) {
    const PemPair first = make_self_signed("one.test");
    const PemPair second = make_self_signed("two.test");
    const std::string text = first.cert_pem + first.key_pem + "-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n" +
                             second.cert_pem;
    const auto chain = read_pem_chain(text);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], first.cert_der);
    EXPECT_EQ(chain[1], second.cert_der);
    EXPECT_TRUE(read_pem_chain("no pem here").empty());
}

// Frames recorded from Debian's voice server (1.3.4), from the handshake to
// its synchronisation.
TEST(RecordedSessionTest, EveryFrameOfARealServerDecodes) {
    std::ifstream file(MUMBLE_PROTOCOL_FIXTURE_DIR "/murmur-1.3.4-session.bin", std::ios::binary);
    ASSERT_TRUE(file) << "fixture missing";
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ByteQueue buffer;
    buffer.append(bytes);
    std::vector<ControlMessage> frames;
    for (;;) {
        Result<std::optional<ControlMessage>> frame = decode_frame(buffer);
        ASSERT_TRUE(frame.ok()) << frame.error().display();
        if (!frame->has_value()) break;
        frames.push_back(std::move(**frame));
    }
    EXPECT_TRUE(buffer.empty());
    ASSERT_FALSE(frames.empty());
    const auto* version = frames.front().get_if<messages::Version>();
    ASSERT_NE(version, nullptr) << "the server speaks first with its Version";
    ServerState state;
    state.apply_version(*version);
    EXPECT_EQ(state.server_version, std::uint64_t{1} << 48 | std::uint64_t{3} << 32 | std::uint64_t{4} << 16);
    EXPECT_FALSE(use_protobuf_form(state.server_version));
    const auto* crypt = [&]() -> const messages::CryptSetup* {
        for (const ControlMessage& frame : frames) {
            if (const auto* setup = frame.get_if<messages::CryptSetup>()) return setup;
        }
        return nullptr;
    }();
    ASSERT_NE(crypt, nullptr);
    EXPECT_EQ(crypt->key().size(), 16u);
    EXPECT_EQ(crypt->client_nonce().size(), 16u);
    EXPECT_EQ(crypt->server_nonce().size(), 16u);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const ControlMessage& frame) { return frame.is<messages::ServerSync>(); }));
}

}  // namespace
}  // namespace mumble_protocol::test
