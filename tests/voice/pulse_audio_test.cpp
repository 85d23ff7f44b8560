// The audio engine on PulseAudio: each test has a private daemon with the
// null sinks "Speakers" and "micfeed" and the microphone "TestMic" over
// micfeed's monitor. Sound is played into micfeed with paplay and recorded
// from the sinks' monitors with parec, and measured with sox. Waits are
// generous and measurements are ratios and correlations, not timings: the
// machine may be busy.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <thread>

#include "log_capture.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "pulse_session.h"
#include "sound_analysis.h"
#include "test_process.h"
#include "voice_lab.h"
#include "voice/audio/audio_engine.h"
#include "voice/manager/voice_manager.h"
#include "voice/shared/voice_shared.h"
#include "waiting.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mumble_protocol::test::LogCapture;
using test::eventually;
using test::seconds_since;
using testing_support::run_command;

const mumble_protocol::AudioFormat voice_format{48'000, 1, mumble_protocol::SampleFormat::F32};

// How many connections the companion has open to the daemon.
const std::string our_clients = "pactl list clients | grep -c 'application.name = \"Tarnwick Companion\"'";

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// sox's "stat" of one channel of a raw stereo float recording.
struct ChannelStat {
  double maximum = -1;
  double rms = -1;
};

ChannelStat sox_stat(const std::string& raw, int channel) {
  const std::string out = run_command("sox -t raw -r 48000 -e floating-point -b 32 -c 2 '" + raw + "' -n remix " +
                                      std::to_string(channel) + " stat 2>&1");
  ChannelStat stat;
  std::smatch match;
  if (std::regex_search(out, match, std::regex(R"(Maximum amplitude:\s+(-?[0-9.eE+-]+))"))) {
    stat.maximum = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(RMS\s+amplitude:\s+(-?[0-9.eE+-]+))"))) stat.rms = std::stod(match[1]);
  return stat;
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pulse_.failure(), "");
    ASSERT_GT(pulse_.daemon_pid(), 0);
  }
  void TearDown() override {
    if (pulse_.daemon_pid() > 0) kill(pulse_.daemon_pid(), SIGCONT);
    stop();
  }

  // Stops the engine; its thread closes its streams by itself.
  void stop() {
    if (handle_) handle_->stop();
    handle_.reset();
    EXPECT_TRUE(eventually([] { return our_stream("sink-inputs").empty() && our_stream("source-outputs").empty(); }))
        << "the streams were closed";
  }

  // Starts the engine of a new session with `settings` on the daemon.
  std::shared_ptr<VoiceShared> start(VoiceSettings settings = {}) {
    auto shared = VoiceShared::create(std::move(settings), VoiceCredentials{}, "fingerprint", nullptr, nullptr);
    auto handle = start_audio_engine(default_audio_backend(), shared, threads_);
    EXPECT_TRUE(handle.ok()) << handle.error();
    if (handle.ok()) handle_.emplace(std::move(handle).value());
    return shared;
  }

  // Waits until every sink that plays has a short latency. An idle null
  // sink renders up to 2 s ahead, and a stream that joins it is heard only
  // once that has played out: a start-up effect of the test sinks.
  static void settle() {
    const bool settled = eventually([] {
      for (const std::string& sink : test::pactl_blocks(run_command("pactl list sinks"))) {
        std::smatch latency;
        if (sink.find("State: RUNNING") == std::string::npos) continue;
        if (!std::regex_search(sink, latency, std::regex(R"(Latency: (\d+) usec)"))) return false;
        if (std::stol(latency[1]) > 50'000) return false;
      }
      return true;
    });
    EXPECT_TRUE(settled) << run_command("pactl list sinks | grep -E 'Name|State|Latency'");
  }

  std::string temp(const std::string& name) const { return dir_.path() + "/" + name; }

  // The index of the companion's stream among `pactl list KIND` ("sink-inputs",
  // "source-outputs"), or "" when it has none there.
  static std::string our_stream(const std::string& kind) {
    for (const std::string& stream : test::pactl_blocks(run_command("pactl list " + kind))) {
      if (stream.find("application.name = \"Tarnwick Companion\"") == std::string::npos) continue;
      const auto hash = stream.find('#');
      return stream.substr(hash + 1, stream.find('\n') - hash - 1);
    }
    return "";
  }


  testing_support::PulseSession pulse_;
  testing_support::TempDir dir_;
  // Ends before the daemon's session: the engine threads close their streams first.
  ThreadSet threads_;
  std::optional<AudioEngineHandle> handle_;
};

// ---- devices ---------------------------------------------------------------

std::string devices_answer() {
  auto manager = std::make_shared<VoiceManager>();
  asio::io_context io;
  std::optional<CommandAnswer> answer;
  asio::co_spawn(io, voice_devices(manager), [&](std::exception_ptr, CommandAnswer result) { answer = std::move(result); });
  io.run();
  if (!answer) return "no answer";
  return answer->ok() ? answer->value() : "error: " + answer->error();
}

TEST_F(PulseAudioTest, VoiceDevicesListsSinksAndNonMonitorSourcesWithTheServersDefaults) {
  EXPECT_EQ(devices_answer(), R"([[{"name":"TestMic","isDefault":true}],)"
                              R"([{"name":"Speakers","isDefault":true},{"name":"micfeed","isDefault":false}]])");
  run_command("pactl set-default-sink micfeed");
  EXPECT_EQ(devices_answer(), R"([[{"name":"TestMic","isDefault":true}],)"
                              R"([{"name":"Speakers","isDefault":false},{"name":"micfeed","isDefault":true}]])");
  run_command("pactl set-default-source micfeed.monitor");
  EXPECT_EQ(devices_answer(), R"([[{"name":"TestMic","isDefault":false}],)"
                              R"([{"name":"Speakers","isDefault":false},{"name":"micfeed","isDefault":true}]])")
      << "a monitor as default source is no default input";
  run_command("pactl set-default-source testmic");
  run_command("pactl unload-module module-virtual-source");
  ASSERT_NE(run_command("pactl info"), "");
  EXPECT_NE(run_command("pactl info | grep 'Default Source'").find(".monitor"), std::string::npos)
      << "without TestMic the server falls back to a monitor";
  EXPECT_EQ(devices_answer(), R"([[],[{"name":"Speakers","isDefault":false},{"name":"micfeed","isDefault":true}]])");
}

TEST_F(PulseAudioTest, AStoppedDaemonGetsTwoSecondsAndTheCallersExecutorGoesOn) {
  auto manager = std::make_shared<VoiceManager>();
  asio::io_context io;
  std::optional<CommandAnswer> answer;
  double answered_after = 0;
  ASSERT_EQ(kill(pulse_.daemon_pid(), SIGSTOP), 0);
  const auto start = Clock::now();
  asio::co_spawn(io, voice_devices(manager), [&](std::exception_ptr, CommandAnswer result) {
    answered_after = seconds_since(start);
    answer = std::move(result);
  });
  // Another command on the same one-thread executor answers meanwhile.
  double status_after = -1;
  asio::co_spawn(io, voice_status(manager), [&](std::exception_ptr, CommandAnswer) { status_after = seconds_since(start); });
  io.run();
  kill(pulse_.daemon_pid(), SIGCONT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ok() ? answer->value() : answer->error(), "Audio devices did not answer in time");
  EXPECT_GE(answered_after, 1.9);
  EXPECT_LT(answered_after, 3.0);
  EXPECT_GE(status_after, 0.0);
  EXPECT_LT(status_after, 1.0);
  EXPECT_EQ(devices_answer().substr(0, 22), R"([[{"name":"TestMic","i)") << "the daemon answers again";
}

TEST_F(PulseAudioTest, AStoppedDaemonAnswersTheStartTimeOutAndTheLateThreadLeavesNoStreams) {
  ASSERT_EQ(kill(pulse_.daemon_pid(), SIGSTOP), 0);
  auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fingerprint", nullptr, nullptr);
  const auto start = Clock::now();
  auto handle = start_audio_engine(default_audio_backend(), shared, threads_);
  const double answered = seconds_since(start);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), "Audio devices did not start in time");
  EXPECT_GE(answered, 7.9);
  EXPECT_LT(answered, 8.9);
  // The engine thread gives up at 9 s, while the daemon is still stopped.
  std::this_thread::sleep_for(1500ms);
  kill(pulse_.daemon_pid(), SIGCONT);
  EXPECT_TRUE(eventually([] { return run_command(our_clients) == "0\n"; })) << "the late connection was closed";
}

