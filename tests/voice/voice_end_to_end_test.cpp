// Proximity voice end to end, through the voice commands as the dispatcher
// calls them: Debian's voice server with the enrollment token as its
// password, the stand-in proximity service, a private PulseAudio daemon per
// test (Speakers, micfeed and TestMic over micfeed's monitor), keys through
// XTest on the test's X server. Our user is "VC-alice"; the voice peer
// "VC-bob" talks and listens on the other side. Waits are generous and
// sound is judged by ratios and correlations: the machine may be busy.
#include "voice/manager/voice_manager.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <fcntl.h>
#include <unistd.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <fstream>
#include <iterator>
#include <map>
#include <numbers>

#include "app/secret_entries.h"
#include "jittery_link.h"
#include "json_lines_process.h"
#include "mumble_protocol/mumble_proto.pb.h"
#include "pulse_session.h"
#include "sound_analysis.h"
#include "support/murmur_server.hpp"
#include "support/silent_listener.hpp"
#include "voice/manager/trusted_ca.h"
#include "voice/shared/voice_shared.h"
#include "voice_lab.h"
#include "voice_peer_process.h"
#include "wav.h"

// After the voice headers: Xlib defines Status, which protobuf declares.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x11_probe.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
namespace mp = mumble_protocol;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::eventually;

const std::string token = "enrol-e2e-41b7";
const std::string opening = "Opening the private Tarnwick voice session\u2026";
const std::string synchronizing = "Connected \u2014 synchronizing proximity";
const std::string waiting = "Connected \u2014 waiting for live proximity data";
const std::string active = "Tarnwick proximity voice is active";

// A command that answers an error fails the test with the error's text.
::testing::AssertionResult answered_null(const CommandAnswer& answer) {
  if (!answer.ok()) return ::testing::AssertionFailure() << "answered the error: " << answer.error();
  if (answer.value() != "null") return ::testing::AssertionFailure() << "answered " << answer.value();
  return ::testing::AssertionSuccess();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server's certificate comes from the build's development CA, which the
// program trusts as compiled in; a build without one uses a CA of the test's.
mp::test::TestPki voice_pki() {
#ifdef TARNWICK_VOICE_DEV_CA_DIR
  mp::test::PemPair ca;
  ca.cert_pem = read_text(TARNWICK_VOICE_DEV_CA_DIR "/ca.pem");
  ca.key_pem = read_text(TARNWICK_VOICE_DEV_CA_DIR "/ca-key.pem");
  return mp::test::make_test_pki(ca);
#else
  return mp::test::make_test_pki();
#endif
}

std::vector<std::string> trusted_cas(const mp::test::TestPki& pki) {
#ifdef TARNWICK_VOICE_DEV_CA_DIR
  (void)pki;
  return compiled_in_trusted_ca_pems();
#else
  return {pki.ca.cert_pem};
#endif
}

class VoiceEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(pulse.failure(), "");
    ASSERT_EQ(server.failure(), "");
    // The identity's key goes where the program puts it without a keyring.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    falloff.knobs({{"holdChallengeMs", 1000}});
    manager = make_manager(trusted_cas(pki));
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "run under tests/support/with-x11";
  }
  void TearDown() override {
    if (display) {
      x11_probe::fake_key(display, XK_v, false);
      x11_probe::fake_key(display, XK_Control_L, false);
      XCloseDisplay(display);
    }
    if (manager) manager->shutdown();
  }

  std::shared_ptr<VoiceManager> make_manager(std::vector<std::string> cas) {
    return std::make_shared<VoiceManager>(VoiceManagerOptions{
        .identity_key_store =
            std::make_shared<platform::SystemSecretStore>(app::voice_identity_key_entry, data.path()),
        .extra_trusted_ca_pems = std::move(cas),
        .blocking_executor = blocking.get_executor()});
  }
  VoiceCredentials credentials(std::string password = token) const {
    return credentials_at(server.port(), std::move(password));
  }
  VoiceCredentials credentials_at(std::uint16_t voice_port, std::string password = token) const {
    return test::loopback_credentials("VC-alice", std::move(password), voice_port,
                                      static_cast<std::uint16_t>(falloff.port()));
  }
  CommandAnswer connect(VoiceCredentials c) { return tasks.run(voice_connect(data.path(), manager, std::move(c))); }
  json status() {
    const CommandAnswer answer = tasks.run(voice_status(manager));
    return answer.ok() ? json::parse(answer.value()) : json{{"error", answer.error()}};
  }
  bool detail_becomes(const std::string& detail, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return status().value("detail", "") == detail; }, limit);
  }
  std::unique_ptr<test::VoicePeerProcess> bob(std::vector<std::string> extra) { return bob_at(server.port(), extra); }
  std::unique_ptr<test::VoicePeerProcess> bob_at(std::uint16_t voice_port, std::vector<std::string> extra) {
    const std::string ca = data.path() + "/server-ca.pem";
    std::ofstream(ca) << pki.ca.cert_pem;
    std::vector<std::string> args{"--name", "VC-bob", "--password", token, "--ca", ca};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<test::VoicePeerProcess>(TARNWICK_VOICE_PEER, voice_port, args);
    EXPECT_TRUE(peer->wait_event("synced", 15s)) << peer->process().standard_error();
    return peer;
  }
  void hold_keys(bool down) {
    x11_probe::fake_key(display, XK_Control_L, down);
    x11_probe::fake_key(display, XK_v, down);
    XSync(display, False);
  }
  std::shared_ptr<VoiceShared> session_record() {
    auto slot = manager->try_lock_session();
    return slot && slot->session() ? slot->session()->shared : nullptr;
  }
  bool no_streams_of_ours() {
    return eventually([] { return test::our_streams("sink-inputs") == 0 && test::our_streams("source-outputs") == 0; });
  }

  testing_support::PulseSession pulse;
  testing_support::TempDir data;
  mp::test::TestPki pki = voice_pki();
  mp::test::MurmurServer server{pki, mp::test::MurmurOptions{.server_password = token}};
  test::FalloffService falloff{TARNWICK_NODE, TARNWICK_FALLOFF_SERVICE};
  asio::thread_pool blocking{2};
  test::TaskThreads tasks;
  std::shared_ptr<VoiceManager> manager;
  Display* display = nullptr;
};

