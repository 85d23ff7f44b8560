// Sessions against Debian's voice server (murmurd), started per suite on a
// free loopback port with a certificate from a test CA.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "mumble_protocol/frame.hpp"
#include "log_capture.hpp"
#include "support/client_harness.hpp"
#include "support/lossy_relay.hpp"
#include "support/murmur_server.hpp"

namespace mumble_protocol::test {
namespace {

using namespace std::chrono_literals;

// Asks the server for our own statistics.
class RequestOwnStats final : public ClientCommand {
public:
    std::string debug() const override { return "RequestOwnStats"; }
    CommandOutput execute(const ServerState& state) const override {
        messages::UserStats request;
        // Before the server has told us our session, this asks for session 0.
        request.set_session(state.own_session.value_or(0));
        request.set_stats_only(true);
        CommandOutput output;
        output.messages.emplace_back(std::move(request));
        return output;
    }
};

// Builds the log-in command without a password; the password test makes its own command instead.
BoxedCommand authenticate(const std::string& name) {
    return std::make_unique<commands::Authenticate>(name, std::nullopt, std::vector<std::string>{});
}

class MurmurSessionTest : public ::testing::Test {
protected:
    // Runs once per suite, not per test, so tests of one suite share a server and its users.
    // MurmurVoiceTest inherits this and gets a server of its own; the static pointers can be
    // reused because gtest tears one suite down before it sets up the next.
    static void SetUpTestSuite() {
        pki_ = new TestPki(make_test_pki());
        server_ = new MurmurServer(*pki_);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the server was built from the PKI, so it goes first.
        delete server_;
        delete pki_;
    }
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on a
        // started server.
        if (!server_->failure().empty()) GTEST_SKIP() << "voice server unavailable: " << server_->failure();
    }

    // The base configuration that tests then alter: it trusts the test CA, presents the given
    // identity and sends both transports to the suite's server.
    static ClientConfig config_for(const PemPair& identity) {
        ClientConfig config;
        config.tcp.host = "localhost";
        config.tcp.port = server_->port();
        config.tcp.client_cert_pem = identity.cert_pem;
        config.tcp.client_key_pem = identity.key_pem;
        config.tcp.extra_trusted_ca_pems = {pki_->ca.cert_pem};
        config.udp.host = "127.0.0.1";
        config.udp.port = server_->port();
        // Several tests wait for ping replies or for counts carried by pings, so a short interval
        // keeps them quick.
        config.ping_interval = 1s;
        return config;
    }

    // What join() hands back. After a failed connection the client is empty, and own_session stays
    // 0 if no synchronisation arrived, so a test can check either before it goes on.
    struct Session {
        std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
        std::optional<ConnectedClient> client;
        std::uint32_t own_session = 0;
    };

    // Connects, authenticates and waits for the server's synchronisation.
    Session join(const std::string& name, ClientConfig config) {
        Session session;
        Result<ConnectedClient> connected = connect_now(runner_, std::move(config), session.handler);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void.
        // Failures are recorded, and the caller still gets a Session back.
        EXPECT_TRUE(connected.ok()) << (connected.ok() ? "" : connected.error().display());
        if (!connected) return session;
        session.client.emplace(std::move(*connected));
        EXPECT_TRUE(send_now(runner_, session.client->handle, authenticate(name)).ok());
        // on_server_sync comes before on_control_message of the same message.
        EXPECT_TRUE(session.handler->wait_for(
            [](RecordingHandler& h) { return h.syncs == 1 && !h.controls_of<messages::ServerSync>().empty(); }));
        // wait_for only tells whether its condition came true, so the value is fetched in a second
        // step. The empty case matters after a timeout, when back() would have nothing to return.
        session.own_session = session.handler->read([](RecordingHandler& h) {
            const auto syncs = h.controls_of<messages::ServerSync>();
            return syncs.empty() ? 0u : syncs.back().session();
        });
        return session;
    }

    // Stops the client and gives its loop up to 5 s to finish. Does nothing if join() never got a
    // connection; a timeout here is not reported as a failure.
    static void leave(Session& session) {
        if (!session.client) return;
        session.client->event_loop.abort();
        // The condition looks at the event loop and not at the recorded events; the handler just
        // supplies the waiting.
        session.handler->wait_for([&](RecordingHandler&) { return session.client->event_loop.finished(); }, 5s);
    }

