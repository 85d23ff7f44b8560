// Sessions against a scripted voice server: framing, bad frames, connect
// limits, datagram forms, extension codec choice, CryptSetup variants and
// back-pressure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <future>
#include <stdexcept>

#include "log_capture.hpp"
#include "mumble_protocol/mumble_proto.pb.h"
#include "support/client_harness.hpp"
#include "support/murmur_server.hpp"
#include "support/scripted_server.hpp"
#include "support/silent_listener.hpp"

namespace mumble_protocol::test {
namespace {

using namespace std::chrono_literals;
namespace pb = ::mumble_proto;

// Matches part of a log line, so callers need not know the full wording. It reads the captured
// texts afresh on each call, which lets tests poll it in a loop.
bool has_text(LogCapture& capture, const std::string& part) {
    for (const std::string& text : capture.texts()) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}
int count_text(LogCapture& capture, const std::string& part) {
    int count = 0;
    // The comparison adds 0 or 1, so an entry counts once even if it contains the text twice.
    for (const std::string& text : capture.texts()) count += text.find(part) != std::string::npos;
    return count;
}

// Gives each test its own scripted server, client runner and recording handler. A test first hands
// the server a script, then connects with config(). Script and test run side by side and pass
// frames through promises, which keeps the checks in the test body.
class ScriptedSessionTest : public ::testing::Test {
protected:
    // Trusts the CA from the same test PKI the server was built with. The 60 s ping interval keeps
    // repeated pings out of sessions that last only seconds.
    ClientConfig config() const {
        ClientConfig c;
        c.tcp.host = "localhost";
        c.tcp.port = server_.port();
        c.tcp.extra_trusted_ca_pems = {pki_.ca.cert_pem};
        c.udp.host = "127.0.0.1";
        c.udp.port = free_loopback_port();
        c.ping_interval = 60s;
        return c;
    }
    // Builds one batch: the client's own user, a second user, then ServerSync. Since the sync
    // comes last, a test that has waited for it knows both users were sent ahead of it.
    static std::string sync_frames(std::uint32_t own, std::uint32_t other) {
        pb::UserState me;
        me.set_session(own);
        me.set_name("me");
        me.set_channel_id(0);
        pb::UserState them;
        them.set_session(other);
        them.set_name("them");
        them.set_channel_id(0);
        pb::ServerSync sync;
        sync.set_session(own);
        return raw_frame_of(9, me) + raw_frame_of(9, them) + raw_frame_of(5, sync);
    }