TEST_F(VoiceEndToEnd, StatusFollowsTheConnectInOrderAndUdpComesUp) {
  auto connecting = tasks.start(voice_connect(data.path(), manager, credentials()));
  const std::map<std::pair<std::string, std::string>, int> order = {
      {{"disconnected", "Voice is off"}, 0}, {{"connecting", opening}, 1}, {{"connected", synchronizing}, 2},
      {{"connected", waiting}, 3},           {{"connected", active}, 4}};
  std::vector<int> seen;
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end && (seen.empty() || seen.back() != 4)) {
    const json s = status();
    const auto rank = order.find({s.value("state", ""), s.value("detail", "")});
    ASSERT_NE(rank, order.end()) << s.dump();
    if (seen.empty() || seen.back() != rank->second) seen.push_back(rank->second);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(answered_null(connecting.get()));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  for (int expected : {1, 3, 4}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << "never saw rank " << expected;
  }
  EXPECT_TRUE(eventually([&] { return status().value("udpActive", false); }, 15s)) << status().dump();
}

TEST_F(VoiceEndToEnd, PushToTalkSendsTheSpeechOnlyWhileTheKeysAreHeld) {
  auto peer = bob({"--record", data.path(), "--packets"});
  ASSERT_TRUE(answered_null(voice_set_ptt_binding(*manager, "control+KeyV")));
  ASSERT_TRUE(answered_null(connect(credentials())));
  ASSERT_TRUE(detail_becomes(active)) << status().dump();
  const auto alice = peer->session_of("VC-alice");
  ASSERT_TRUE(alice);
  const std::string speech = test::make_speech(data.path(), 14.0);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";

  auto mouth = test::start_playing("micfeed", speech);
  std::this_thread::sleep_for(2500ms);
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  const auto pressed = now_ms();
  hold_keys(true);
  EXPECT_TRUE(eventually([&] { return status().value("pttActive", false); }, 2s));
  std::this_thread::sleep_for(4s);
  const auto released = now_ms();
  hold_keys(false);
  std::this_thread::sleep_for(3s);
  mouth.reset();
  peer->drain(500ms);

  std::vector<std::uint64_t> frames;
  std::vector<long long> frame_times;
  std::vector<long long> terminator_times;
  for (const json& p : peer->events("packet")) {
    if (p.at("session") != *alice) continue;
    if (p.at("terminator").get<bool>()) {
      terminator_times.push_back(p.at("at").get<long long>());
    } else {
      frames.push_back(p.at("frame").get<std::uint64_t>());
      frame_times.push_back(p.at("at").get<long long>());
    }
  }
  ASSERT_GE(frames.size(), 120u) << "about 4 s of 20 ms frames";
  EXPECT_LE(frames.size(), 230u);
  EXPECT_EQ(frames.front(), 0u);
  int out_of_order = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) out_of_order += frames[i] <= frames[i - 1];
  EXPECT_LE(out_of_order, 3) << "frame numbers rise";
  ASSERT_EQ(terminator_times.size(), 1u) << "one end of transmission, after the release";
  EXPECT_GE(terminator_times[0], frame_times.back());
  // Keys up, nothing: no frame before the press or well after the release.
  EXPECT_GE(frame_times.front(), pressed);
  EXPECT_LE(frame_times.back(), released + 1000);

  // What VC-bob heard is the speech: its loudness over time follows the
  // speech file's.
  peer->rewind();
  const auto file = peer->wait_for(
      [&](const json& e) { return e.value("event", "") == "recording" && e.at("session") == *alice; }, 1s);
  ASSERT_TRUE(file);
  voice_peer::WavSound heard, spoken;
  std::string error;
  ASSERT_TRUE(voice_peer::read_wav(file->at("file").get<std::string>(), heard, error)) << error;
  ASSERT_TRUE(voice_peer::read_wav(speech, spoken, error)) << error;
  const auto heard_envelope = sound::envelope(heard.samples, 960);
  const auto spoken_envelope = sound::envelope(spoken.samples, 960);
  const sound::Match match = sound::best_match(spoken_envelope, heard_envelope);
  EXPECT_GT(match.correlation, 0.6) << "at " << match.offset * 20 << " ms of the speech";
}

