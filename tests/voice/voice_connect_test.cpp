// The connect sequence and the stopping of sessions against Debian's voice
// server, with the identity's key in a store in memory and the scripted
// sound devices (a microphone and speakers). The voice commands
// run as the dispatcher runs them: as tasks of an io_context with two
// threads, the blocking steps on a pool of their own.
#include <algorithm>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fake_key_state.h"
#include "fake_store.h"
#include "support/murmur_server.hpp"
#include "support/scripted_server.hpp"
#include "test_process.h"
#include "fake_audio_backend.h"
#include "voice/manager/voice_manager.h"
#include "voice/shared/voice_shared.h"
#include "voice_lab.h"
#include "voice_peer_process.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
namespace mp = mumble_protocol;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Serves as the server's password and as the clients' token; the failure cases also search the
// error answers for it.
const std::string enrollment_token = "enrol-5d1c9a";
// Compared as text, so the order of the keys and the way numbers are written count as well as the
// values.
const std::string off_status =
    R"({"state":"disconnected","detail":"Voice is off","inputLevel":0.0,"outputLevel":0.0,"udpActive":false,"pttActive":false})";

using test::eventually;
using test::TaskThreads;

// The defaults are indexes into devices, so a test that changes the list has to adjust them too.
FakeAudioScript microphone_and_speakers() {
  FakeAudioScript script;
  script.devices = {FakeDevice::microphone("TestMic"), FakeDevice::speaker("Speakers")};
  script.default_capture = 0;
  script.default_render = 1;
  return script;
}

// Holds the server, the fakes and the manager for one test. Its members are public because the
// lambdas of the failure cases change them from outside the class. The manager shares the store,
// the sound layer and the keyboard with the fixture, so a test can change delays, devices or keys
// while a command runs.
class VoiceConnect : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(server.failure(), "");
    manager = make_manager();
  }
  // The limit is a parameter so that a test can wait out a short one; it replaces the manager from
  // SetUp before connecting.
  std::shared_ptr<VoiceManager> make_manager(std::chrono::milliseconds server_sync_limit = voice_server_sync_limit) {
    return std::make_shared<VoiceManager>(VoiceManagerOptions{
        .open_key_state = [this]() -> Result<std::unique_ptr<platform::KeyStateSource>> {
          return std::unique_ptr<platform::KeyStateSource>(std::make_unique<test::FakeKeyState>(keyboard));
        },
        .identity_key_store = store,
        .extra_trusted_ca_pems = {pki.ca.cert_pem},
        .blocking_executor = blocking.get_executor(),
        .audio_backend = audio,
        .server_sync_limit = server_sync_limit});
  }
  void TearDown() override {
    // The manager is null if SetUp stopped at the server's failure. The shutdown tests have
    // already called shutdown themselves, so it has to bear a second call.
    if (manager) manager->shutdown();
  }

  // The defaults suit the running server. A test that wants another host or port changes the copy
  // it gets.
  VoiceCredentials credentials(std::string token = enrollment_token, std::string name = "VC-alice") const {
    // Nobody at the proximity service's port: its failures change no status.
    return test::loopback_credentials(std::move(name), std::move(token), server.port(),
                                      mp::test::free_loopback_port());
  }
  // Returns while the command still runs, so that a test can disconnect, poll or change settings
  // in the middle of it; connect_now waits for the answer instead.
  std::future<CommandAnswer> connect(VoiceCredentials c) {
    return tasks.start(voice_connect(data.path(), manager, std::move(c)));
  }
  CommandAnswer connect_now(VoiceCredentials c) { return tasks.run(voice_connect(data.path(), manager, std::move(c))); }
  // An error comes back as its plain text, so that a failed comparison shows it.
  std::string status() {
    const CommandAnswer answer = tasks.run(voice_status(manager));
    return answer.ok() ? answer.value() : answer.error();
  }
  std::string state() { return json::parse(status()).at("state"); }
  // The slot is only tried, so null means that it is empty or that somebody holds it just then.
  // The record is shared: a test that keeps it can still read stopped and the last status after
  // the session has left the slot.
  std::shared_ptr<VoiceShared> session_record() {
    auto slot = manager->try_lock_session();
    if (!slot || !slot->session()) return nullptr;
    return slot->session()->shared;
  }
  // A peer on the server that watches who comes and goes.
  test::VoicePeerProcess& watcher() {
    // Started at first use. The tests that count users call this before they connect, so that the
    // watcher is on the server when the users arrive.
    if (!watcher_) {
      const std::string ca = data.path() + "/ca.pem";
      // The stream is a temporary and closes at the end of this statement, so the file is complete
      // before the peer that reads it starts.
      std::ofstream(ca) << pki.ca.cert_pem;
      watcher_ = std::make_unique<test::VoicePeerProcess>(
          TARNWICK_VOICE_PEER, server.port(),
          std::vector<std::string>{"--name", "VC-watch", "--password", enrollment_token, "--ca", ca});
      // An ASSERT would return without a value, which a function that returns a reference cannot
      // do.
      EXPECT_TRUE(watcher_->wait_event("synced")) << watcher_->process().standard_error();
    }
    return *watcher_;
  }
  // Sessions of our user the watcher has seen join and not leave (after
  // reading for `settle`).
  int present(const std::string& name, std::chrono::milliseconds settle = 1500ms) {
    auto& w = watcher();
    w.drain(settle);
    // Counts sessions and not names, since a user who reconnects has the same name again. If
    // sessions 5 and 6 joined as VC-alice and 5 left, the set is {6} and the answer 1.
    std::set<std::uint32_t> sessions;
    for (const json& e : w.events("user_joined")) {
      if (e.at("name") == name) sessions.insert(e.at("session").get<std::uint32_t>());
    }
    // Matched by session alone; erasing the session of some other user changes nothing in the set.
    for (const json& e : w.events("user_left")) sessions.erase(e.at("session").get<std::uint32_t>());
    return static_cast<int>(sessions.size());
  }

  // Members are built in this order: the server needs the certificates, and the manager, made in
  // SetUp, needs the store, the devices and the pool.
  mp::test::TestPki pki = mp::test::make_test_pki();
  mp::test::MurmurServer server{pki, mp::test::MurmurOptions{.server_password = enrollment_token}};
  std::shared_ptr<test::FakeStore> store = std::make_shared<test::FakeStore>();
  std::shared_ptr<FakeAudioBackend> audio = std::make_shared<FakeAudioBackend>(microphone_and_speakers());
  std::shared_ptr<test::FakeKeyboard> keyboard = std::make_shared<test::FakeKeyboard>();
  testing_support::TempDir data;
  // Two threads, so that two overlapping connects can both be in a blocking step.
  asio::thread_pool blocking{2};
  TaskThreads tasks;
  std::shared_ptr<VoiceManager> manager;
  std::unique_ptr<test::VoicePeerProcess> watcher_;
};