    // Must stay above server_, which is constructed from it; members are initialised in
    // declaration order.
    TestPki pki_ = make_test_pki();
    ScriptedServer server_{pki_};
    IoRunner runner_;
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(ScriptedSessionTest, ReadsSplitAndBatchedFramesSkipsBadOnesAndEndsOnOversize) {
    LogCapture capture("mumble_protocol::client");
    std::promise<std::optional<RawFrame>> first_frame;
    std::promise<bool> closed;
    server_.serve([&](ScriptedPeer& peer) {
        // Takes the client's opening frame before anything is written; the test body checks it as
        // the Version message.
        first_frame.set_value(peer.read_frame());
        pb::ServerSync sync;
        sync.set_session(5);
        // One byte per write splits both header and payload, so the client has to reassemble the
        // frame across reads.
        peer.write_bytewise(raw_frame_of(5, sync));
        pb::UserState user;
        user.set_session(5);
        user.set_name("VC-eve");
        pb::ChannelState channel;
        channel.set_channel_id(2);
        channel.set_name("Lobby");
        // Four frames in a single write. The second is a type 0 frame whose three bytes all have
        // the varint continuation bit set, so it cannot be parsed; the third has an unknown type.
        // The client must step over exactly those two and still find the ChannelState behind them.
        peer.write(raw_frame_of(9, user) + raw_frame(0, "\xff\xff\xff") + raw_frame(999, "abc") +
                   raw_frame_of(7, channel));
        // Gives the client time to handle the batch before the next header ends the session.
        std::this_thread::sleep_for(300ms);
        // Keeps the two type bytes of a real frame and replaces the length with 0x00900001, which
        // is 9437185, one byte over 9 MiB. No payload follows, so the client must refuse on the
        // announced length alone. The explicit count of 4 is needed because the literal begins
        // with a zero byte.
        peer.write(raw_frame(1, "").substr(0, 2) + std::string("\x00\x90\x00\x01", 4));  // 9 MiB announced
        closed.set_value(peer.wait_closed(5s));
    });
    Result<ConnectedClient> client = connect_now(runner_, config(), handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();

    std::optional<RawFrame> version_frame = first_frame.get_future().get();
    ASSERT_TRUE(version_frame);
    EXPECT_EQ(version_frame->type, 0);
    pb::Version version;
    ASSERT_TRUE(version.ParseFromString(version_frame->payload));
    // Both version fields state 1.6 in different layouts: 0x10600 is 1 << 16 | 6 << 8, while the
    // 64-bit form puts 1 at bit 48 and 6 at bit 32. By that second layout 3 << 32 is 0.3.0,
    // matching the release text.
    EXPECT_EQ(version.version_v1(), 0x10600u);
    EXPECT_EQ(version.version_v2(), std::uint64_t{1} << 48 | std::uint64_t{6} << 32);
    EXPECT_EQ(version.plume_version(), std::uint64_t{3} << 32);
    EXPECT_EQ(version.release(), "PlumeMumble 0.3.0");
    EXPECT_EQ(version.os(), "windows");
    EXPECT_FALSE(version.has_os_version());

    // The disconnect comes after the frames, so once it is recorded the list of messages read
    // below is complete.
    ASSERT_TRUE(handler_->wait_for([](RecordingHandler& h) { return h.disconnects == 1; }));
    EXPECT_TRUE(closed.get_future().get()) << "the client closed its end";
    const std::vector<MessageType> seen = handler_->read([](RecordingHandler& h) {
        std::vector<MessageType> types;
        for (const ControlMessage& message : h.controls) types.push_back(message.type());
        return types;
    });
    // The two bad frames leave no entry, and the good ones keep the order in which they were sent.
    EXPECT_EQ(seen, (std::vector<MessageType>{MessageType::ServerSync, MessageType::UserState, MessageType::ChannelState}));
    EXPECT_EQ(handler_->read([](RecordingHandler& h) { return h.syncs; }), 1);
    // One entry for the unparsable type 0 frame and one for type 999.
    EXPECT_EQ(count_text(capture, "skipping control frame"), 2);
    EXPECT_TRUE(has_text(capture, "TCP read error: Invalid state: payload too large"));
    EXPECT_TRUE(has_text(capture, "shutdown signal"));
}

// Asks for a typing indicator, an extension message with a carrier fallback.
class SendTypingIndicator final : public ClientCommand {
public:
    std::string debug() const override { return "SendTypingIndicator"; }
    // Ignores the state and only names the message. Whether it travels as type 131 or inside a
    // type 26 carrier is decided after this returns, which is what ServerKindTest checks.
    CommandOutput execute(const ServerState&) const override {
        CommandOutput output;
        output.messages.emplace_back(messages::PlumeTypingIndicator{});
        return output;
    }
};

// One server version and what the client should do with it. An empty optional leaves that field
// out of the server's Version message altogether. The first tunnel byte tells the voice forms
// apart: 0x80 for the 1.4 server, 0x00 for the 1.5 and 1.6 ones.
struct ServerKind {
    const char* name;
    std::optional<std::uint32_t> version_v1;
    std::optional<std::uint64_t> version_v2;
    std::optional<std::uint64_t> plume_version;
    std::uint8_t tunnel_first_byte;
    std::uint16_t typing_type;  // 131 natively, 26 wrapped
};

// Uses WithParamInterface because ScriptedSessionTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class ServerKindTest : public ScriptedSessionTest, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(ServerKindTest, VoiceFormAndExtensionRouteFollowTheServersVersion) {
    const ServerKind kind = GetParam();
    std::promise<std::optional<RawFrame>> tunnel;
    std::promise<std::optional<RawFrame>> typing;
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        pb::Version version;
        if (kind.version_v1) version.set_version_v1(*kind.version_v1);
        if (kind.version_v2) version.set_version_v2(*kind.version_v2);
        if (kind.plume_version) version.set_plume_version(*kind.plume_version);
        // Version goes ahead of the sync, so the client knows what the server supports by the time
        // the test sees the sync and starts sending.
        peer.write(raw_frame_of(0, version) + sync_frames(3, 4));
        // Waits for the audio first and the typing indicator second, the order in which the test
        // sends them.
        tunnel.set_value(peer.read_frame_of(1));
        typing.set_value(peer.read_frame_of(kind.typing_type));
        peer.wait_closed(2s);
    });
    Result<ConnectedClient> client = connect_now(runner_, config(), handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();
    ASSERT_TRUE(handler_->wait_for([](RecordingHandler& h) { return h.syncs == 1; }));
    AudioPacket packet;
    packet.header = Header::target(0);
    packet.frame_number = 9;
    packet.opus_data = {1, 2, 3};
    // The script never sends a CryptSetup, so without keys this audio has to arrive as a type 1
    // frame over TCP.
    ASSERT_TRUE(queue_outbound_audio(client->handle, UdpMessage(packet)).ok());
    ASSERT_TRUE(send_now(runner_, client->handle, std::make_unique<SendTypingIndicator>()).ok());

    std::optional<RawFrame> tunnelled = tunnel.get_future().get();
    ASSERT_TRUE(tunnelled) << "no UdpTunnel before the keys came";
    ASSERT_FALSE(tunnelled->payload.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(tunnelled->payload[0]), kind.tunnel_first_byte);
    std::optional<RawFrame> typed = typing.get_future().get();
    ASSERT_TRUE(typed) << "typing indicator not sent as type " << kind.typing_type;
    // In wrapped form the data id carries the native type number, 131. The receivers are the other
    // users only: sync_frames(3, 4) made the client session 3, so just 4 is listed.
    if (kind.typing_type == 26) {
        pb::PluginDataTransmission carrier;
        ASSERT_TRUE(carrier.ParseFromString(typed->payload));
        EXPECT_EQ(carrier.data_id(), "plume-native:131");
        ASSERT_EQ(carrier.receiver_sessions_size(), 1);
        EXPECT_EQ(carrier.receiver_sessions(0), 4u);
    }
    client->event_loop.abort();
}

// The last two rows differ in how they treat extensions: 0.2.18 (2 << 32 | 18 << 16) gets the
// native type, while 0.2.12 announces extensions and still gets the carrier. The final lambda
// turns each name into a test name suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, ServerKindTest,
    ::testing::Values(ServerKind{"legacy_1_4_no_extensions", 0x010400, std::nullopt, std::nullopt, 0x80, 26},
                      ServerKind{"v1_only_1_5_extensions_0_2_18", 0x010500, std::nullopt,
                                 std::uint64_t{2} << 32 | std::uint64_t{18} << 16, 0x00, 131},
                      ServerKind{"v2_1_6_extensions_0_2_12", std::nullopt, std::uint64_t{1} << 48 | std::uint64_t{6} << 32,
                                 std::uint64_t{2} << 32 | std::uint64_t{12} << 16, 0x00, 26}),
    [](const auto& info) { return std::string(info.param.name); });

std::string bytes(std::size_t count, char value) { return std::string(count, value); }

TEST_F(ScriptedSessionTest, CryptSetupVariants) {
    LogCapture capture("mumble_protocol::client");
    std::promise<std::optional<RawFrame>> answer;
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        peer.write(sync_frames(3, 4));
        // Lacks the server nonce, so it must not start UDP; the nonce that follows therefore finds
        // no reader.
        pb::CryptSetup key_only;
        key_only.set_key(bytes(16, 1));
        key_only.set_client_nonce(bytes(16, 0x10));
        pb::CryptSetup nonce_only;
        nonce_only.set_server_nonce(bytes(16, 0x30));
        pb::CryptSetup full;
        full.set_key(bytes(16, 1));
        full.set_client_nonce(bytes(16, 0x10));
        full.set_server_nonce(bytes(16, 0x20));
        // In order: the partial key starts nothing, the nonce finds no reader, the first full
        // setup starts UDP, the second starts it again, the next nonce is forwarded to the running
        // reader, and the empty message asks the client for its own nonce.
        peer.write(raw_frame_of(15, key_only) + raw_frame_of(15, nonce_only) + raw_frame_of(15, full) +
                   raw_frame_of(15, full) + raw_frame_of(15, nonce_only) + raw_frame_of(15, pb::CryptSetup{}));
        answer.set_value(peer.read_frame_of(15));
        peer.wait_closed(2s);
    });
    Result<ConnectedClient> client = connect_now(runner_, config(), handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();

    std::optional<RawFrame> reply = answer.get_future().get();
    ASSERT_TRUE(reply) << "the empty CryptSetup was not answered";
    pb::CryptSetup nonce;
    ASSERT_TRUE(nonce.ParseFromString(reply->payload));
    // The answer holds the client nonce alone; neither the key nor the server's nonce is sent
    // back.
    EXPECT_FALSE(nonce.has_key());
    EXPECT_FALSE(nonce.has_server_nonce());
    // The start nonce, advanced once by the first UDP ping.
    EXPECT_EQ(nonce.client_nonce(), "\x11" + bytes(15, 0x10));

    // All six setups reach the handler too, including those the client has already acted on
    // itself.
    ASSERT_TRUE(handler_->wait_for(
        [](RecordingHandler& h) { return h.controls_of<messages::CryptSetup>().size() == 6; }));
    // The same nonce-only message gives both resync lines, depending on whether UDP is running
    // when it arrives. The count of 2 in between is one start for each full setup.
    EXPECT_EQ(count_text(capture, "CryptSetup nonce resync received but UDP reader is not running"), 1);
    EXPECT_EQ(count_text(capture, "UDP transport started with OCB2-AES128 encryption"), 2);
    EXPECT_EQ(count_text(capture, "CryptSetup nonce resync forwarded to UDP reader"), 1);
    EXPECT_TRUE(handler_->read([](RecordingHandler& h) { return h.udp_active.empty(); }))
        << "UDP is not active before a datagram from the server has opened";
    client->event_loop.abort();
}

