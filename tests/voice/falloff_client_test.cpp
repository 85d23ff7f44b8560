// The proximity client against the stand-in proximity service
// (tests/services/falloff.mjs), run as a child process and scripted through
// its control input.
#include "voice/proximity/falloff_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_lines_process.h"
#include "log_capture.hpp"
#include "support/silent_listener.hpp"
#include "voice/shared/voice_shared.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

const std::string fingerprint = "0123456789abcdef0123456789abcdef01234567";
const std::string abc_proof = "9e4c933aedf8a6774dd70c7e48f89679bc50f1fb051050be3d3689085bd980aa";
const std::string key = "falloff-key-1";
const std::string alias = "VC-alice";
const std::string opening = "Opening the private Tarnwick voice session\u2026";
const std::string active = "Tarnwick proximity voice is active";

std::chrono::milliseconds between(const json& earlier, const json& later) {
  return std::chrono::milliseconds(later.at("at").get<long long>() - earlier.at("at").get<long long>());
}

class FalloffClient : public ::testing::Test {
 protected:
  // The client of the stand-in service, or of whatever listens at `port`.
  void start(std::string client_key = key, std::string client_alias = alias, std::optional<int> port = {}) {
    VoiceCredentials credentials;
    credentials.falloff_host = "127.0.0.1";
    credentials.falloff_port = static_cast<std::uint16_t>(port.value_or(service.port()));
    credentials.falloff_api_key = std::move(client_key);
    shared = VoiceShared::create(VoiceSettings{}, credentials, fingerprint, nullptr, nullptr);
    running = std::async(std::launch::async, [this, client_alias] { run_falloff_client(*shared, client_alias); });
  }
  // Sets the session's stopped flag; true when the client ended within `limit`.
  bool stop_within(std::chrono::milliseconds limit) {
    shared->stopped = true;
    return running.wait_for(limit) == std::future_status::ready;
  }
  void TearDown() override {
    if (shared && running.valid()) {
      shared->stop();
      running.wait();
    }
    // No secret reaches the log.
    for (auto* capture : {&falloff_log, &session_log}) {
      for (const std::string& text : capture->texts()) {
        for (const std::string& secret : {key, abc_proof, fingerprint}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << text;
        }
      }
    }
  }
  std::pair<std::string, std::string> status() {
    auto guard = shared->status.lock();
    return {guard->state, guard->detail};
  }
  bool status_becomes(const std::string& detail, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (status().second == detail) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  ProximityMap proximity() { return **shared->proximity.read(); }
  bool proximity_becomes(const ProximityMap& expected, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (proximity() == expected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Completes the handshake with the default knobs.
  void handshake() {
    start();
    ASSERT_TRUE(service.wait_event("proof"));
    ASSERT_TRUE(status_becomes(active));
  }

  mumble_protocol::test::LogCapture falloff_log{"tarnwick::voice::falloff"};
  mumble_protocol::test::LogCapture session_log{"tarnwick::voice::session"};
  test::FalloffService service{TARNWICK_NODE, TARNWICK_FALLOFF_SERVICE};
  std::shared_ptr<VoiceShared> shared;
  std::future<void> running;
};

struct HandshakeCase {
  std::string name;
  json knobs;
  std::optional<std::string> proof;  // the PROOF line's text; none when no proof is sent
  bool accepted;
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class FalloffHandshake : public FalloffClient, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(FalloffHandshake, Table) {
  const HandshakeCase& c = GetParam();
  service.knobs(c.knobs);
  start();
  const auto hello = service.wait_event("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("line"), "HELLO2 " + key + " " + alias);
  if (c.proof) {
    const auto proof = service.wait_event("proof");
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->at("line"), "PROOF " + *c.proof);
  }
  if (c.accepted) {
    EXPECT_TRUE(status_becomes(active));
    EXPECT_EQ(status().first, "connected");
    return;
  }
  // The attempt fails: closed by the client, the next one 3 s later, and the
  // status never changes.
  const auto closed = service.wait_event("close");
  ASSERT_TRUE(closed);
  const auto again = service.wait_event("connect", 8s);
  ASSERT_TRUE(again);
  EXPECT_GE(between(*closed, *again), 2800ms);
  EXPECT_LE(between(*closed, *again), 4500ms);
  if (!c.proof) {
    EXPECT_EQ(service.count("proof"), 0);
  }
  EXPECT_EQ(status(), std::make_pair(std::string("connecting"), opening));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FalloffHandshake,
    ::testing::Values(
        HandshakeCase{"ExactLines", {{"challenge", "abc"}, {"fingerprints", {{alias, fingerprint}}}}, abc_proof, true},
        HandshakeCase{"ChallengeEndingInCarriageReturn", {{"challengeLine", "CHALLENGE abc\r"}}, abc_proof, true},
        HandshakeCase{"SecondBlankBelongsToTheChallenge",
                      {{"challengeLine", "CHALLENGE  abc"}},
                      falloff_proof(fingerprint, " abc"),
                      true},
        HandshakeCase{"BareChallengeWord", {{"challengeLine", "CHALLENGE"}}, std::nullopt, false},
        HandshakeCase{"LowerCaseOkIsARefusal", {{"challenge", "abc"}, {"answer", "ok"}}, abc_proof, false},
        HandshakeCase{"OkWithTrailingBlanksIsAccepted", {{"challenge", "abc"}, {"answer", "OK  "}}, abc_proof, true},
        HandshakeCase{"ChallengeLaterThanTheReadLimit", {{"holdChallengeMs", 2600}}, std::nullopt, false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST(FalloffProof, HexOfTheHmacKeyedByTheFingerprintText) {
  EXPECT_EQ(falloff_proof(fingerprint, "abc"), abc_proof);
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{}), "");
}

TEST_F(FalloffClient, UpdatesReplaceTheMapAndOtherLinesAreIgnored) {
  handshake();
  service.send("UPDATE3 VC-bob 0.5 -1, VC-carol 2.5 0.25");
  EXPECT_TRUE(proximity_becomes({{"VC-bob", {0.5f, -1.0f}}, {"VC-carol", {1.0f, 0.25f}}}));
  service.send("update3 VC-dave 1 0");
  service.send("UPDATE VC-dave 1 0");
  service.send("UPDATE3 VC-dave 1 0");
  EXPECT_TRUE(proximity_becomes({{"VC-dave", {1.0f, 0.0f}}})) << "replaced whole";
  service.send("UPDATE3");
  EXPECT_TRUE(proximity_becomes({}));
}

TEST_F(FalloffClient, LinesAcrossWritesAndTimeOuts) {
  handshake();
  // Split within the read limit: joined.
  service.raw("UPDATE3 VC-a 0.");
  std::this_thread::sleep_for(800ms);
  service.raw("5 0\n");
  EXPECT_TRUE(proximity_becomes({{"VC-a", {0.5f, 0.0f}}}));
  // Split across a time-out: the first part goes with it, and the rest is
  // not an update.
  const int pings = service.count("ping");
  service.raw("UPDATE3 VC-b 1 0");
  ASSERT_TRUE(service.wait_for([&](const json& e) { return e.at("event") == "ping"; }, 4s));
  service.raw(", VC-c 1 0\n");
  service.send("UPDATE3 VC-d 1 0");
  EXPECT_TRUE(proximity_becomes({{"VC-d", {1.0f, 0.0f}}}));
  EXPECT_GT(service.count("ping"), pings);
}

TEST_F(FalloffClient, OnePingPerQuietReadLimit) {
  handshake();
  const auto events = service.drain(5000ms);
  std::vector<json> pings;
  for (const json& e : events) {
    if (e.at("event") == "ping") pings.push_back(e);
  }
  ASSERT_GE(pings.size(), 2u);
  EXPECT_LE(pings.size(), 3u);
  // The client sends them 2 s apart; the service notes each when it reads
  // it, which a busy machine may delay by a few hundred milliseconds.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(between(pings[i - 1], pings[i]), 1500ms);
  EXPECT_EQ(service.count("close"), 0) << "pings keep the connection";
}

TEST_F(FalloffClient, ACloseAfterOkKeepsTheStatusAndReconnectsToSetItAgain) {
  service.knobs({{"closeAfterOk", true}});
  handshake();
  shared->set_status("connected", "something else");
  const auto closed = service.wait_event("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(status().second, "something else") << "a lost proximity link changes no status";
  const auto again = service.wait_event("connect", 8s);
  ASSERT_TRUE(again);
  EXPECT_GE(between(*closed, *again), 2800ms);
  EXPECT_TRUE(status_becomes(active)) << "the next OK sets the status again";
}

// The connect waits up to its 6 s limit: a service whose handshake the
// kernel completes only at its first retry, about a second in, is reached;
// one that never completes it fails with the time-out after the 6 s, not
// before. (The listener's accept queue is held full by a connection of its
// own until the test makes room.)
TEST_F(FalloffClient, TheConnectWaitsItsWholeLimit) {
  struct Case {
    const char* name;
    bool room_made;
    std::string first_end;
    double earliest_s;
    double latest_s;
  };
  const Case cases[] = {
      {"room after half a second", true, "no challenge from the proximity service in time", 0.0, 6.0},
      {"never any room", false, "connecting to the proximity service timed out", 5.8, 8.0},
  };
  for (const Case& c : cases) {
    mumble_protocol::test::SilentListener listener(1);
    listener.fill_backlog(2);
    falloff_log.clear();
    const auto started = Clock::now();
    start(key, alias, listener.port());
    if (c.room_made) {
      std::this_thread::sleep_for(500ms);
      listener.accept_waiting();
    }
    std::optional<std::string> ended;
    while (!ended && Clock::now() - started < 12s) {
      for (const std::string& text : falloff_log.texts()) {
        if (text.starts_with("proximity connection ended: ")) ended = text;
      }
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    const double after = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->rfind("proximity connection ended: " + c.first_end, 0), 0u) << c.name << ": " << *ended;
    EXPECT_GE(after, c.earliest_s) << c.name;
    EXPECT_LE(after, c.latest_s) << c.name;
    shared->stop();
    running.wait();
    running = {};
  }
}

TEST_F(FalloffClient, LineBreaksInTheKeyOrAliasFailTheAttemptBeforeAnyConnection) {
  for (const auto& [client_key, client_alias] :
       {std::pair<std::string, std::string>{"key\nUPDATE3 VC-x 1 0", alias}, {key, "VC-a\r\nPING"}}) {
    start(client_key, client_alias);
    EXPECT_FALSE(service.wait_event("connect", 1500ms));
    EXPECT_TRUE(stop_within(5s));
    running = {};
  }
}

TEST_F(FalloffClient, APeerThatStopsReadingCannotHoldTheThread) {
  service.knobs({{"stopReading", true}});
  // A greeting far larger than the socket buffers: the write blocks.
  start(std::string(32 << 20, 'k'));
  ASSERT_TRUE(service.wait_event("connect"));
  std::this_thread::sleep_for(500ms);
  const auto stopped_at = Clock::now();
  // The write gives up after its limit, then the pause, then the flag.
  EXPECT_TRUE(stop_within(falloff_write_limit + falloff_retry_pause + 4s));
  EXPECT_LT(Clock::now() - stopped_at, falloff_write_limit + falloff_retry_pause + 4s);
  EXPECT_EQ(service.count("connect"), 1);
}

// A service that sends a byte a second and never ends its line: the read
// limit covers the whole line, so PING still goes out every 2 s and a stop is
// seen within them, however the bytes trickle.
TEST_F(FalloffClient, ATrickleOfBytesStillGetsAPingAndAStopWithinTheReadLimit) {
  service.knobs({{"trickleMs", 1000}});
  handshake();
  const auto accepted = Clock::now();
  ASSERT_TRUE(service.wait_for([&](const json& e) { return e.at("event") == "ping"; }, 4s))
      << "a PING within the read limit";
  EXPECT_LT(Clock::now() - accepted, 3500ms);
  const auto stopped_at = Clock::now();
  EXPECT_TRUE(stop_within(3500ms)) << "the stop flag alone, seen at the next limit";
  EXPECT_LT(Clock::now() - stopped_at, 3500ms);
  EXPECT_TRUE(service.wait_event("close", 2s)) << "the connection ends with the thread";
}

TEST_F(FalloffClient, AStopInTheUpdatePhaseEndsWithinTheReadLimit) {
  handshake();
  const auto stopped_at = Clock::now();
  EXPECT_TRUE(stop_within(3500ms));
  EXPECT_LT(Clock::now() - stopped_at, 3500ms);
  EXPECT_TRUE(service.wait_event("close", 2s));
}

TEST_F(FalloffClient, AStopDuringThePauseOpensNoNewConnection) {
  service.knobs({{"challengeLine", "CHALLENGE"}});
  start();
  ASSERT_TRUE(service.wait_event("close"));
  EXPECT_TRUE(stop_within(5s));
  service.drain(1000ms);
  EXPECT_EQ(service.count("connect"), 1);
}

}  // namespace
}  // namespace voice