    IoRunner runner_;
    static TestPki* pki_;
    static MurmurServer* server_;
};

TestPki* MurmurSessionTest::pki_ = nullptr;
MurmurServer* MurmurSessionTest::server_ = nullptr;

// Follows one client through log-in, identification by certificate and statistics, first as
// recorded from the server's messages and then as the server reports them on request.
TEST_F(MurmurSessionTest, AuthenticatesWithItsCertificateAndKeepsStatistics) {
    const PemPair identity = make_self_signed("alice.test");
    Session alice = join("alice", config_for(identity));
    // join() leaves 0 when it fails, so this also stops the test before the client is used below.
    ASSERT_NE(alice.own_session, 0u);

    // The server knows us by the SHA-1 of our certificate.
    const bool hashed = alice.handler->wait_for([&](RecordingHandler& h) {
        for (const auto& user : h.controls_of<messages::UserState>()) {
            // UserState messages also describe other users, and may come without a hash, so both
            // the session and the field's presence are checked.
            if (user.session() == alice.own_session && user.has_hash()) return true;
        }
        return false;
    });
    ASSERT_TRUE(hashed);
    const std::string hash = alice.handler->read([&](RecordingHandler& h) {
        for (const auto& user : h.controls_of<messages::UserState>()) {
            if (user.session() == alice.own_session && user.has_hash()) return user.hash();
        }
        return std::string();
    });
    // The digest covers the DER bytes of the certificate, not its PEM text.
    EXPECT_EQ(hash, sha1_hex(identity.cert_der));

    // Control pings are answered, and what we report reaches the server.
    ASSERT_TRUE(alice.handler->wait_for(
        [](RecordingHandler& h) { return h.controls_of<messages::Ping>().size() >= 3; }));
    ASSERT_TRUE(send_now(runner_, alice.client->handle, std::make_unique<RequestOwnStats>()).ok());
    ASSERT_TRUE(alice.handler->wait_for(
        [](RecordingHandler& h) { return !h.controls_of<messages::UserStats>().empty(); }));
    const messages::UserStats stats =
        alice.handler->read([](RecordingHandler& h) { return h.controls_of<messages::UserStats>().back(); });
    EXPECT_GE(stats.tcp_packets(), 2u);
    EXPECT_GE(stats.tcp_ping_avg(), 0.0f);
    EXPECT_LT(stats.tcp_ping_avg(), 1000.0f);
    leave(alice);
}

// Sends a known number of voice packets over encrypted UDP and reads the server's own count of the
// datagrams it could decrypt, which comes back in its Ping replies on the control channel.
TEST_F(MurmurSessionTest, SealedDatagramsAreCountedGoodByTheServer) {
    Session bob = join("bob", config_for(make_self_signed("bob.test")));
    // Voice queued before UDP is confirmed might take the TCP tunnel, and would then not show up
    // in the datagram count. The latest report counts, since the state can change.
    ASSERT_TRUE(bob.handler->wait_for([](RecordingHandler& h) { return !h.udp_active.empty() && h.udp_active.back(); }))
        << "UDP never became active";
    constexpr std::uint32_t sent = 40;
    for (std::uint32_t i = 0; i < sent; ++i) {
        AudioPacket packet;
        packet.header = Header::target(31);  // server loopback target: nobody else hears it
        packet.frame_number = i;
        packet.opus_data = {0xF8, 0xFF, 0xFE};
        ASSERT_TRUE(queue_outbound_audio(bob.client->handle, UdpMessage(packet)).ok());
        std::this_thread::sleep_for(2ms);
    }
    const bool counted = bob.handler->wait_for([](RecordingHandler& h) {
        const auto pings = h.controls_of<messages::Ping>();
        // Our UDP pings are counted as well, so the total may pass 40; hence at least and not
        // equal. The lambda needs no capture for `sent` because it is a constexpr value.
        return !pings.empty() && pings.back().good() >= sent;
    });
    EXPECT_TRUE(counted);
    leave(bob);
}

// A 440 Hz sine at 48 kHz in frames of 960 samples.
std::vector<float> sine_frame(std::size_t index) {
    std::vector<float> frame(960);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Time runs on from the frame index, so the phase carries over between frames. Frame 1
        // starts at sample 960, or 0.02 s, which is 8.8 cycles in; starting again from zero would
        // put a jump at each frame border.
        const double t = static_cast<double>(index * 960 + i) / 48000.0;
        frame[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    return frame;
}

// How much of the signal is the 440 Hz tone: 1 for a pure tone.
double tone_share(const std::vector<float>& samples) {
    double in_phase = 0, quadrature = 0, energy = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double angle = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0;
        in_phase += samples[i] * std::cos(angle);
        quadrature += samples[i] * std::sin(angle);
        energy += samples[i] * samples[i];
    }
    // Silence or an empty vector would otherwise divide by zero; as 0 it fails a lower bound.
    if (energy == 0) return 0;
    const double tone_energy = 2.0 * (in_phase * in_phase + quadrature * quadrature) / static_cast<double>(samples.size());
    return tone_energy / energy;
}

// Encodes and queues 50 frames of 20 ms, one second of tone. A failed ASSERT in here leaves only
// this helper: the calling test runs on, although it is marked as failed.
void speak_sine(const ClientHandle& handle) {
    const AudioFormat format{48000, 1, SampleFormat::F32};
    Result<AudioEncoder> encoder = AudioEncoder::create(EncoderConfig{}, format);
    ASSERT_TRUE(encoder.ok());
    constexpr std::size_t frames = 50;
    // Deadlines are added up from one starting point, so the time spent encoding does not stretch
    // the 20 ms rhythm.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        const std::vector<float> samples = sine_frame(i);
        Result<EncodedPacket> encoded = encoder->encode(AudioBuffer::from_f32(samples, format));
        ASSERT_TRUE(encoded.ok());
        AudioPacket packet;
        // Target 0 is ordinary speech, which the server passes on to the others in the speaker's
        // channel.
        packet.header = Header::target(0);
        packet.frame_number = encoded->frame_number;
        packet.opus_data = encoded->data;
        // Set on the last frame only, i = 49; the listener's side waits for this mark to know that
        // the speech has ended.
        packet.is_terminator = i + 1 == frames;
        ASSERT_TRUE(queue_outbound_audio(handle, UdpMessage(packet)).ok());
        // Paced like a microphone: the server polices the bandwidth.
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
}

// Checks what `listener` heard from `speaker`: rising frame numbers, a
// terminator, and the tone after decoding.
void expect_heard_sine(RecordingHandler& listener, std::uint32_t speaker) {
    // Waiting for the terminator and not for a packet count lets the check cope with lost packets.
    // If it never comes, the message tells how many packets did arrive, which separates silence
    // from a lost ending.
    ASSERT_TRUE(listener.wait_for([speaker](RecordingHandler& h) {
        for (const UdpMessage& message : h.udp) {
            const auto* packet = std::get_if<AudioPacket>(&message);
            if (packet && packet->sender_session == speaker && packet->is_terminator) return true;
        }
        return false;
    }, 20s)) << "no terminator from the speaker; packets heard: " << listener.read([speaker](RecordingHandler& h) {
        return std::count_if(h.udp.begin(), h.udp.end(), [speaker](const UdpMessage& message) {
            const auto* packet = std::get_if<AudioPacket>(&message);
            return packet && packet->sender_session == speaker;
        });
    });
    const std::vector<AudioPacket> packets = listener.read([speaker](RecordingHandler& h) {
        std::vector<AudioPacket> out;
        for (const UdpMessage& message : h.udp) {
            const auto* packet = std::get_if<AudioPacket>(&message);
            if (packet && packet->sender_session == speaker) out.push_back(*packet);
        }
        return out;
    });
    // 50 were sent, so up to 10 may be missing; the UDP route promises no delivery.
    ASSERT_GE(packets.size(), 40u);
    const AudioFormat format{48000, 1, SampleFormat::F32};
    Result<AudioDecoder> decoder = AudioDecoder::create(format);
    ASSERT_TRUE(decoder.ok());
    std::vector<float> heard;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i > 0) {
            // Strictly greater: gaps are allowed, while a repeated or reordered packet fails.
            EXPECT_GT(packets[i].frame_number, packets[i - 1].frame_number);
        }
        // A packet can carry no audio, for example a bare terminator; its frame number has been
        // checked by now, but there is nothing to decode.
        if (packets[i].opus_data.empty()) continue;
        // 960 is the frame length in samples, the same as sine_frame() produces. One decoder
        // handles the packets in order because Opus decoding keeps state from frame to frame.
        Result<AudioBuffer> decoded = decoder->decode(EncodedPacket{packets[i].opus_data, packets[i].frame_number, 960});
        ASSERT_TRUE(decoded.ok()) << decoded.error().display();
        Result<std::span<const float>> samples = decoded->as_f32();
        ASSERT_TRUE(samples.ok());
        // Drops the first five packets received, 100 ms of sound.
        if (i >= 5) heard.insert(heard.end(), samples->begin(), samples->end());  // past the codec's start-up
    }
    // Lossy coding and a few gaps keep the share below 1. If nothing was decoded the share is 0
    // and this fails too.
    EXPECT_GT(tone_share(heard), 0.8);
}