TEST_F(ScriptedSessionTest, RunsOfUndecryptableDatagramsAskForANewNonceAndCarriersAreUnwrapped) {
    LogCapture capture("mumble_protocol::client");
    // Kept in a variable because config() asks for a free port on each call; the socket bound
    // below and the client must use the same one.
    ClientConfig session = config();
    // The server's UDP side: learns the client's address from its first ping.
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(session.udp.port);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::promise<std::optional<RawFrame>> request;
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        pb::CryptSetup full;
        full.set_key(bytes(16, 1));
        full.set_client_nonce(bytes(16, 0x10));
        full.set_server_nonce(bytes(16, 0x20));
        // An empty typing indicator wrapped for transport. Only the carrier names session 9, so an
        // actor of 9 later on can come from nowhere else.
        pb::PluginDataTransmission carrier;
        carrier.set_sender_session(9);
        carrier.set_data_id("plume-native:131");
        carrier.set_data(pb::PlumeTypingIndicator{}.SerializeAsString());
        peer.write(sync_frames(3, 4) + raw_frame_of(15, full) + raw_frame_of(26, carrier));
        sockaddr_in client{};
        socklen_t length = sizeof client;
        char datagram[64];
        // Blocks until the client's first datagram, whose source address is where the garbage is
        // then sent.
        if (::recvfrom(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client), &length) < 0) return;
        const std::string garbage(20, '\x5a');
        // Fifty in a row matches the number of consecutive failures in the log line expected
        // below.
        for (int i = 0; i < 50; ++i) {
            ::sendto(udp, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
        }
        request.set_value(peer.read_frame_of(15));
        peer.wait_closed(2s);
    });
    Result<ConnectedClient> client = connect_now(runner_, session, handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();
    // Waiting here also ensures that the script has finished with the UDP socket before it is
    // closed.
    std::optional<RawFrame> asked = request.get_future().get();
    ::close(udp);
    ASSERT_TRUE(asked) << "no resynchronisation request after 50 undecryptable datagrams";
    pb::CryptSetup empty;
    ASSERT_TRUE(empty.ParseFromString(asked->payload));
    // A request for a new nonce is a CryptSetup with none of its three fields set.
    EXPECT_FALSE(empty.has_key() || empty.has_client_nonce() || empty.has_server_nonce());
    EXPECT_TRUE(has_text(capture, "UDP: requested CryptSetup resync (50 consecutive decrypt failures)"));
    // Each bad datagram is logged and skipped on its own, so the reader outlives the whole run.
    EXPECT_EQ(count_text(capture, "UDP decrypt failed, skipping"), 50);

    const auto typing = handler_->read([](RecordingHandler& h) { return h.controls_of<messages::PlumeTypingIndicator>(); });
    ASSERT_EQ(typing.size(), 1u);
    EXPECT_EQ(typing[0].actor(), 9u) << "the carrier's sender becomes the actor";
    client->event_loop.abort();
}