TEST(PulseAudioDead, NoDaemonAnswersTheConnectionError) {
  testing_support::PulseSession dead(true);
  ASSERT_EQ(dead.failure(), "");
  const auto start = Clock::now();
  EXPECT_EQ(devices_answer(), "error: Connection refused");
  auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fingerprint", nullptr, nullptr);
  ThreadSet threads;
  auto handle = start_audio_engine(default_audio_backend(), shared, threads);
  EXPECT_EQ(handle.ok() ? "started" : handle.error(), "Connection refused");
  EXPECT_LT(seconds_since(start), 2.0) << "nothing waits for a server that is not there";
}

// ---- capture ---------------------------------------------------------------

// RMS per 20 ms (960 samples).
std::vector<double> envelope(const std::vector<float>& samples) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 960 <= samples.size(); at += 960) {
    double sum = 0;
    for (std::size_t i = at; i < at + 960; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / 960));
  }
  return out;
}

// The best Pearson correlation of `pattern` against `signal` over all lags.
double best_correlation(const std::vector<double>& signal, const std::vector<double>& pattern, std::size_t* lag) {
  double best = -1;
  for (std::size_t shift = 0; shift + pattern.size() <= signal.size(); ++shift) {
    const auto from = signal.begin() + std::ptrdiff_t(shift);
    const double n = double(pattern.size());
    const double mean_s = std::accumulate(from, from + std::ptrdiff_t(pattern.size()), 0.0) / n;
    const double mean_p = std::accumulate(pattern.begin(), pattern.end(), 0.0) / n;
    double sp = 0, ss = 0, pp = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const double a = from[std::ptrdiff_t(i)] - mean_s, b = pattern[i] - mean_p;
      sp += a * b;
      ss += a * a;
      pp += b * b;
    }
    const double r = (ss > 0 && pp > 0) ? sp / std::sqrt(ss * pp) : 0;
    if (r > best) {
      best = r;
      *lag = shift;
    }
  }
  return best;
}