TEST_F(VoiceConnect, ASessionJoinsTheServerAndDisconnectEndsIt) {
  watcher();
  EXPECT_EQ(status(), off_status);
  // The connect answers once the session is stored, before the server has admitted the user. That
  // is why the status read next still speaks of opening and "connected" has to be waited for.
  ASSERT_EQ(connect_now(credentials()).value(), "null");
  EXPECT_EQ(json::parse(status()).at("detail"), "Opening the private Tarnwick voice session\u2026")
      << "the session's own status once stored";
  ASSERT_TRUE(eventually([&] { return state() == "connected"; })) << status();
  EXPECT_EQ(present("VC-alice"), 1);
  EXPECT_EQ(json::parse(status()).at("detail"), "Connected \u2014 waiting for live proximity data");
  // Taken now because the disconnect empties the slot; afterwards this is the only way to see that
  // the session was stopped.
  const auto record = session_record();
  EXPECT_TRUE(audio->open_stream(Direction::capture) && audio->open_stream(Direction::render))
      << "the session's sound devices are open";

  EXPECT_EQ(tasks.run(voice_disconnect(manager)).value(), "null");
  EXPECT_EQ(status(), off_status);
  EXPECT_TRUE(record->stopped.load());
  EXPECT_EQ(present("VC-alice"), 0) << "the server sees the user leave";
  EXPECT_EQ(json::parse(status()).at("state"), "disconnected");
  EXPECT_TRUE(audio->wait_for_event("close host", 10s)) << "the devices are closed";
  EXPECT_EQ(tasks.run(voice_disconnect(manager)).value(), "null") << "a second disconnect finds nothing";
}