// The full key set would otherwise start UDP, as in CryptSetupVariants. With force_tcp the client
// instead reports once, with false, that UDP is not active.
TEST_F(ScriptedSessionTest, ForceTcpWithKeysReportsTheTunnel) {
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        pb::CryptSetup full;
        full.set_key(bytes(16, 1));
        full.set_client_nonce(bytes(16, 0x10));
        full.set_server_nonce(bytes(16, 0x20));
        peer.write(sync_frames(3, 4) + raw_frame_of(15, full));
        peer.wait_closed(3s);
    });
    ClientConfig forced = config();
    forced.force_tcp = true;
    Result<ConnectedClient> client = connect_now(runner_, forced, handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();
    ASSERT_TRUE(handler_->wait_for([](RecordingHandler& h) { return h.udp_active.size() == 1; }));
    EXPECT_FALSE(handler_->read([](RecordingHandler& h) { return h.udp_active[0]; }));
    client->event_loop.abort();
}

TEST_F(ScriptedSessionTest, InboundWorkGoesOnWhileTunnelAudioIsDropped) {
    LogCapture capture("mumble_protocol::client");
    // Shared by the script and the test body: the script neither reads nor writes until the test
    // has seen audio being dropped.
    std::atomic<bool> resume{false};
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        peer.write(sync_frames(3, 4));
        // Stop reading until the client has had to drop audio.
        while (!resume.load()) std::this_thread::sleep_for(10ms);
        pb::UserState late;
        late.set_session(9);
        late.set_name("late");
        // Sent while the client's backlog is still unread, so it gets through only if the client
        // keeps reading when its writes are stuck.
        peer.write(raw_frame_of(9, late));
        peer.wait_closed(3s);
    });
    Result<ConnectedClient> client = connect_now(runner_, config(), handler_);
    ASSERT_TRUE(client.ok()) << client.error().display();
    ASSERT_TRUE(handler_->wait_for([](RecordingHandler& h) { return h.syncs == 1; }));
    AudioPacket packet;
    // Large packets fill the socket buffers, and then the tunnel channel, after fewer sends.
    packet.opus_data.assign(4000, 0x55);
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Keeps queueing until the drop is logged or 20 s pass. The log line is the signal awaited, so
    // the result of each send is ignored.
    while (!has_text(capture, "TCP tunnel channel full, dropping audio packet") &&
           std::chrono::steady_clock::now() < until) {
        (void)queue_outbound_audio(client->handle, UdpMessage(packet));
        std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(has_text(capture, "TCP tunnel channel full, dropping audio packet"));
    resume.store(true);
    // Looks for session 9 in particular, because sync_frames already delivered users 3 and 4.
    EXPECT_TRUE(handler_->wait_for([](RecordingHandler& h) {
        for (const auto& user : h.controls_of<messages::UserState>()) {
            if (user.session() == 9) return true;
        }
        return false;
    })) << "the loop stopped serving inbound messages";
    client->event_loop.abort();
}