TEST_F(PulseAudioTest, SpeechIntoTheMicrophoneReachesTheCaptureRing) {
  const std::string wav = temp("speech.wav"), raw = temp("speech.raw");
  run_command("espeak-ng -w '" + wav + "' 'Tarnwick voice check: the quick brown fox jumps over the lazy dog.'");
  run_command("sox '" + wav + "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" + raw + "'");
  const std::vector<float> reference = read_floats(raw);
  ASSERT_GT(reference.size(), 48'000u) << "espeak-ng made no speech";

  auto shared = start();
  ASSERT_TRUE(handle_);
  EXPECT_FALSE(shared->listen_only.load());
  // Like the transmit task, take what the ring holds as it comes.
  std::vector<float> captured;
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      {
        auto ring = shared->capture.lock();
        std::vector<float> taken(ring->size());
        ring->pop_front(taken);
        captured.insert(captured.end(), taken.begin(), taken.end());
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  run_command("paplay --device=micfeed '" + wav + "'");
  std::this_thread::sleep_for(700ms);
  draining = false;
  drain.join();

  // The test microphone delivers only while something plays into micfeed,
  // so what was heard may begin with the speech itself: pad it with silence
  // on both sides, so any alignment can be found.
  std::vector<double> heard(50, 0.0);
  const std::vector<double> envelope_heard = envelope(captured), said = envelope(reference);
  heard.insert(heard.end(), envelope_heard.begin(), envelope_heard.end());
  heard.insert(heard.end(), 50, 0.0);
  ASSERT_GE(envelope_heard.size() + 5, said.size()) << "captured " << captured.size() << " samples";
  std::size_t lag = 0;
  const double correlation = best_correlation(heard, said, &lag);
  EXPECT_GT(correlation, 0.9) << "at a lag of " << int(lag * 20) - 1000 << " ms";
  const double peak_heard = *std::max_element(heard.begin(), heard.end());
  const double peak_said = *std::max_element(said.begin(), said.end());
  EXPECT_GT(peak_heard, 0.3 * peak_said) << "the speech arrives at about its level";
  std::printf("speech envelope correlation %.3f at a lag of %d ms; peak RMS %.3f heard, %.3f said\n", correlation,
              int(lag * 20) - 1000, peak_heard, peak_said);
}

// ---- playback --------------------------------------------------------------

// Plays `seconds` of a 440 Hz tone from each of `speakers` into the session
// as Opus voice, in real time, while parec records each of `monitors` from
// before the tone until a second after it.
void play_tone(VoiceShared& shared, const std::vector<std::uint32_t>& speakers, float amplitude,
               const std::vector<std::pair<std::string, std::string>>& monitors, double seconds = 1.0) {
  std::vector<std::unique_ptr<test::Recording>> recordings;
  for (const auto& [monitor, file] : monitors) {
    recordings.push_back(std::make_unique<test::Recording>(monitor, file));
    ASSERT_TRUE(recordings.back()->started()) << "parec records " << monitor;
  }
  std::vector<mumble_protocol::AudioEncoder> encoders;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    encoders.push_back(mumble_protocol::AudioEncoder::create({}, voice_format).value());
  }
  const int frames = int(seconds * 50);
  auto next = Clock::now();
  for (int f = 0; f < frames; ++f) {
    std::vector<float> samples(960);
    for (int i = 0; i < 960; ++i) {
      samples[i] = amplitude * float(std::sin(2 * M_PI * 440.0 * (f * 960 + i) / 48'000.0));
    }
    for (std::size_t s = 0; s < speakers.size(); ++s) {
      mumble_protocol::AudioPacket packet;
      packet.sender_session = speakers[s];
      packet.opus_data = encoders[s].encode(mumble_protocol::AudioBuffer::from_f32(samples, voice_format))->data;
      shared.on_udp_message(packet);
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(1s);
  for (auto& recording : recordings) recording->stop();
}

void set_aliases(VoiceShared& shared, AliasMap aliases) {
  *shared.aliases.lock() = std::make_shared<const AliasMap>(std::move(aliases));
}
void set_proximity(VoiceShared& shared, ProximityMap proximity) {
  *shared.proximity.write() = std::make_shared<const ProximityMap>(std::move(proximity));
}

TEST_F(PulseAudioTest, SpeakersAreHeardWithTheirPanAndNotAtAllWithoutProximity) {
  auto shared = start();
  ASSERT_TRUE(handle_);
  settle();
  struct Case {
    const char* what;
    std::function<void(VoiceShared&)> setup;
    std::vector<std::uint32_t> speakers;
    float amplitude;
    bool left, right;  // which channels must carry the tone
  };
  const std::vector<Case> cases = {
      {"pan -1: left only",
       [](VoiceShared& s) {
         set_aliases(s, {{5, "VC-one"}});
         set_proximity(s, {{"VC-one", {1.0f, -1.0f}}});
       },
       {5}, 0.5f, true, false},
      {"pan +1: right only", [](VoiceShared& s) { set_proximity(s, {{"VC-one", {1.0f, 1.0f}}}); }, {5}, 0.5f, false, true},
      {"an empty proximity map: silence", [](VoiceShared& s) { set_proximity(s, {}); }, {5}, 0.5f, false, false},
      {"no alias for the speaker: silence",
       [](VoiceShared& s) {
         set_proximity(s, {{"VC-one", {1.0f, 0.0f}}});
         set_aliases(s, {{6, "VC-one"}});
       },
       {5}, 0.5f, false, false},
      {"output volume 0: silence",
       [](VoiceShared& s) {
         set_aliases(s, {{5, "VC-one"}});
         s.settings.write()->output_volume = 0.0f;
       },
       {5}, 0.5f, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.setup(*shared);
    const std::string file = temp("case" + std::to_string(i) + ".raw");
    play_tone(*shared, c.speakers, c.amplitude, {{"speakers.monitor", file}});
    const ChannelStat left = sox_stat(file, 1), right = sox_stat(file, 2);
    std::printf("%s: left max %.4f rms %.4f, right max %.4f rms %.4f\n", c.what, left.maximum, left.rms, right.maximum,
                right.rms);
    ASSERT_GE(left.maximum, 0.0) << c.what << ": sox gave no statistics";
    const double loud = 0.3, quiet = 0.003;
    EXPECT_TRUE(c.left ? left.maximum > loud : left.maximum < quiet) << c.what << ": left " << left.maximum;
    EXPECT_TRUE(c.right ? right.maximum > loud : right.maximum < quiet) << c.what << ": right " << right.maximum;
  }
}

// Whether the daemon holds the companion's playback stream paused (corked).
bool playback_paused() {
  for (const std::string& stream : test::pactl_blocks(run_command("pactl list sink-inputs"))) {
    if (stream.find("application.name = \"Tarnwick Companion\"") == std::string::npos) continue;
    return stream.find("Corked: yes") != std::string::npos;
  }
  return false;
}

// How a tone was heard in a recording: its 10 ms windows with the tone, and
// the longest run of silent windows between the first and the last of
// those, where playback ran dry in the middle of the talk.
struct ToneHeard {
  long heard = 0;
  long longest_gap = 0;
  long first = -1;  // the window where it was first heard
};

ToneHeard hear_tone(const std::string& file) {
  const std::vector<float> left = sound::channel(read_floats(file), 0);
  const std::vector<double> windows = sound::envelope(left, 480);
  ToneHeard tone;
  long gap = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i] > 0.2) {
      if (tone.heard == 0) tone.first = long(i);
      ++tone.heard;
      tone.longest_gap = std::max(tone.longest_gap, gap);
      gap = 0;
    } else if (tone.heard > 0) {
      ++gap;
    }
  }
  return tone;
}

// While nobody talks the playback stream pauses, so it stops waking to
// write silence; a talk plays it again at once and is heard whole, though
// its first packets wait while the stream starts again, and the stream
// pauses again afterwards. Ten talks, each after two seconds of silence.
TEST_F(PulseAudioTest, PlaybackPausesWhileNobodyTalksAndEachTalkIsHeardWhole) {
  auto shared = start();
  ASSERT_TRUE(handle_);
  set_aliases(*shared, {{5, "VC-one"}});
  set_proximity(*shared, {{"VC-one", {1.0f, 0.0f}}});
  // A machine so busy that the sound server or this test's sender stalls
  // for a few hundred milliseconds leaves playback dry for 30 ms or more in
  // the middle of a talk, and the backlog the stall left may go; a clipped
  // start leaves no such gap. A talk the machine stalled that way does not
  // count and is played again, a few times at most.
  for (int talk = 1; talk <= 10; ++talk) {
    ToneHeard tone;
    for (int replay = 0;; ++replay) {
      EXPECT_TRUE(eventually(playback_paused)) << "talk " << talk << ": nobody talks yet, so playback pauses";
      std::this_thread::sleep_for(1s);
      const std::string file = temp("talk" + std::to_string(talk) + "-" + std::to_string(replay) + ".raw");
      play_tone(*shared, {5}, 0.5f, {{"speakers.monitor", file}});
      tone = hear_tone(file);
      std::printf("talk %d: %ld of 10 ms heard from %ld ms into the recording, at most %ld silent in a row within\n",
                  talk, tone.heard, tone.first * 10, tone.longest_gap);
      const bool stalled = tone.heard < 99 && tone.longest_gap >= 3;
      if (!stalled || replay == 4) break;
    }
    EXPECT_GE(tone.heard, 99) << "talk " << talk << ": the second is heard";
    EXPECT_LE(tone.heard, 103) << "talk " << talk << ": and nothing twice";
  }
  EXPECT_TRUE(eventually(playback_paused)) << "after the talk playback pauses again";
}

TEST_F(PulseAudioTest, TwoLoudSpeakersTogetherStayWithinFullScale) {
  auto shared = start();
  ASSERT_TRUE(handle_);
  settle();
  set_aliases(*shared, {{5, "VC-one"}, {6, "VC-two"}});
  set_proximity(*shared, {{"VC-one", {1.0f, 0.0f}}, {"VC-two", {1.0f, 0.0f}}});
  const std::string file = temp("two.raw");
  play_tone(*shared, {5, 6}, 0.9f, {{"speakers.monitor", file}});
  const std::vector<float> samples = read_floats(file);
  ASSERT_GT(samples.size(), 48'000u);
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  std::printf("two speakers at 0.9 each: peak %.4f\n", peak);
  // 1.8 before the limiter; the Speakers sink mixes in floats, so nothing
  // else would cut it.
  EXPECT_GT(peak, 0.9f);
  EXPECT_LE(peak, 1.0f);
  const ChannelStat left = sox_stat(file, 1), right = sox_stat(file, 2);
  EXPECT_GT(left.maximum, 0.9);
  EXPECT_NEAR(left.rms, right.rms, 0.05 * left.rms) << "pan 0 is heard on both sides alike";
}

TEST_F(PulseAudioTest, TheOutputDeviceSettingPicksTheSinkAndAnUnknownNamePlaysOnTheDefault) {
  struct Case {
    std::optional<std::string> output;
    bool on_micfeed;
  };
  for (const Case& c : {Case{"micfeed", true}, Case{"No Such Speakers", false}, Case{"Speakers", false}}) {
    VoiceSettings settings;
    settings.output_device = c.output;
    auto shared = start(settings);
    ASSERT_TRUE(handle_);
    settle();
    set_aliases(*shared, {{5, "VC-one"}});
    set_proximity(*shared, {{"VC-one", {1.0f, 0.0f}}});
    const std::string speakers = temp("speakers.raw"), micfeed = temp("micfeed.raw");
    play_tone(*shared, {5}, 0.5f, {{"speakers.monitor", speakers}, {"micfeed.monitor", micfeed}});
    const double on_speakers = sox_stat(speakers, 1).maximum, on_micfeed = sox_stat(micfeed, 1).maximum;
    EXPECT_GT(c.on_micfeed ? on_micfeed : on_speakers, 0.3) << c.output.value_or("-");
    EXPECT_LT(c.on_micfeed ? on_speakers : on_micfeed, 0.003) << c.output.value_or("-");
    handle_->stop();
    handle_.reset();
    ASSERT_TRUE(eventually([] { return our_stream("sink-inputs").empty(); }));
  }
}

// ---- listen-only, stream errors, latency -----------------------------------

TEST_F(PulseAudioTest, WithoutTestMicTheSessionListensOnly) {
  run_command("pactl unload-module module-virtual-source");
  auto shared = start();
  ASSERT_TRUE(handle_);
  EXPECT_TRUE(shared->listen_only.load());
  shared->on_server_sync();
  EXPECT_EQ(shared->status.lock()->detail,
            "Connected \u2014 synchronizing proximity (listen-only: no microphone detected)");
  EXPECT_EQ(our_stream("source-outputs"), "") << "no capture stream";
  EXPECT_NE(our_stream("sink-inputs"), "") << "playback runs";
}

TEST_F(PulseAudioTest, AKilledStreamSetsTheErrorAndTheOtherStreamGoesOn) {
  auto shared = start();
  ASSERT_TRUE(handle_);
  ASSERT_TRUE(eventually([&] { return shared->capture.lock()->size() > 0; }));
  const std::string sink_input = our_stream("sink-inputs");
  ASSERT_FALSE(sink_input.empty());
  run_command("pacmd kill-sink-input " + sink_input);
  EXPECT_TRUE(eventually([&] { return shared->status.lock()->detail == "Output error: Entity killed"; }))
      << shared->status.lock()->detail;
  EXPECT_EQ(shared->status.lock()->state, "error");
  {
    auto ring = shared->capture.lock();
    while (!ring->empty()) ring->pop_front();
  }
  EXPECT_TRUE(eventually([&] { return shared->capture.lock()->size() >= 4'800; })) << "capture goes on";

  const std::string source_output = our_stream("source-outputs");
  ASSERT_FALSE(source_output.empty());
  run_command("pacmd kill-source-output " + source_output);
  EXPECT_TRUE(eventually([&] { return shared->status.lock()->detail == "Microphone error: Entity killed"; }))
      << shared->status.lock()->detail;
}

TEST_F(PulseAudioTest, ADaemonThatGoesAwaySetsTheErrorWithItsText) {
  LogCapture log("tarnwick::voice::audio");
  auto shared = start();
  ASSERT_TRUE(handle_);
  ASSERT_EQ(kill(pulse_.daemon_pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const std::string detail = shared->status.lock()->detail;
    return detail == "Output error: Connection terminated" || detail == "Microphone error: Connection terminated";
  })) << shared->status.lock()->detail;
  EXPECT_EQ(shared->status.lock()->state, "error");
  handle_->stop();
  handle_.reset();
  // The engine thread still closes both streams, with no server to tell.
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> texts = log.texts();
    const auto logged = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    return logged("capture stream on \"TestMic\" closed") && logged("playback stream on \"Speakers\" closed");
  }));
}

// The latencies the streams of `direction` logged, with the capture
// fragment added to the server's figure.
std::vector<double> logged_latencies(LogCapture& log, const std::string& direction) {
  std::vector<double> out;
  const std::regex pattern(direction + R"( stream on ".*" reached a latency of ([0-9.]+) ms(, plus fragments of ([0-9.]+) ms)?)");
  for (const std::string& text : log.texts()) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) continue;
    out.push_back(std::stod(match[1]) + (match[3].matched ? std::stod(match[3]) : 0.0));
  }
  return out;
}

// The fragments the daemon granted, in the order the stream logged them.
std::vector<double> granted_fragments(LogCapture& log) {
  std::vector<double> out;
  const std::regex granted(R"(now hands over fragments of ([0-9.]+) ms)");
  for (const std::string& text : log.texts()) {
    std::smatch found;
    if (std::regex_search(text, found, granted)) out.push_back(std::stod(found[1]));
  }
  return out;
}

// While push-to-talk waits for the key the daemon hands the microphone over
// in large fragments; the press brings back short ones at once.
TEST_F(PulseAudioTest, TheMicrophoneWaitsInLargeFragmentsOnlyUntilTheKeyGoesDown) {
  LogCapture log("tarnwick::voice::audio");
  auto shared = start();
  ASSERT_TRUE(handle_);
  ASSERT_TRUE(eventually([&] { return granted_fragments(log).size() >= 1; }));
  EXPECT_EQ(granted_fragments(log).front(), 100.0);
  shared->ptt_active->store(true);
  ASSERT_TRUE(eventually([&] { return granted_fragments(log).size() >= 2; }));
  EXPECT_EQ(granted_fragments(log).back(), 20.0);
  // Another mode needs no key: short fragments stay.
  {
    auto settings = shared->settings.write();
    settings->mode = std::string(mode_voice_activation);
  }
  shared->ptt_active->store(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(granted_fragments(log).size(), 2u);
}

TEST_F(PulseAudioTest, EachStreamReachesALatencyOfAboutTwentyMilliseconds) {
  // Open mic: the microphone hands over promptly.
  VoiceSettings open_mic;
  open_mic.mode = std::string(mode_open_mic);
  // Each stream logs its latency once, a few seconds after its start, and
  // the server's view is read once: a machine that stalls the sound server
  // or this program just then shows the stall's backlog in them. A session
  // whose streams were over is started again, a few times at most; streams
  // that keep more (the server's default buffers, long fragments) are over
  // every time.
  constexpr double bound = 45.0;
  for (int attempt = 1;; ++attempt) {
    LogCapture log("tarnwick::voice::audio");
    auto shared = start(open_mic);
    ASSERT_TRUE(handle_);
    ASSERT_TRUE(eventually([&] {
      return !logged_latencies(log, "capture").empty() && !logged_latencies(log, "playback").empty();
    }));
    EXPECT_EQ(run_command(our_clients), "1\n") << "one connection holds both streams";
    const double capture = logged_latencies(log, "capture").front(), playback = logged_latencies(log, "playback").front();
    // The server's own view of the playback stream: what it buffers plus the sink's part.
    const std::string inputs = run_command("pactl list sink-inputs");
    std::smatch buffer, sink;
    ASSERT_TRUE(std::regex_search(inputs, buffer, std::regex(R"(Buffer Latency: (\d+) usec)"))) << inputs;
    ASSERT_TRUE(std::regex_search(inputs, sink, std::regex(R"(Sink Latency: (\d+) usec)"))) << inputs;
    const double server_view = (std::stod(buffer[1]) + std::stod(sink[1])) / 1000.0;
    std::printf("attempt %d: reached latency: capture %.1f ms, playback %.1f ms; the server's playback latency %.1f ms\n",
                attempt, capture, playback, server_view);
    for (const std::string& text : log.texts()) {
      if (text.find("buffer target") != std::string::npos || text.find("fragments of") != std::string::npos) {
        std::printf("%s\n", text.c_str());
      }
    }
    if (std::max({capture, playback, server_view}) > bound && attempt < 4) {
      stop();
      ASSERT_TRUE(eventually([] { return run_command(our_clients) == "0\n"; })) << "the connection was closed";
      continue;
    }
    EXPECT_LE(capture, bound);
    EXPECT_LE(playback, bound);
    EXPECT_LE(server_view, bound);
    break;
  }
}

}  // namespace
}  // namespace voice
