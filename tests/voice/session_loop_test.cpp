// The session's record as the event handler of a real client session, with
// a voice server played by a script.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_capture.hpp"
#include "mumble_protocol/mumble_proto.pb.h"
#include "poison.h"
#include "support/client_harness.hpp"
#include "support/murmur_server.hpp"
#include "support/scripted_server.hpp"
#include "voice/shared/voice_shared.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
namespace pb = ::mumble_proto;
namespace mp = mumble_protocol;

// The scripted server brings the client to the connected state and then sends a UserState whose
// handling needs the poisoned alias lock. The test then checks that the connection closes, the
// loop finishes, the log names the lock and the status stays as it was.
TEST(SessionLoop, AFatalHookEndsTheEventLoopWithTheLocksNameAndNoLostConnection) {
  mp::test::LogCapture capture("tarnwick::voice::session");
  mp::test::TestPki pki = mp::test::make_test_pki();
  mp::test::ScriptedServer server(pki);
  // Carries the outcome of the server's script back to the test body, which blocks on it further
  // down.
  std::promise<bool> closed;
  server.serve([&](mp::test::ScriptedPeer& peer) {
    peer.read_frame();  // the client's Version
    pb::ServerSync sync;
    sync.set_session(5);
    pb::UserState own;
    own.set_session(5);
    own.set_name("VC-alice");
    // ServerSync goes first so that the session number and the connected status are already
    // recorded when the UserState hook fails.
    peer.write(mp::test::raw_frame_of(5, sync) + mp::test::raw_frame_of(9, own));
    closed.set_value(peer.wait_closed(10s));
  });

  auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, nullptr);
  // The alias map's lock poisoned by an earlier failure: the UserState hook
  // cannot go on.
  test::poison([&] { return shared->aliases.lock(); });

  mp::ClientConfig config;
  config.tcp.host = "localhost";
  config.tcp.port = server.port();
  config.tcp.extra_trusted_ca_pems = {pki.ca.cert_pem};
  config.udp.host = "127.0.0.1";
  config.udp.port = mp::test::free_loopback_port();
  // Longer than the script's 10 s wait, so periodic pings stay out of the exchange.
  config.ping_interval = 60s;
  mp::test::IoRunner runner;
  mp::Result<mp::ConnectedClient> client = mp::test::connect_now(runner, config, shared);
  ASSERT_TRUE(client.ok()) << client.error().display();

  EXPECT_TRUE(closed.get_future().get()) << "the loop ended and closed the connection";
  // The server can see the close before the loop reports itself finished, so this polls for up to
  // 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500 && !client->event_loop.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client->event_loop.finished());
  bool named = false;
  for (const std::string& text : capture.texts()) named |= text.find("alias map lock") != std::string::npos;
  EXPECT_TRUE(named) << "the lock's name is in the log";
  const SessionStatus status = *shared->status.lock();
  EXPECT_EQ(status.state, "connected") << "no on_disconnected: the status keeps its last value";
  EXPECT_EQ(status.detail, "Connected \u2014 waiting for live proximity data");
  EXPECT_EQ(*shared->own_session.lock(), 5u);
}

}  // namespace
}  // namespace voice