// Connects to a listener that never completes the connection and checks both the error and the
// time taken. Without fill, TCP connects but TLS gets no answer; with fill, the backlog is already
// full and the TCP connect itself hangs. A port of 0 means the listener's own port.
void expect_times_out(std::uint16_t port, bool fill) {
    SilentListener listener(fill ? 0 : 16);
    if (fill) listener.fill_backlog();
    IoRunner runner;
    ClientConfig config;
    config.tcp.host = "127.0.0.1";
    config.tcp.port = port ? port : listener.port();
    const auto started = std::chrono::steady_clock::now();
    Result<ConnectedClient> client = connect_now(runner, config, std::make_shared<RecordingHandler>());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client.ok());
    // The text is the same whichever stage hung, so one limit message covers TCP and TLS.
    EXPECT_EQ(client.error().display(), "connection to 127.0.0.1:" + std::to_string(config.tcp.port) + " timed out");
    // The window of 9.5 to 12 s accepts a limit of about ten seconds and rejects an early failure.
    EXPECT_GE(took, 9500ms);
    EXPECT_LE(took, 12s);
}

TEST(ConnectLimitTest, TcpAcceptedButTlsNeverFinishedTimesOut) { expect_times_out(0, false); }

TEST(ConnectLimitTest, FullListenBacklogTimesOut) { expect_times_out(0, true); }