// Frame numbers of one speaker's packets as a voice peer saw them, talk by
// talk (a terminator ends a talk).
std::vector<std::vector<std::uint64_t>> talks_of(test::VoicePeerProcess& peer, std::uint32_t session) {
  std::vector<std::vector<std::uint64_t>> talks(1);
  for (const json& p : peer.events("packet")) {
    if (p.at("session") != session) continue;
    if (p.at("terminator").get<bool>()) {
      if (!talks.back().empty()) talks.emplace_back();
      continue;
    }
    talks.back().push_back(p.at("frame").get<std::uint64_t>());
  }
  if (talks.back().empty()) talks.pop_back();
  return talks;
}

// On a server that lets each user send 72,000 bits a second with the
// packets' overhead (Debian's own setting), a 12 s hold reaches the other
// side whole: the server forwards every frame. Where the server allows
// more, voice goes at 72 kbit/s as before.
TEST_F(VoiceEndToEnd, TheBitrateFitsTheServersBandwidthAndAHoldArrivesWhole) {
  const std::string speech = test::make_speech(data.path(), 16.0);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
  struct Case {
    std::uint32_t bandwidth;
    std::uint32_t bitrate;  // over UDP
  };
  for (const Case c : {Case{72'000, 57'200}, Case{128'000, 72'000}}) {
    SCOPED_TRACE(c.bandwidth);
    mp::test::MurmurServer limited{pki, mp::test::MurmurOptions{.server_password = token, .bandwidth = c.bandwidth}};
    ASSERT_EQ(limited.failure(), "");
    auto peer = bob_at(limited.port(), {"--packets"});
    ASSERT_TRUE(answered_null(connect(credentials_at(limited.port()))));
    ASSERT_TRUE(detail_becomes(active)) << status().dump();
    ASSERT_TRUE(eventually([&] { return status().value("udpActive", false); }, 15s)) << status().dump();
    const auto alice = peer->session_of("VC-alice");
    ASSERT_TRUE(alice);

    auto mouth = test::start_playing("micfeed", speech);
    std::this_thread::sleep_for(1s);
    voice_set_ptt(*manager, true);
    std::this_thread::sleep_for(12s);
    voice_set_ptt(*manager, false);
    std::this_thread::sleep_for(1s);
    mouth.reset();
    peer->drain(500ms);

    const auto shared = session_record();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->sent_bitrate.load(), c.bitrate) << "the encoder's own bitrate";
    const auto talks = talks_of(*peer, *alice);
    ASSERT_EQ(talks.size(), 1u) << "one talk";
    const std::vector<std::uint64_t>& frames = talks.front();
    EXPECT_GE(frames.size(), 590u) << "12 s of 20 ms frames";
    std::size_t holes = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) holes += frames[i] != frames[i - 1] + 2;
    EXPECT_EQ(holes, 0u) << "every frame was forwarded, from " << frames.front() << " to " << frames.back();
    ASSERT_TRUE(answered_null(tasks.run(voice_disconnect(manager))));
  }
}