// One way for voice to travel; the name ends up both in the user names and in the name of the
// test.
struct VoiceRoute {
    const char* name;
    bool force_tcp;
};

class MurmurVoiceTest : public MurmurSessionTest, public ::testing::WithParamInterface<VoiceRoute> {};

// Two clients on one server: one speaks, the other must hear the tone. It runs once with UDP
// allowed and once with voice forced through the TCP connection.
TEST_P(MurmurVoiceTest, OneClientHearsTheOthersSine) {
    ClientConfig speaker_config = config_for(make_self_signed("carol.test"));
    ClientConfig listener_config = config_for(make_self_signed("dave.test"));
    speaker_config.force_tcp = GetParam().force_tcp;
    listener_config.force_tcp = GetParam().force_tcp;
    // Both runs share the suite's server, so the route in the name keeps their users apart.
    Session speaker = join(std::string("carol-") + GetParam().name, speaker_config);
    Session listener = join(std::string("dave-") + GetParam().name, listener_config);
    // Both ends have to be on UDP before the speech starts, or part of it could go through the
    // tunnel and the run would not test its route.
    if (!GetParam().force_tcp) {
        for (Session* session : {&speaker, &listener}) {
            ASSERT_TRUE(session->handler->wait_for(
                [](RecordingHandler& h) { return !h.udp_active.empty() && h.udp_active.back(); }));
        }
    }
    speak_sine(speaker.client->handle);
    expect_heard_sine(*listener.handler, speaker.own_session);
    if (GetParam().force_tcp) {
        // Nothing ever went over UDP.
        const std::vector<bool> reports = listener.handler->read([](RecordingHandler& h) { return h.udp_active; });
        // No report at all passes as well; a single true is what fails.
        for (bool active : reports) {
            EXPECT_FALSE(active);
        }
    }
    leave(speaker);
    leave(listener);
}