TEST(ConnectLimitTest, RefusedConnectionFailsAtOnce) {
    IoRunner runner;
    ClientConfig config;
    config.tcp.host = "127.0.0.1";
    // Nothing listens on this port, so the refusal must surface as an Io error well before the
    // connect limit.
    config.tcp.port = free_loopback_port();
    const auto started = std::chrono::steady_clock::now();
    Result<ConnectedClient> client = connect_now(runner, config, std::make_shared<RecordingHandler>());
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().is<ProtocolError::Io>()) << client.error().debug();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A connect that its caller cancels, at any stage, leaves no work behind: its
// time limit must not fire later over the connect's freed state (under ASan
// that is a use-after-free; in any build the io_context then cannot stop).
TEST(ConnectLimitTest, CancelledConnectLeavesNoTimerBehind) {
    struct Case {
        const char* stage;
        bool fill_backlog;
        std::chrono::milliseconds cancel_after;
    };
    // The delay and the backlog together choose the stage. After 200 ms an open listener has the
    // client waiting in the handshake, while a full one still holds it in the TCP connect.
    const Case cases[] = {{"at once", false, 0ms},
                          {"while resolving", false, 1ms},
                          {"in the TLS handshake", false, 200ms},
                          {"in the TCP connect", true, 200ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        SilentListener listener(c.fill_backlog ? 0 : 16);
        if (c.fill_backlog) listener.fill_backlog();
        ClientConfig config;
        config.tcp.host = "127.0.0.1";
        config.tcp.port = listener.port();
        asio::io_context io;
        asio::cancellation_signal cancel;
        bool answered = false;
        // Nothing runs until run_for below, so the connect and the cancel timer are both in place
        // before either makes progress.
        asio::co_spawn(io, connect_for_test(io.get_executor(), config, std::make_shared<RecordingHandler>()),
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    [&answered](std::exception_ptr, ConnectOutcome) { answered = true; }));
        asio::steady_timer cancel_timer(io, c.cancel_after);
        cancel_timer.async_wait([&cancel](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        // run_for returns early, with the context stopped, once no work is left. The connect limit
        // is over 9 s, so a timer left behind would outlast these 3 s and stopped() would be
        // false.
        io.run_for(3s);
        EXPECT_TRUE(answered) << "the cancelled connect ended";
        EXPECT_TRUE(io.stopped()) << "work (the connect's time limit) is still pending after the cancel";
    }
}

// An exception out of an event hook ends the loop's task; its text reaches the log.
TEST_F(ScriptedSessionTest, ThrowingHookIsLoggedWithItsText) {
    // Only the sync hook throws; the others do nothing, so the logged exception can have just one
    // source.
    class ThrowingHandler final : public EventHandler {
    public:
        void on_server_sync() override { throw std::runtime_error("hook refused the sync"); }
        void on_control_message(const ControlMessage&) override {}
        void on_udp_message(const UdpMessage&) override {}
        void on_disconnected() override {}
        void on_udp_active(bool) override {}
    };
    LogCapture capture("mumble_protocol::client");
    std::promise<void> done;
    server_.serve([&](ScriptedPeer& peer) {
        peer.read_frame();
        pb::ServerSync sync;
        sync.set_session(3);
        peer.write_bytewise(raw_frame_of(5, sync));
        // Holds the server's end open until the test has seen the log, so a disconnect cannot end
        // the loop before the hook does. The 10 s cap frees the script if that never happens.
        done.get_future().wait_for(10s);
    });
    Result<ConnectedClient> client = connect_now(runner_, config(), std::make_shared<ThrowingHandler>());
    ASSERT_TRUE(client.ok()) << client.error().debug();
    const auto until = std::chrono::steady_clock::now() + 10s;
    // This handler records nothing to wait on, so the test polls the log instead.
    while (!has_text(capture, "hook refused the sync") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    done.set_value();
    EXPECT_TRUE(has_text(capture, "task ended by exception: hook refused the sync"));
    bool logged_as_error = false;
    // has_text sees only the text, so the events are scanned again to check that the entry has
    // error level.
    for (const LogEvent& event : capture.events()) {
        logged_as_error |= event.level == spdlog::level::err && event.text.find("hook refused") != std::string::npos;
    }
    EXPECT_TRUE(logged_as_error);
}

}  // namespace
}  // namespace mumble_protocol::test