// A 48 kHz mono WAV file: `lead` of silence, then a 440 Hz tone `length` long.
std::string tone_after_silence(const std::string& folder, std::chrono::milliseconds lead,
                               std::chrono::milliseconds length) {
  const std::string out = folder + "/tone.wav";
  const auto samples_of = [](std::chrono::milliseconds d) {
    return static_cast<std::size_t>(d.count()) * voice_peer::wav_rate / 1000;
  };
  std::vector<float> samples(samples_of(lead) + samples_of(length), 0.0f);
  for (std::size_t i = samples_of(lead); i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / voice_peer::wav_rate));
  }
  voice_peer::WavWriter(out).append(samples);
  return out;
}

// Voice from a peer over a link that holds each datagram 15 to 45 ms
// (released in order): a 10 s tone is heard whole. Audio that playout drops
// leaves no silence (playback skips ahead), so what counts is how much of
// the tone is heard: its 1000 10 ms windows, none lost and none twice.
TEST_F(VoiceEndToEnd, AToneOverAJitteryLinkIsHeardWhole) {
  testing_support::JitteryLink link(server.port(), 15ms, 45ms);
  ASSERT_EQ(link.failure(), "");
  ASSERT_TRUE(answered_null(connect(credentials_at(link.port())))) << "the link: " << link.failure();
  ASSERT_TRUE(detail_becomes(active)) << status().dump() << "; the link: " << link.failure();
  ASSERT_TRUE(eventually([&] { return status().value("udpActive", false); }, 15s)) << status().dump();
  falloff.send("UPDATE3 VC-bob 1 0");
  // The recording starts during the silence.
  auto peer = bob({"--wav", tone_after_silence(data.path(), 2s, 10s)});
  test::Recording recording("speakers.monitor", data.path() + "/jittery.raw");
  ASSERT_TRUE(peer->wait_for([](const json& e) { return e.value("event", "") == "silent"; }, 20s))
      << "the peer spoke the file to its end";
  std::this_thread::sleep_for(1s);
  const std::vector<float> left = sound::channel(recording.stop(), 0);
  EXPECT_GT(link.datagrams(), 600) << "the voice came over the link";
  const std::vector<double> windows = sound::envelope(left, 480);
  const auto heard = std::count_if(windows.begin(), windows.end(), [](double rms) { return rms > 0.1; });
  std::printf("over the jittery link: %ld of the tone's 1000 10 ms windows heard, %d datagrams\n", long(heard),
              link.datagrams());
  // 98 %: a busy machine's scheduling costs a few windows of its own; the
  // playout tests of the session record tell the link's unevenness from that.
  EXPECT_GE(heard, 980) << "the tone is heard whole";
  EXPECT_LE(heard, 1003) << "and nothing twice";
}