TEST_F(VoiceConnect, StatusAnswersPromptlyWhileTheBlockingStepsRun) {
  audio->change([](FakeAudioScript& s) { s.open_delay = 2000ms; });  // slow sound devices
  const auto started = Clock::now();
  auto connecting = connect(credentials());
  std::vector<Clock::duration> answers;
  // wait_for with 0 ms only asks whether the answer is there, so the loop keeps polling the status
  // until then.
  while (connecting.wait_for(0ms) != std::future_status::ready && Clock::now() - started < 20s) {
    const auto asked = Clock::now();
    const std::string answer = status();
    const auto answered = Clock::now();
    answers.push_back(answered - asked);
    // The built session goes into the slot a moment before the connect
    // answers, which a poll may see on a busy machine; never before its
    // devices are open.
    if (answer != off_status) {
      EXPECT_GE(answered - started, 2s) << "something is in the slot while the session is built: " << answer;
    }
    // A poll held by the 2 s device start would take seconds; a busy
    // machine may delay a single answer past 100 ms, but not the typical one.
    EXPECT_LT(answers.back(), 500ms) << "poll " << answers.size();
    std::this_thread::sleep_for(50ms);
  }
  // The devices take 2 s to open and each round pauses for 50 ms, which allows at most about 40
  // polls; 15 still fit if a round takes 130 ms.
  ASSERT_GE(answers.size(), 15u);
  // Puts only the median in its place and mixes up the rest, so the checks on single polls have to
  // be made in the loop above.
  std::nth_element(answers.begin(), answers.begin() + answers.size() / 2, answers.end());
  EXPECT_LT(answers[answers.size() / 2], 100ms) << "the median answer";
  ASSERT_EQ(connecting.get().value(), "null");
  EXPECT_GE(Clock::now() - started, 2s);
}

// Two connects that overlap: both build a session, and the one that stores
// second stops the other's, so exactly one runs. Their users have names of
// their own, so the server shows which clients stay (it would put out an
// older client of the same name by itself).
TEST_F(VoiceConnect, TwoConnectsAtOnceLeaveOneSession) {
  watcher();
  // Slow devices keep both connects between their first and last steps at once.
  audio->change([](FakeAudioScript& s) { s.open_delay = 1000ms; });
  auto alice = connect(credentials(enrollment_token, "VC-alice"));
  auto bob = connect(credentials(enrollment_token, "VC-bob"));
  EXPECT_EQ(alice.get().value(), "null");
  EXPECT_EQ(bob.get().value(), "null");
  // Read only after both answers, when each connect has stored its session and the later one has
  // replaced the earlier.
  const auto record = session_record();
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->stopped.load());
  // (The replaced user may leave before the server has admitted it.)
  EXPECT_EQ(present("VC-alice", 3000ms) + present("VC-bob", 0ms), 1) << "one of our users stays on the server";
  // Both opened their devices; the replaced session's are closed.
  const auto count = [&](const std::string& event) {
    const auto events = audio->events();
    return std::count(events.begin(), events.end(), event);
  };
  EXPECT_EQ(count("open"), 2);
  EXPECT_TRUE(eventually([&] { return count("close host") == 1; })) << "the replaced session's devices";
  // eventually stops as soon as the count is 1, so the count is read once more after a pause in
  // which a second close would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("close host"), 1) << "the stored session's devices stay open";
  EXPECT_TRUE(eventually([&] { return state() == "connected"; })) << status();
}

// The disconnect comes about 300 ms into a store delay of 1500 ms, while the slot is still empty.
// Some 1200 ms of the delay remain, so an answer within the 1 s limit shows that it does not wait
// for the connect. It does not cancel it either: the session is stored and connects.
TEST_F(VoiceConnect, DisconnectDuringAConnectLeavesTheConnectToStore) {
  store->delay = 1500ms;
  auto connecting = connect(credentials());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tasks.run(voice_disconnect(manager), 1s).value(), "null");
  ASSERT_EQ(connecting.get().value(), "null");
  ASSERT_NE(session_record(), nullptr);
  EXPECT_TRUE(eventually([&] { return state() == "connected"; })) << status();
}

TEST_F(VoiceConnect, AConnectOverARunningSessionStopsItFirst) {
  watcher();
  ASSERT_EQ(connect_now(credentials()).value(), "null");
  const auto old_record = session_record();
  ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
  // The new user will have the same name, so only the session number can tell whose leaving the
  // watcher reports.
  const auto old_session = watcher().session_of("VC-alice");
  ASSERT_TRUE(old_session);

  ASSERT_EQ(connect_now(credentials()).value(), "null");
  EXPECT_TRUE(old_record->stopped.load());
  const auto new_record = session_record();
  EXPECT_NE(new_record, old_record);
  EXPECT_FALSE(new_record->stopped.load());
  EXPECT_TRUE(watcher().wait_for(
      [&](const json& e) { return e.value("event", "") == "user_left" && e.at("session") == *old_session; }, 5s))
      << "the old user left";
  EXPECT_EQ(present("VC-alice"), 1);
  EXPECT_TRUE(eventually([&] { return state() == "connected"; }));
  EXPECT_EQ(old_record->status.lock()->state, "connected") << "a stopped session reports no lost connection";
}