// The last argument names the runs, so they end in /udp and /tunnel instead of a number. gtest
// accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Routes, MurmurVoiceTest,
                         ::testing::Values(VoiceRoute{"udp", false}, VoiceRoute{"tunnel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts a relay that drops and duplicates datagrams between client and server, then checks two
// things: voice keeps flowing after losses around a nonce wrap, and both ends' good and lost
// counts agree with what the relay did.
TEST_F(MurmurSessionTest, LossyUdpIsCountedAndVoiceResumesAfterTheLostWrap) {
    LossyRelay relay(server_->port(), RelayPlan{.drop_every = 10, .duplicate_every = 7, .drop_back_every = 13});
    ClientConfig config = config_for(make_self_signed("ivy.test"));
    // Only UDP is sent through the relay. TCP still goes straight to the server, so the pings and
    // statistics read below are not affected by the losses.
    config.udp.port = relay.port();
    Session ivy = join("ivy", config);
    ASSERT_TRUE(ivy.handler->wait_for([](RecordingHandler& h) { return !h.udp_active.empty() && h.udp_active.back(); }))
        << "UDP never became active through the relay";
    // Past one nonce wrap in each direction: the server loops target 31 back.
    constexpr std::uint64_t sent = 300;
    // Numbered from 1, so that 0 from heard_back can mean that nothing was heard.
    for (std::uint64_t i = 1; i <= sent; ++i) {
        AudioPacket packet;
        packet.header = Header::target(31);
        packet.frame_number = i;
        packet.opus_data = {0xF8, 0xFF, 0xFE};
        ASSERT_TRUE(queue_outbound_audio(ivy.client->handle, UdpMessage(packet)).ok());
        std::this_thread::sleep_for(5ms);
    }
    const auto heard_back = [](RecordingHandler& h) {
        std::uint64_t last = 0;
        for (const UdpMessage& message : h.udp) {
            if (const auto* packet = std::get_if<AudioPacket>(&message)) last = std::max(last, packet->frame_number);
        }
        return last;
    };
    // Frame 285 or later has to come back. The margin of 15 covers losses at the very end, which
    // no later voice packet would make up for.
    ASSERT_TRUE(ivy.handler->wait_for([&](RecordingHandler& h) { return heard_back(h) >= sent - 15; }))
        << "loopback voice did not resume after the losses; last frame " << ivy.handler->read(heard_back);
    // These show that the relay did interfere as intended; without them the test could pass on a
    // clean connection.
    EXPECT_TRUE(relay.wrap_dropped.load());
    EXPECT_TRUE(relay.wrap_dropped_back.load());
    EXPECT_GT(relay.duplicated.load(), 0);

    // The server's counts of our datagrams, from its ping replies. A reply
    // only speaks for the relay's drops once the server's nonce has moved past
    // them (good and lost together); our UDP pings keep datagrams coming.
    const RelayTally up = relay.tally_up();
    const auto last_ping = [](RecordingHandler& h) {
        const auto pings = h.controls_of<messages::Ping>();
        // Before the first reply an empty Ping stands in, whose counts are 0.
        return pings.empty() ? messages::Ping() : pings.back();
    };
    const auto seen_by_server = [&](RecordingHandler& h) {
        const messages::Ping ping = last_ping(h);
        return ping.good() + ping.lost();
    };
    ASSERT_TRUE(ivy.handler->wait_for([&](RecordingHandler& h) {
        // Strictly greater, because a loss shows only when a later datagram arrives. If the 300th
        // was dropped, the server's sum stays at 299; the 301st then adds one good and one lost
        // and makes it 301.
        return seen_by_server(h) > static_cast<std::uint32_t>(up.seen());
    })) << "the server's nonce reached " << ivy.handler->read(seen_by_server) << " of the relay's " << up.seen();
    const messages::Ping reply = ivy.handler->read(last_ping);
    // 300 * 8 / 10 is 240, which leaves room for the planned drops and some more.
    EXPECT_GE(reply.good(), sent * 8 / 10);
    EXPECT_GE(reply.lost(), static_cast<std::uint32_t>(up.dropped));

    // Our counts of the server's datagrams reach it with our next pings: ask
    // for them until our nonce has moved past what the relay had passed to us.
    const RelayTally down = relay.tally_down();
    messages::UserStats stats;
    // Captures `stats` by reference, so it gives the sum for the latest reply after the loop has
    // assigned one.
    const auto seen_by_us = [&] { return stats.from_server().good() + stats.from_server().lost(); };
    // Up to 20 rounds with half a second between them. Our counts travel with our pings, sent
    // about once a second, so an early answer may still hold old numbers.
    for (std::size_t asked = 1; asked <= 20; ++asked) {
        ASSERT_TRUE(send_now(runner_, ivy.client->handle, std::make_unique<RequestOwnStats>()).ok());
        ASSERT_TRUE(ivy.handler->wait_for(
            [&](RecordingHandler& h) { return h.controls_of<messages::UserStats>().size() >= asked; }));
        stats = ivy.handler->read([](RecordingHandler& h) { return h.controls_of<messages::UserStats>().back(); });
        if (seen_by_us() > static_cast<std::uint32_t>(down.seen())) break;
        std::this_thread::sleep_for(500ms);
    }
    // The loop may also end by running out of rounds, so its condition is checked again here.
    EXPECT_GT(seen_by_us(), static_cast<std::uint32_t>(down.seen()));
    EXPECT_GE(stats.from_server().good(), sent * 8 / 10);
    EXPECT_GE(stats.from_server().lost(), static_cast<std::uint32_t>(down.dropped));
    leave(ivy);
}

// Builds a control frame without the library's encoder: two bytes of type, four bytes of payload
// length, both big-endian, then the payload. Type 2 with 5 bytes of payload starts 00 02 00 00 00
// 05.
std::string hand_frame(std::uint16_t type, const std::string& payload) {
    std::string bytes{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(payload.size() >> shift & 0xFF));
    return bytes + payload;
}

// The bytes a real server sends from the handshake to its synchronisation,
// read by a bare TLS client. With MUMBLE_PROTOCOL_RECORD_FIXTURE set, they
// are kept as the fixture of the frame tests.
TEST_F(MurmurSessionTest, ARealSessionsFramesAllDecode) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(pki_->ca.cert_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    stream.handshake(asio::ssl::stream_base::client);
    mumble_proto::Version version;
    version.set_version_v1(0x010400);
    version.set_release("fixture");
    mumble_proto::Authenticate authenticate;
    authenticate.set_username("fixture");
    authenticate.set_opus(true);
    // Type 0 carries the Version and type 2 the Authenticate, in that order and in one write.
    asio::write(stream, asio::buffer(hand_frame(0, version.SerializeAsString()) +
                                     hand_frame(2, authenticate.SerializeAsString())));
    ByteQueue received;
    std::vector<std::uint8_t> recorded;
    std::vector<MessageType> types;
    std::array<std::uint8_t, 4096> chunk{};
    // Reads until the synchronisation has been decoded. If the server closes the connection first,
    // read_some throws and the test fails instead of looping.
    while (std::find(types.begin(), types.end(), MessageType::ServerSync) == types.end()) {
        const std::size_t got = stream.read_some(asio::buffer(chunk));
        // The raw chunk is kept before decoding, so the recording is exactly what came in,
        // including any bytes that follow the synchronisation in the last chunk.
        recorded.insert(recorded.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
        received.append(std::span<const std::uint8_t>(chunk.data(), got));
        // TCP keeps no message borders: a chunk may hold several frames or a piece of one. Frames
        // are taken until none is complete, and the rest waits in `received` for the next chunk.
        for (;;) {
            Result<std::optional<ControlMessage>> frame = decode_frame(received);
            ASSERT_TRUE(frame.ok()) << frame.error().display();
            if (!frame->has_value()) break;
            types.push_back((*frame)->type());
        }
    }
    for (MessageType expected : {MessageType::Version, MessageType::CryptSetup, MessageType::ChannelState,
                                 MessageType::UserState, MessageType::ServerSync}) {
        EXPECT_NE(std::find(types.begin(), types.end(), expected), types.end()) << message_type_name(expected);
    }
    // Being set is enough, whatever the value. The directory macro has to be a string literal,
    // since it is joined to the file name at compile time.
    if (std::getenv("MUMBLE_PROTOCOL_RECORD_FIXTURE")) {
        std::ofstream(MUMBLE_PROTOCOL_FIXTURE_DIR "/murmur-1.3.4-session.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(recorded.data()), static_cast<std::streamsize>(recorded.size()));
    }
}

// Each case starts from a working configuration and changes only how the server is verified, so
// the outcome can be put down to that change.
TEST_F(MurmurSessionTest, RefusesServersItCannotTrust) {
    struct Case {
        const char* name;
        // Gets a fresh copy of the configuration per case, so changes do not carry over. The
        // lambdas reach pki_ without a capture because it is static.
        std::function<void(ClientConfig&)> change;
        bool succeeds;
    };
    const PemPair identity = make_self_signed("erin.test");
    const std::vector<Case> cases = {
        {"CA not trusted", [](ClientConfig& c) { c.tcp.extra_trusted_ca_pems.clear(); }, false},
        {"wrong pin", [](ClientConfig& c) { c.tcp.pinned_server_cert_sha256 = std::array<std::uint8_t, 32>{}; }, false},
        {"right pin, no CA, other name",
         [](ClientConfig& c) {
             // With no extra CA left, the pin alone has to vouch for the test server.
             c.tcp.extra_trusted_ca_pems.clear();
             c.tcp.host = "127.0.0.1";
             c.tcp.pinned_server_cert_sha256 = sha256_of(pki_->server.cert_der);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfig config = config_for(identity);
        c.change(config);
        auto handler = std::make_shared<RecordingHandler>();
        Result<ConnectedClient> connected = connect_now(runner_, config, handler);
        EXPECT_EQ(connected.ok(), c.succeeds) << (connected.ok() ? "" : connected.error().display());
        // Only a successful connection has a loop to stop.
        if (connected) connected->event_loop.abort();
    }
}

// Needs a server of its own, since its certificate must name localhost and nothing else.
TEST(MurmurTrustTest, RefusesAServerWhoseCertificateDoesNotNameTheAddress) {
    const TestPki pki = make_test_pki(ServerNames::localhost_only);
    MurmurServer server(pki);
    ASSERT_EQ(server.failure(), "");
    IoRunner runner;
    ClientConfig config;
    config.tcp.port = server.port();
    config.tcp.extra_trusted_ca_pems = {pki.ca.cert_pem};
    config.tcp.host = "localhost";
    // The control case: the same server and CA work by name, so the refusal further down can only
    // come from the changed host.
    Result<ConnectedClient> named = connect_now(runner, config, std::make_shared<RecordingHandler>());
    ASSERT_TRUE(named.ok()) << named.error().display();
    named->event_loop.abort();
    config.tcp.host = "127.0.0.1";
    Result<ConnectedClient> by_address = connect_now(runner, config, std::make_shared<RecordingHandler>());
    ASSERT_FALSE(by_address.ok());
    // rfind with position 0 matches at the start only, so this tests for a prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(by_address.error().display().rfind("IO error: ", 0), 0u) << by_address.error().display();
}

// Stopping the loop ourselves must not look like a lost connection to the handler, and afterwards
// both ways of sending must fail with a closed queue.
TEST_F(MurmurSessionTest, AbortingTheLoopReportsNoDisconnectAndClosesTheHandle) {
    Session frank = join("frank", config_for(make_self_signed("frank.test")));
    ASSERT_TRUE(frank.client);
    frank.client->event_loop.abort();
    ASSERT_TRUE(frank.handler->wait_for([&](RecordingHandler&) { return frank.client->event_loop.finished(); }, 5s));
    // Something that must not happen cannot be waited for, so a late disconnect report gets 200 ms
    // to show up before the count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frank.handler->read([](RecordingHandler& h) { return h.disconnects; }), 0);
    Result<void> sent = send_now(runner_, frank.client->handle, authenticate("again"));
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().is<ProtocolError::QueueClosed>());
    // Audio is queued by a different call than control messages, so it is checked separately.
    Result<void> queued = queue_outbound_audio(frank.client->handle, UdpMessage(AudioPacket{}));
    ASSERT_FALSE(queued.ok());
    EXPECT_TRUE(queued.error().is<ProtocolError::QueueClosed>());
}

// A session that comes up (UDP included) and leaves with Disconnect ends
// as sessions end: nothing of it is an error.
TEST_F(MurmurSessionTest, ACleanConnectAndDisconnectLogsNoError) {
    // Attached before join(), so that messages from connecting are captured too.
    LogCapture log("mumble_protocol::client");
    Session ivy = join("ivy", config_for(make_self_signed("ivy.test")));
    ASSERT_TRUE(ivy.client);
    ASSERT_TRUE(ivy.handler->wait_for([](RecordingHandler& h) { return !h.udp_active.empty() && h.udp_active.back(); }, 10s));
    ASSERT_TRUE(send_now(runner_, ivy.client->handle, std::make_unique<commands::Disconnect>()).ok());
    ASSERT_TRUE(ivy.handler->wait_for([&](RecordingHandler&) { return ivy.client->event_loop.finished(); }, 5s));
    // Leaves time for messages logged after the loop has reported itself finished.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> errors;
    for (const LogEvent& event : log.events()) {
        if (event.level >= spdlog::level::err) errors.push_back(event.text);
    }
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    // Without this, a capture on the wrong logger would see nothing and the check above would pass
    // for no reason.
    EXPECT_FALSE(log.events().empty()) << "the session logged what it did";
}

// Uses its own server because it kills it, which would break the other tests of a shared suite.
TEST(MurmurLifecycleTest, KilledServerGivesOneDisconnect) {
    const TestPki pki = make_test_pki();
    MurmurServer server(pki);
    if (!server.failure().empty()) GTEST_SKIP() << server.failure();
    IoRunner runner;
    ClientConfig config;
    config.tcp.port = server.port();
    config.tcp.extra_trusted_ca_pems = {pki.ca.cert_pem};
    const PemPair identity = make_self_signed("gina.test");
    config.tcp.client_cert_pem = identity.cert_pem;
    config.tcp.client_key_pem = identity.key_pem;
    config.udp.port = server.port();
    auto handler = std::make_shared<RecordingHandler>();
    Result<ConnectedClient> connected = connect_now(runner, config, handler);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    ASSERT_TRUE(send_now(runner, connected->handle, authenticate("gina")).ok());
    ASSERT_TRUE(handler->wait_for([](RecordingHandler& h) { return h.syncs == 1; }));
    server.kill_now();
    // Waits for at least one report, then allows 300 ms for a second, so that the exact comparison
    // can catch a duplicate.
    ASSERT_TRUE(handler->wait_for([](RecordingHandler& h) { return h.disconnects >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handler->read([](RecordingHandler& h) { return h.disconnects; }), 1);
    EXPECT_TRUE(connected->event_loop.finished());
}

// The client gives no certificate to a server that demands one. The connection itself still
// succeeds; the refusal comes as a Reject message after Authenticate, followed by the disconnect.
TEST(MurmurLifecycleTest, RejectWithoutCertificateReachesTheHandlerThenTheQueueCloses) {
    const TestPki pki = make_test_pki();
    MurmurServer server(pki, MurmurOptions{.cert_required = true, .server_password = {}});
    if (!server.failure().empty()) GTEST_SKIP() << server.failure();
    IoRunner runner;
    ClientConfig config;
    config.tcp.port = server.port();
    config.tcp.extra_trusted_ca_pems = {pki.ca.cert_pem};
    config.udp.port = server.port();
    auto handler = std::make_shared<RecordingHandler>();
    Result<ConnectedClient> connected = connect_now(runner, config, handler);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    ASSERT_TRUE(send_now(runner, connected->handle, authenticate("henry")).ok());
    // The Reject is read only after the disconnect has been seen, so it must have reached the
    // handler by then.
    ASSERT_TRUE(handler->wait_for([](RecordingHandler& h) { return h.disconnects == 1; }));
    const auto rejects = handler->read([](RecordingHandler& h) { return h.controls_of<messages::Reject>(); });
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].type(), 7);  // NoCertificate
    Result<void> sent = send_now(runner, connected->handle, authenticate("henry"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().display(), "Work queue closed");
}

// The server's password decides admission; the test CA's certificate also
// names the loopback address, so a client that dials it by address verifies it.
TEST(MurmurLifecycleTest, ServerPasswordDecidesAdmissionAtTheLoopbackAddress) {
    const TestPki pki = make_test_pki();
    MurmurServer server(pki, MurmurOptions{.server_password = "enrol-7f3a"});
    if (!server.failure().empty()) GTEST_SKIP() << server.failure();
    IoRunner runner;
    ClientConfig config;
    config.tcp.host = "127.0.0.1";
    config.tcp.port = server.port();
    config.tcp.extra_trusted_ca_pems = {pki.ca.cert_pem};
    config.udp.host = "127.0.0.1";
    config.udp.port = server.port();

    struct Case {
        std::optional<std::string> password;
        bool admitted;
    };
    const Case cases[] = {{"enrol-7f3a", true}, {"enrol-0000", false}, {std::nullopt, false}};
    int user = 0;
    // The cases share one server, but each gets a new handler, as the recorded counts add up and
    // would mix the outcomes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.value_or("(none)"));
        auto handler = std::make_shared<RecordingHandler>();
        Result<ConnectedClient> connected = connect_now(runner, config, handler);
        ASSERT_TRUE(connected.ok()) << connected.error().display();
        // Gives ivy1, ivy2 and ivy3, so no case depends on an earlier user having left the server.
        const std::string name = "ivy" + std::to_string(++user);
        ASSERT_TRUE(send_now(runner, connected->handle,
                             std::make_unique<commands::Authenticate>(name, c.password, std::vector<std::string>{}))
                        .ok());
        // Accepts either outcome, so a wrong decision by the server fails at the checks below and
        // not by a timeout.
        ASSERT_TRUE(handler->wait_for([](RecordingHandler& h) { return h.syncs == 1 || h.disconnects == 1; }));
        const auto rejects = handler->read([](RecordingHandler& h) { return h.controls_of<messages::Reject>(); });
        if (c.admitted) {
            EXPECT_TRUE(rejects.empty());
            // An admitted client stays connected until it is stopped; the refused ones have
            // already been disconnected.
            connected->event_loop.abort();
        } else {
            ASSERT_EQ(rejects.size(), 1u);
            EXPECT_EQ(rejects[0].type(), 4);  // WrongServerPW
            EXPECT_FALSE(rejects[0].reason().empty());
        }
    }
}

}  // namespace
}  // namespace mumble_protocol::test