// A microphone whose sound the test writes itself, in large fragments as
// a device hands them over while push-to-talk waits for the key, so the
// test knows where in each fragment a sound ends. The sound server's own
// test microphone passes its sound on in pieces of half a millisecond
// whatever fragments a stream asks for, so it never shows what a large
// fragment holds from before the press. A pipe source hands on what it
// reads in one piece of at most 4096 bytes: a fragment of 4096 unsigned
// 8-bit samples (85 ms) arrives whole. The default source while it lives.
class FragmentMicrophone {
 public:
  static constexpr std::size_t fragment = 4096;

  explicit FragmentMicrophone(const std::string& folder) : fifo_(folder + "/microphone.fifo") {
    // The module makes the pipe itself.
    module_ = test::load_module("module-pipe-source source_name=fragmentmic file=" + fifo_ +
                                " format=u8 rate=48000 channels=1 source_properties=device.description=FragmentMic");
    if (module_ >= 0) fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0) testing_support::run_command("pactl set-default-source fragmentmic 2>&1");
  }
  ~FragmentMicrophone() {
    if (fd_ >= 0) ::close(fd_);
    test::unload_module(module_);
  }
  FragmentMicrophone(const FragmentMicrophone&) = delete;
  FragmentMicrophone& operator=(const FragmentMicrophone&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Hands over one fragment, whose last sample is taken in about now.
  bool hand_over(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::lround(128.0f + 127.0f * std::clamp(samples[i], -1.0f, 1.0f)));
    }
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::string fifo_;
  int module_ = -1;
  int fd_ = -1;
};

// Lengths of the runs of consecutive 10 ms windows louder than `floor`.
std::vector<std::size_t> loud_runs(const std::vector<float>& samples, double floor) {
  std::vector<std::size_t> runs;
  std::size_t run = 0;
  for (const double rms : sound::envelope(samples, 480)) {
    if (rms > floor) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run > 0) runs.push_back(run);
  return runs;
}

// While the key is up the microphone hands over large fragments, so the
// first one after a press holds up to 80 ms taken in before it. Twelve
// presses, each 10 ms before such a fragment is handed over, while a tone
// fills the microphone up to 40 ms before the press: the talk carries none
// of the tone (at most the 20 ms frame the press falls in), and all that
// came while the key was down goes out, the last fragment too, though it
// is handed over just before the release.
TEST_F(VoiceEndToEnd, ATalkCarriesNothingOfASoundThatEndedBeforeThePress) {
  FragmentMicrophone microphone(data.path());
  ASSERT_TRUE(microphone.ok()) << "the pipe source loads";
  auto peer = bob({"--record", data.path(), "--packets"});
  ASSERT_TRUE(answered_null(connect(credentials())));
  ASSERT_TRUE(detail_becomes(active)) << status().dump();
  const auto alice = peer->session_of("VC-alice");
  ASSERT_TRUE(alice);

  std::size_t tone_position = 0;
  const auto fragment_of = [&](std::size_t tone_samples) {
    std::vector<float> samples(FragmentMicrophone::fragment, 0.0f);
    for (std::size_t i = 0; i < tone_samples; ++i, ++tone_position) {
      samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * tone_position /
                                                      voice_peer::wav_rate));
    }
    return samples;
  };
  const std::vector<float> silence = fragment_of(0);
  // One press: three fragments of tone, then one whose first 35 ms are the
  // tone's end; the key goes down 10 ms before that fragment is handed over
  // and stays down for three more; then seven with the key up.
  constexpr int presses = 12;
  constexpr auto fragment_time = std::chrono::microseconds(FragmentMicrophone::fragment * 1'000'000 /
                                                           voice_peer::wav_rate);
  auto due = Clock::now();
  const auto next = [&](const std::vector<float>& samples) {
    due += fragment_time;
    std::this_thread::sleep_until(due);
    // The microphone takes a fragment in when it is handed over: a late
    // wake-up on a busy machine moves the rest of the schedule with it, so
    // the tone still ends well before the press that follows.
    due = std::max(due, Clock::now());
    return microphone.hand_over(samples);
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next(silence));
  for (int press = 0; press < presses; ++press) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(fragment_of(FragmentMicrophone::fragment)));
    std::this_thread::sleep_until(due + fragment_time - 10ms);
    ASSERT_TRUE(answered_null(voice_set_ptt(*manager, true)));
    ASSERT_TRUE(next(fragment_of(voice_peer::wav_rate * 35 / 1000)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(silence));
    ASSERT_TRUE(answered_null(voice_set_ptt(*manager, false)));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(next(silence));
  }
  peer->drain(500ms);

  const auto talks = talks_of(*peer, *alice);
  std::vector<std::size_t> lengths;
  for (const auto& frames : talks) lengths.push_back(frames.size());
  std::printf("frames of each talk: %s\n", ::testing::PrintToString(lengths).c_str());
  ASSERT_EQ(talks.size(), std::size_t(presses)) << "each press a talk";
  // The key is down for 10 ms and three fragments: about 13 frames.
  for (const auto& frames : talks) EXPECT_GE(frames.size(), 12u) << "what came while the key was down went out";
  peer->rewind();
  const auto file = peer->wait_for(
      [&](const json& e) { return e.value("event", "") == "recording" && e.at("session") == *alice; }, 1s);
  ASSERT_TRUE(file);
  voice_peer::WavSound heard;
  std::string error;
  ASSERT_TRUE(voice_peer::read_wav(file->at("file").get<std::string>(), heard, error)) << error;
  const std::vector<std::size_t> runs = loud_runs(heard.samples, 0.05);
  std::printf("10 ms windows of the tone heard, run by run: %s\n", ::testing::PrintToString(runs).c_str());
  EXPECT_LE(runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()), 2u)
      << "no talk carries more than 20 ms of the tone";
}