// The store's delay holds the connect after it has copied the settings and before its session is
// in the slot, so the first change reaches the manager alone. The same change sent again finds the
// session and reaches its record too.
TEST_F(VoiceConnect, SettingsDuringAConnectReachOnlyTheManagerDuringASessionAtOnce) {
  store->delay = 1000ms;
  auto connecting = connect(credentials());
  std::this_thread::sleep_for(300ms);
  VoiceSettings loud;
  loud.output_volume = 3.0f;
  loud.mode = "open_mic";
  EXPECT_EQ(tasks.run(voice_set_settings(manager, loud), 1s).value(), "null");
  ASSERT_EQ(connecting.get().value(), "null");
  EXPECT_EQ(manager->settings(), loud);
  const auto record = session_record();
  EXPECT_EQ(*record->settings.read(), VoiceSettings{}) << "the session keeps the copy its connect took";

  EXPECT_EQ(tasks.run(voice_set_settings(manager, loud)).value(), "null");
  EXPECT_EQ(*record->settings.read(), loud);
}

// A server that completes TLS and then says nothing: the session that
// voice_connect stored fails at the limit with the connection-failure text,
// and the client closes the connection.
TEST_F(VoiceConnect, AServerThatNeverFinishesTheConnectionFailsTheSessionAtTheLimit) {
  manager = make_manager(3s);
  mp::test::ScriptedServer silent(pki);
  std::atomic<bool> closed_by_client = false;
  silent.serve([&](mp::test::ScriptedPeer& peer) { closed_by_client = peer.wait_closed(20s); });
  VoiceCredentials c = credentials();
  c.mumble_port = silent.port();
  const auto started = Clock::now();
  ASSERT_EQ(connect_now(c).value(), "null");
  EXPECT_EQ(state(), "connecting");
  ASSERT_TRUE(eventually([&] { return state() != "connecting"; }, 10s));
  const auto failed_after = Clock::now() - started;
  // The clock started before the connect, so the upper bound has to cover the building of the
  // session as well as the 3 s limit.
  EXPECT_GE(failed_after, 2900ms);
  EXPECT_LT(failed_after, 6s);
  const json failed = json::parse(status());
  EXPECT_EQ(failed.at("state"), "error");
  EXPECT_EQ(failed.at("detail"), "Voice server connection failed: the server did not finish the connection within 3 s");
  // Waits until the handler has returned; only then is its result set, and only then may the
  // locals it refers to go away.
  silent.join();
  EXPECT_TRUE(closed_by_client);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(json::parse(status()), failed) << "the end of the connection is no loss on top";
}