TEST_F(VoiceEndToEnd, ProximityUpdatesPlaceTheSpeakerLeftRightOrNowhere) {
  const CommandAnswer devices = tasks.run(voice_devices(manager));
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(devices.value(), R"([[{"name":"TestMic","isDefault":true}],)"
                             R"([{"name":"Speakers","isDefault":true},{"name":"micfeed","isDefault":false}]])");

  auto peer = bob({"--tone", "440", "--level", "0.4"});
  ASSERT_TRUE(answered_null(connect(credentials())));
  ASSERT_TRUE(detail_becomes(active)) << status().dump();
  ASSERT_TRUE(peer->wait_event("speaking"));

  struct Placement {
    std::string update;
    double left_over_right;  // at least this much louder on the left (or, below 1, on the right)
    bool heard;
  };
  const Placement placements[] = {{"UPDATE3 VC-bob 1 -1", 10.0, true},
                                  {"UPDATE3 VC-bob 1 1", 0.1, true},
                                  {"UPDATE3", 0.0, false}};
  int take = 0;
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.update);
    falloff.send(p.update);
    std::this_thread::sleep_for(1500ms);
    test::Recording recording("speakers.monitor", data.path() + "/take" + std::to_string(++take) + ".raw");
    std::this_thread::sleep_for(1500ms);
    const std::vector<float> both = recording.stop();
    ASSERT_GT(both.size(), 48'000u) << "a second of sound was recorded";
    const double left = sound::rms(sound::channel(both, 0));
    const double right = sound::rms(sound::channel(both, 1));
    if (!p.heard) {
      EXPECT_LT(std::max(left, right), 0.002) << left << " " << right;
    } else if (p.left_over_right > 1) {
      EXPECT_GT(left, 0.05);
      EXPECT_GT(left, p.left_over_right * right) << left << " " << right;
    } else {
      EXPECT_GT(right, 0.05);
      EXPECT_LT(left, p.left_over_right * right) << left << " " << right;
    }
  }
}

TEST_F(VoiceEndToEnd, AWrongTokenIsTheServersReasonAndStays) {
  ASSERT_TRUE(answered_null(connect(credentials("not-the-token"))));
  ASSERT_TRUE(eventually([&] { return status().value("state", "") == "error"; }, 15s)) << status().dump();
  const std::string reason = status().value("detail", "");
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "Voice connection was lost");
  EXPECT_NE(reason, "Voice enrollment rejected") << "murmurd gives a reason";
  auto slot_loop_ended = [&] {
    auto slot = manager->try_lock_session();
    return slot && slot->session() && slot->session()->event_loop.finished();
  };
  EXPECT_TRUE(eventually(slot_loop_ended));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(status().value("detail", ""), reason) << "still there after the loop ended";
}

TEST_F(VoiceEndToEnd, ServerConnectionFailuresLeaveNoStreams) {
  // Nobody listens: at once.
  VoiceCredentials nowhere = credentials();
  nowhere.mumble_port = mp::test::free_loopback_port();
  auto started = Clock::now();
  CommandAnswer answer = connect(nowhere);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Voice server connection failed: IO error: ", 0), 0u) << answer.error();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(no_streams_of_ours());

  // A listener that never answers: after the 10 s limit.
  mp::test::SilentListener silent;
  VoiceCredentials mute = credentials();
  mute.mumble_port = silent.port();
  started = Clock::now();
  answer = connect(mute);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Voice server connection failed: connection to 127.0.0.1:" + std::to_string(silent.port()) + " timed out");
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 20s);
  EXPECT_TRUE(no_streams_of_ours()) << "the audio engine ended with the failed connect";
  EXPECT_EQ(status().value("state", ""), "disconnected");

  // A certificate from another CA: the TLS client's own text.
  manager = make_manager({mp::test::make_test_pki().ca.cert_pem});
  answer = connect(credentials());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Voice server connection failed: IO error: ", 0), 0u) << answer.error();
  EXPECT_NE(answer.error().find("certificate verify failed"), std::string::npos) << answer.error();
  EXPECT_TRUE(no_streams_of_ours());
}

TEST_F(VoiceEndToEnd, ShutdownWithTheSlotHeldStopsOnlyTheObserverThenDisconnectEndsAll) {
  auto peer = bob({});
  ASSERT_TRUE(answered_null(voice_set_ptt_binding(*manager, "control+KeyV")));
  ASSERT_TRUE(answered_null(connect(credentials())));
  ASSERT_TRUE(detail_becomes(active)) << status().dump();
  const auto alice = peer->session_of("VC-alice");
  ASSERT_TRUE(alice);
  hold_keys(true);
  ASSERT_TRUE(eventually([&] { return status().value("pttActive", false); }, 3s));
  EXPECT_EQ(test::our_streams("sink-inputs"), 1);
  EXPECT_EQ(test::our_streams("source-outputs"), 1);

  {
    auto held = manager->try_lock_session();
    ASSERT_TRUE(held);
    manager->shutdown();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(status().value("pttActive", true)) << "the observer stopped with the keys still held";
  EXPECT_EQ(status().value("detail", ""), active) << "the session goes on";
  peer->drain(1000ms);
  EXPECT_EQ(peer->count("user_left"), 0);

  falloff.drain(300ms);  // events are read as the test asks for them
  const int connections = falloff.count("connect");
  ASSERT_GE(connections, 1);
  ASSERT_TRUE(answered_null(tasks.run(voice_disconnect(manager))));
  const auto disconnected = Clock::now();
  peer->rewind();
  EXPECT_TRUE(peer->wait_for(
      [&](const json& e) { return e.value("event", "") == "user_left" && e.at("session") == *alice; }, 5s))
      << "VC-bob sees us leave";
  falloff.rewind();
  EXPECT_TRUE(falloff.wait_event("close", 4s)) << "the proximity connection closes";
  EXPECT_LT(Clock::now() - disconnected, 3500ms);
  falloff.drain(4000ms);
  EXPECT_EQ(falloff.count("connect"), connections) << "no reconnect";
  EXPECT_TRUE(no_streams_of_ours());
}

}  // namespace
}  // namespace voice