// One way for a connect to fail. arrange runs after SetUp and just before the connect, and may
// change both the fixture and the credentials. Only the beginning of the answer is given because
// the rest can hold the system's own error text.
struct FailureCase {
  std::string name;
  std::function<void(VoiceConnect&, VoiceCredentials&)> arrange;
  std::string expected;  // the answer's beginning
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class VoiceConnectFailure : public VoiceConnect, public ::testing::WithParamInterface<FailureCase> {};

// Whatever step fails, the outcome has to be the same: an error that does not quote the token, an
// empty slot, the status of voice being off, and no open stream. The streams are waited for, as
// they may close after the answer.
TEST_P(VoiceConnectFailure, LeavesNoSession) {
  const FailureCase& c = GetParam();
  VoiceCredentials creds = credentials();
  c.arrange(*this, creds);
  const CommandAnswer answer = connect_now(creds);
  ASSERT_FALSE(answer.ok());
  // rfind from position 0 can match only at the start, so a result of 0 means that the answer
  // begins with the expected text.
  EXPECT_EQ(answer.error().rfind(c.expected, 0), 0u) << answer.error();
  EXPECT_EQ(answer.error().find(enrollment_token), std::string::npos);
  EXPECT_EQ(session_record(), nullptr);
  EXPECT_EQ(status(), off_status);
  EXPECT_TRUE(eventually([&] {
    return !audio->open_stream(Direction::capture) && !audio->open_stream(Direction::render);
  })) << "no sound device stays open";
}

// The cases fail at the key store, the devices, the TCP connection, the certificate check and the
// name lookup; names under .invalid are reserved and never resolve. The last argument turns each
// case's name into part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, VoiceConnectFailure,
    ::testing::Values(
        FailureCase{"IdentityStoreFails",
                    [](VoiceConnect& t, VoiceCredentials&) { t.store->failure = "the keyring is locked"; },
                    "the keyring is locked"},
        FailureCase{"NoOutputDevice",
                    [](VoiceConnect& t, VoiceCredentials&) {
                      t.audio->change([](FakeAudioScript& s) {
                        s.devices = {FakeDevice::microphone("TestMic")};
                        // With one device left, the old default index 1 would point past the end
                        // of the list.
                        s.default_render.reset();
                      });
                    },
                    "No output device was found"},
        FailureCase{"NobodyListens",
                    [](VoiceConnect&, VoiceCredentials& c) { c.mumble_port = mp::test::free_loopback_port(); },
                    "Voice server connection failed: IO error: "},
        FailureCase{"ServerOfAnotherCa",
                    [](VoiceConnect& t, VoiceCredentials&) {
                      // This manager trusts a CA made on the spot and not the one behind the
                      // server's certificate, so the TLS handshake fails although the server is
                      // running.
                      t.manager = std::make_shared<VoiceManager>(VoiceManagerOptions{
                          .identity_key_store = t.store,
                          .extra_trusted_ca_pems = {mp::test::make_test_pki().ca.cert_pem},
                          .blocking_executor = t.blocking.get_executor(),
                          .audio_backend = t.audio});
                    },
                    "Voice server connection failed: IO error: "},
        FailureCase{"UnresolvableHost",
                    [](VoiceConnect&, VoiceCredentials& c) { c.mumble_host = "voice.invalid"; },
                    "Voice server connection failed: "}),
    [](const auto& info) { return info.param.name; });

// The running session is stopped even though the new connect then fails, so a failed reconnect
// leaves the user without voice and not on the old server.
TEST_F(VoiceConnect, AFailedConnectAfterARunningSessionLeavesNone) {
  ASSERT_EQ(connect_now(credentials()).value(), "null");
  const auto old_record = session_record();
  VoiceCredentials nowhere = credentials();
  nowhere.mumble_port = mp::test::free_loopback_port();
  ASSERT_FALSE(connect_now(nowhere).ok());
  EXPECT_TRUE(old_record->stopped.load());
  EXPECT_EQ(session_record(), nullptr);
}

TEST_F(VoiceConnect, ShutdownWithTheSlotHeldStopsOnlyTheObserver) {
  watcher();
  ASSERT_EQ(connect_now(credentials()).value(), "null");
  ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
  ASSERT_EQ(voice_set_ptt_binding(*manager, "alt").value(), "null");
  // The key is not released again in this test. When the flag stays off after the shutdown, that
  // is because nobody reads the keyboard any more, not because the key went up.
  keyboard->press(18);
  ASSERT_TRUE(eventually([&] { return manager->ptt_active()->load(); }));
  const auto record = session_record();
  {
    auto held = manager->try_lock_session();
    ASSERT_TRUE(held);
    // Called by the very thread that holds the slot, so a shutdown that waited for the slot would
    // never return. Since it cannot have it, it leaves the session alone and only ends the key
    // observer.
    manager->shutdown();
    EXPECT_FALSE(manager->ptt_active()->load());
    EXPECT_FALSE(record->stopped.load());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(manager->ptt_active()->load()) << "the observer is gone";
  // The inner block has released the slot by now, which state() needs to find the session. present
  // reads for 1.5 s, long enough for a leaving user to show.
  EXPECT_EQ(present("VC-alice"), 1) << "the session goes on";
  EXPECT_EQ(state(), "connected");
}

TEST_F(VoiceConnect, ShutdownWithTheSlotFreeEndsTheSessionAtOnce) {
  watcher();
  ASSERT_EQ(connect_now(credentials()).value(), "null");
  ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
  // Has to be fetched before the shutdown, which takes the session out of the slot.
  const auto record = session_record();
  const auto started = Clock::now();
  manager->shutdown();
  EXPECT_LT(Clock::now() - started, 100ms) << "it never waits";
  EXPECT_TRUE(record->stopped.load());
  EXPECT_EQ(session_record(), nullptr);
  // The shutdown itself returned within 100 ms, so the leaving is finished in the background while
  // the watcher reads.
  EXPECT_EQ(present("VC-alice"), 0) << "the peer sees the user leave";
  EXPECT_EQ(record->status.lock()->state, "connected") << "no lost connection is reported";
}

}  // namespace
}  // namespace voice
