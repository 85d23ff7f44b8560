// The voice benchmark's program (run it through tools/bench/measure-voice,
// which gives it a private PulseAudio daemon). Prints, does not judge:
//
// Mouth to ear: tone bursts are played into micfeed; our session talks in
// open mic; a listener session (a second manager with its own data folder,
// to which the stand-in proximity service sends "UPDATE3 <talker> 1 0")
// plays on Speakers. micfeed's monitor and Speakers' monitor are looped
// into the left and right of a 2-channel null sink recorded with parec;
// the latency of a burst is the difference of its onsets, less the probe
// path's own difference, which is measured first by playing bursts into
// both sinks at the same time (a run whose probe path cannot be measured
// says so and gives no figure). Then the same with the talker in voice
// activation and the bursts far apart, so that each burst starts a talk
// and finds the listener's playback paused; and once more in push-to-talk,
// the key going down as each burst is due (by the bench's clock from the
// player's start, so the press leads the sound by the player's start-up),
// which finds the talker's microphone in its large idle fragments. Last, the
// open-mic figure again with the listener behind a jittery link (each
// datagram held 15 to 45 ms, released in order). While the bursts play, the
// queues along the way are sampled: the talker's capture ring, the
// listener's speaker queues, and the daemon's view of every stream.
//
// CPU: one session in open mic with speech looping into micfeed, hearing a
// voice peer that speaks; utime + stime of this process over 30 s; then the
// same session idle (push-to-talk, nobody talking). Each figure is followed
// by the process's threads: their CPU and how often they went to sleep.
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "fake_store.h"
#include "jittery_link.h"
#include "json_lines_process.h"
#include "sound_analysis.h"
#include "support/murmur_server.hpp"
#include "voice/manager/voice_manager.h"
#include "voice/shared/voice_shared.h"
#include "voice_lab.h"
#include "voice_peer_process.h"

namespace {

using namespace std::chrono_literals;
namespace mp = mumble_protocol;
namespace sound = voice::sound;
using json = nlohmann::json;
using voice::test::TaskThreads;

const std::string password = "bench-voice-pass";

struct Bench {
  testing_support::TempDir folder;
  mp::test::TestPki pki = mp::test::make_test_pki();
  mp::test::MurmurServer server{pki, mp::test::MurmurOptions{.server_password = password}};
  voice::test::FalloffService falloff{TARNWICK_NODE, TARNWICK_FALLOFF_SERVICE};
  asio::thread_pool blocking{2};
  TaskThreads tasks;

  std::shared_ptr<voice::VoiceManager> manager() {
    return std::make_shared<voice::VoiceManager>(
        voice::VoiceManagerOptions{.identity_key_store = std::make_shared<voice::test::FakeStore>(),
                                   .extra_trusted_ca_pems = {pki.ca.cert_pem},
                                   .blocking_executor = blocking.get_executor()});
  }
  voice::VoiceCredentials credentials(const std::string& name, std::uint16_t voice_port) const {
    return voice::test::loopback_credentials(name, password, voice_port, static_cast<std::uint16_t>(falloff.port()));
  }
  std::string status_of(const std::shared_ptr<voice::VoiceManager>& m) {
    const voice::CommandAnswer answer = tasks.run(voice::voice_status(m));
    return answer.ok() ? answer.value() : answer.error();
  }
  // Connects `m` as `name` (to the server, or to what stands at
  // `voice_port`) and waits until the proximity service accepted it.
  bool join(const std::shared_ptr<voice::VoiceManager>& m, const std::string& name, const std::string& data,
            std::optional<std::uint16_t> voice_port = std::nullopt) {
    const voice::CommandAnswer answer =
        tasks.run(voice::voice_connect(data, m, credentials(name, voice_port.value_or(server.port()))));
    if (!answer.ok()) {
      std::cerr << name << ": " << answer.error() << "\n";
      return false;
    }
    const bool active = voice::test::eventually(
        [&] { return json::parse(status_of(m)).at("detail").get<std::string>().starts_with("Tarnwick proximity"); },
        15s);
    if (!active) std::cerr << name << ": " << status_of(m) << "\n";
    return active;
  }
  std::string folder_for(const std::string& name) {
    const std::string path = folder.path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
};

voice::VoiceSettings mode(const std::string& name) {
  voice::VoiceSettings settings;
  settings.mode = name;
  return settings;
}

// Onset pairs of one recording of the probe: each left (micfeed) onset with
// the first right (Speakers) onset from `before` ahead of it to half a
// second after it, in milliseconds. The probe path's own difference may be
// slightly negative; voice always comes later.
std::vector<double> onset_differences(const std::vector<float>& probe, std::size_t before = 0) {
  const auto left = sound::onsets(sound::channel(probe, 0), 0.1f, sound::rate / 5);
  const auto right = sound::onsets(sound::channel(probe, 1), 0.1f, sound::rate / 5);
  std::vector<double> differences;
  for (std::size_t l : left) {
    const std::size_t from = l - std::min(l, before);
    if (auto r = sound::first_between(right, from, l - from + sound::rate / 2)) {
      differences.push_back((static_cast<double>(*r) - static_cast<double>(l)) * 1000.0 / sound::rate);
    }
  }
  return differences;
}

void print_spread(const std::string& what, std::vector<double> values, std::size_t played) {
  if (values.empty()) {
    std::printf("%s: no measurement (0 of %zu bursts)\n", what.c_str(), played);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%s: median %.1f ms, min %.1f, max %.1f (%zu of %zu bursts)\n", what.c_str(), sound::median(values),
              values.front(), values.back(), values.size(), played);
}

// The probe path's own difference: the same bursts into both sinks at once,
// through a combine sink, which is warmed up first; the recording runs on
// well past the file's end. None when fewer than 6 of the 8 bursts are
// found on both sides, after three attempts.
// Offsets further apart than this before and after a run mean the probe
// path itself changed.
constexpr double max_probe_drift_ms = 10.0;

std::optional<double> calibrate_probe_path(Bench& bench, const std::string& when) {
  constexpr int count = 8;
  const int both = voice::test::load_module("module-combine-sink sink_name=both slaves=micfeed,speakers");
  const std::string bursts = voice::test::make_bursts(bench.folder_for("calibration"), count, 100ms, 600ms);
  const std::string quiet = voice::test::make_bursts(bench.folder_for("warm-up"), 0, 100ms, 1000ms);
  std::optional<double> offset;
  for (int attempt = 1; attempt <= 3 && !offset; ++attempt) {
    voice::test::play_into("both", quiet);
    voice::test::Recording recording("probe.monitor", bench.folder.path() + "/calibration.raw");
    std::this_thread::sleep_for(500ms);
    voice::test::play_into("both", bursts);
    std::this_thread::sleep_for(2s);
    const std::vector<float> probe = recording.stop();
    const std::vector<double> differences = onset_differences(probe, sound::rate / 4);
    print_spread("probe path " + when + " (Speakers' side minus micfeed's side), attempt " + std::to_string(attempt),
                 differences, count);
    if (differences.size() < count) {
      const auto left = sound::onsets(sound::channel(probe, 0), 0.1f, sound::rate / 5);
      const auto right = sound::onsets(sound::channel(probe, 1), 0.1f, sound::rate / 5);
      std::printf("  %.2f s recorded; onsets at (ms)\n  micfeed's side: ", double(probe.size() / 2) / sound::rate);
      for (auto at : left) std::printf(" %.1f", double(at) * 1000.0 / sound::rate);
      std::printf("\n  Speakers' side: ");
      for (auto at : right) std::printf(" %.1f", double(at) * 1000.0 / sound::rate);
      std::printf("\n");
    }
    if (differences.size() >= 6) offset = sound::median(differences);
  }
  voice::test::unload_module(both);
  return offset;
}

// The companion's streams and the probe's loopbacks as the daemon sees them:
// buffer plus device latency in milliseconds, by stream.
std::map<std::string, double> stream_latencies() {
  std::map<std::string, double> out;
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    const std::string text = testing_support::run_command(std::string("pactl list ") + kind + " 2>/dev/null");
    for (const std::string& block : voice::test::pactl_blocks(text)) {
      std::smatch name, buffer, device;
      if (!std::regex_search(block, name, std::regex(R"re(media\.name = "([^"]*)")re"))) continue;
      if (!std::regex_search(block, buffer, std::regex(R"(Buffer Latency: (\d+) usec)"))) continue;
      if (!std::regex_search(block, device, std::regex(R"((?:Sink|Source) Latency: (\d+) usec)"))) continue;
      out[std::string(kind) + " " + name[1].str()] = (std::stod(buffer[1]) + std::stod(device[1])) / 1000.0;
    }
  }
  return out;
}

// Samples the queues along the way from one session's microphone to the
// other's speakers until it is stopped, then prints what it saw.
class QueueProbe {
 public:
  QueueProbe(std::shared_ptr<voice::VoiceShared> talker, std::shared_ptr<voice::VoiceShared> listener)
      : talker_(std::move(talker)), listener_(std::move(listener)), thread_([this] { run(); }) {}
  ~QueueProbe() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    print();
  }

 private:
  void run() {
    auto next_pactl = std::chrono::steady_clock::now();
    while (!stopping_) {
      if (talker_) capture_.push_back(double(talker_->capture.lock()->size()) / 48.0);
      if (listener_) {
        std::size_t queued = 0;
        for (const auto& [session, queue] : *listener_->speakers.lock()) queued += queue.size();
        speakers_.push_back(double(queued) / 48.0);
      }
      if (talker_ && !talker_->status.lock()->udp_active) ++talker_tcp_;
      if (listener_ && !listener_->status.lock()->udp_active) ++listener_tcp_;
      ++samples_;
      if (std::chrono::steady_clock::now() >= next_pactl) {
        for (const auto& [name, latency] : stream_latencies()) streams_[name].push_back(latency);
        next_pactl = std::chrono::steady_clock::now() + 1s;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  static void line(const std::string& what, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("  %-62s median %6.1f ms, 95th %6.1f, max %6.1f\n", what.c_str(), sound::median(values),
                values[values.size() * 95 / 100], values.back());
  }

  void print() {
    std::printf(" queues while the bursts played (%zu samples):\n", samples_);
    line("talker's capture ring", capture_);
    line("listener's speaker queues", speakers_);
    for (const auto& [name, values] : streams_) line(name, values);
    std::printf("  voice through the TCP tunnel instead of UDP: talker %zu, listener %zu of the samples\n", talker_tcp_,
                listener_tcp_);
  }

  std::shared_ptr<voice::VoiceShared> talker_, listener_;
  std::atomic<bool> stopping_{false};
  std::vector<double> capture_, speakers_;
  std::map<std::string, std::vector<double>> streams_;
  std::size_t samples_ = 0, talker_tcp_ = 0, listener_tcp_ = 0;
  std::thread thread_;
};

std::shared_ptr<voice::VoiceShared> shared_of(voice::VoiceManager& manager) {
  auto slot = manager.try_lock_session();
  if (!slot || !slot->session()) return nullptr;
  return slot->session()->shared;
}

// One run of `count` bursts, `period` apart, from the talker's microphone to
// the listener's speakers; the latencies, less the probe path's offset. The
// loopbacks of the probe path drift by a few milliseconds, so the offset is
// measured before and after the run and their mean is taken; none when it
// cannot be measured.
std::optional<std::vector<double>> burst_latencies(Bench& bench, const std::shared_ptr<voice::VoiceManager>& talker,
                                                   const std::shared_ptr<voice::VoiceManager>& listener,
                                                   const std::string& talk_mode, const std::string& name,
                                                   int count, std::chrono::milliseconds period,
                                                   bool press_per_burst = false) {
  // The talker keeps quiet while the probe path is measured.
  bench.tasks.run(voice::voice_set_settings(talker, mode("push_to_talk")));
  const std::optional<double> before = calibrate_probe_path(bench, "before");
  if (!before) return std::nullopt;
  bench.tasks.run(voice::voice_set_settings(talker, mode(talk_mode)));
  std::this_thread::sleep_for(2s);
  const std::string bursts = voice::test::make_bursts(bench.folder_for(name), count, 100ms, period);
  std::vector<double> latencies;
  {
    QueueProbe probe(shared_of(*talker), shared_of(*listener));
    voice::test::Recording recording("probe.monitor", bench.folder.path() + "/" + name + ".raw");
    std::this_thread::sleep_for(500ms);
    if (press_per_burst) {
      // The file starts with one period of silence; each burst is held for
      // 400 ms.
      const auto started = std::chrono::steady_clock::now();
      auto player = voice::test::start_playing("micfeed", bursts);
      for (int burst = 1; burst <= count; ++burst) {
        std::this_thread::sleep_until(started + burst * period);
        voice::voice_set_ptt(*talker, true);
        std::this_thread::sleep_until(started + burst * period + 400ms);
        voice::voice_set_ptt(*talker, false);
      }
      std::this_thread::sleep_until(started + (count + 1) * period);
    } else {
      voice::test::play_into("micfeed", bursts);
    }
    std::this_thread::sleep_for(1s);
    latencies = onset_differences(recording.stop());
  }
  bench.tasks.run(voice::voice_set_settings(talker, mode("push_to_talk")));
  std::optional<double> after = calibrate_probe_path(bench, "after");
  // A loopback that raised its latency after an underrun moves the offset by
  // tens of milliseconds at once; the mean would then shift every burst by
  // half that jump. Measure again to see whether the run or only the
  // calibration after it was hit; a jump that stays gives no figure.
  for (int retry = 1; after && std::abs(*after - *before) > max_probe_drift_ms && retry <= 2; ++retry) {
    after = calibrate_probe_path(bench, "after, again");
  }
  if (!after) return std::nullopt;
  std::printf(" probe path offset %.1f ms before, %.1f ms after the run\n", *before, *after);
  if (std::abs(*after - *before) > max_probe_drift_ms) {
    std::printf(" the probe path moved by more than %.0f ms: no figure for this run\n", max_probe_drift_ms);
    return std::nullopt;
  }
  for (double& latency : latencies) latency -= (*before + *after) / 2;
  return latencies;
}

int mouth_to_ear(Bench& bench) {
  using voice::test::load_module;
  const int probe = load_module(
      "module-null-sink sink_name=probe format=float32le rate=48000 channels=2 "
      "sink_properties=device.description=probe");
  const int left = load_module(
      "module-remap-sink sink_name=probe_left master=probe channels=1 channel_map=mono master_channel_map=front-left "
      "remix=no");
  const int right = load_module(
      "module-remap-sink sink_name=probe_right master=probe channels=1 channel_map=mono "
      "master_channel_map=front-right remix=no");
  const int loop_left = load_module("module-loopback source=micfeed.monitor sink=probe_left latency_msec=20");
  const int loop_right = load_module("module-loopback source=speakers.monitor sink=probe_right latency_msec=20");
  if (std::min({probe, left, right, loop_left, loop_right}) < 0) {
    std::cerr << "cannot set up the probe sinks\n";
    return 1;
  }
  std::this_thread::sleep_for(1500ms);

  auto talker = bench.manager();
  auto listener = bench.manager();
  if (!bench.join(talker, "VC-talker", bench.folder_for("talker")) ||
      !bench.join(listener, "VC-listener", bench.folder_for("listener"))) {
    return 1;
  }
  bench.falloff.send("UPDATE3 VC-talker 1 0");
  std::this_thread::sleep_for(2s);

  int status = 0;
  const auto report = [&status](const std::string& what, const std::optional<std::vector<double>>& latencies) {
    if (!latencies) {
      std::printf("%s: the probe path could not be measured, no figure\n", what.c_str());
      status = 1;
      return;
    }
    print_spread(what, *latencies, 20);
    if (latencies->empty()) status = 1;
  };
  report("mouth to ear, open mic (target <= 60 ms)",
         burst_latencies(bench, talker, listener, "open_mic", "bursts", 20, 600ms));
  // Each burst starts a talk after 1.5 s: the voice activation's hang-over
  // has ended and the listener's playback has paused.
  report("mouth to ear at the start of a talk, voice activation (target <= 60 ms)",
         burst_latencies(bench, talker, listener, "voice_activation", "starts", 20, 1500ms));
  report("mouth to ear at the press of push-to-talk (target <= 60 ms)",
         burst_latencies(bench, talker, listener, "push_to_talk", "presses", 20, 1500ms, true));

  // The listener again, behind a jittery link.
  bench.tasks.run(voice::voice_disconnect(listener));
  testing_support::JitteryLink link(bench.server.port(), 15ms, 45ms);
  if (!link.failure().empty() || !bench.join(listener, "VC-listener", bench.folder_for("listener"), link.port())) {
    std::printf("mouth to ear over a jittery link: the link could not be set up (%s)\n", link.failure().c_str());
    status = 1;
  } else {
    bench.falloff.send("UPDATE3 VC-talker 1 0");
    std::this_thread::sleep_for(2s);
    report("mouth to ear, open mic, listener behind a link holding each datagram 15-45 ms",
           burst_latencies(bench, talker, listener, "open_mic", "jittered", 20, 600ms));
  }

  bench.tasks.run(voice::voice_disconnect(talker));
  bench.tasks.run(voice::voice_disconnect(listener));
  for (int module : {loop_right, loop_left, right, left, probe}) voice::test::unload_module(module);
  return status;
}

// Per thread of this process: name, CPU ticks, voluntary and involuntary
// context switches.
struct ThreadSample {
  std::string name;
  unsigned long long ticks = 0, voluntary = 0, involuntary = 0;
};

std::map<std::string, ThreadSample> thread_samples() {
  std::map<std::string, ThreadSample> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadSample sample;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, sample.name);
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int index = 3; fields >> field && index <= 15; ++index) {
      if (index == 14 || index == 15) sample.ticks += std::stoull(field);
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sample.voluntary = std::stoull(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) sample.involuntary = std::stoull(line.substr(27));
    }
    out[task.path().filename().string()] = sample;
  }
  return out;
}

void print_threads(const std::map<std::string, ThreadSample>& before, const std::map<std::string, ThreadSample>& after,
                   double wall) {
  for (const auto& [tid, end] : after) {
    const auto found = before.find(tid);
    if (found == before.end()) continue;
    const ThreadSample& start = found->second;
    const double cpu = double(end.ticks - start.ticks) / double(sysconf(_SC_CLK_TCK)) / wall * 100.0;
    const double sleeps = double(end.voluntary - start.voluntary) / wall;
    if (cpu == 0 && sleeps < 1) continue;
    std::printf("  thread %-7s %-16s %5.2f %% CPU, %6.1f sleeps/s, %6.1f preemptions/s\n", tid.c_str(),
                end.name.c_str(), cpu, sleeps, double(end.involuntary - start.involuntary) / wall);
  }
}

double cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Prints the CPU of this process over `period` and then its threads'.
void print_cpu_over(const char* what, std::chrono::seconds period) {
  const auto threads = thread_samples();
  const double before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(period);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double percent = (cpu_seconds() - before) / wall * 100.0;
  const auto threads_after = thread_samples();
  std::printf("%s: %.2f %%\n", what, percent);
  print_threads(threads, threads_after, wall);
  std::fflush(stdout);
}

int cpu(Bench& bench, std::chrono::seconds period) {
  const std::string speech = voice::test::make_speech(bench.folder_for("speech"), period.count() + 15.0);
  if (speech.empty()) {
    std::cerr << "cannot make the speech file (espeak-ng, sox)\n";
    return 1;
  }
  auto session = bench.manager();
  bench.tasks.run(voice::voice_set_settings(session, mode("open_mic")));
  if (!bench.join(session, "VC-alice", bench.folder_for("alice"))) return 1;
  const std::string ca = bench.folder.path() + "/ca.pem";
  std::ofstream(ca) << bench.pki.ca.cert_pem;
  voice::test::VoicePeerProcess bob(TARNWICK_VOICE_PEER, bench.server.port(),
                                    {"--name", "VC-bob", "--password", password, "--ca", ca, "--wav", speech, "--loop"});
  bench.falloff.send("UPDATE3 VC-bob 1 0");
  auto mouth = voice::test::start_playing("micfeed", speech);
  std::this_thread::sleep_for(3s);
  print_cpu_over("CPU while talking and hearing one speaker (target < 3 % of one core)", period);

  bob.process().write_line("hush");
  mouth.reset();
  bench.tasks.run(voice::voice_set_settings(session, mode("push_to_talk")));
  std::this_thread::sleep_for(2s);
  print_cpu_over("CPU of an idle session (target < 0.5 % of one core)", period);
  bench.tasks.run(voice::voice_disconnect(session));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::cerr << "voice_bench needs a private sound server: run tools/bench/measure-voice\n";
    return 2;
  }
  const std::string what = argc > 1 ? argv[1] : "all";
  const std::chrono::seconds period(argc > 2 ? std::atoi(argv[2]) : 30);
  Bench bench;
  if (!bench.server.failure().empty()) {
    std::cerr << "voice server: " << bench.server.failure() << "\n";
    return 1;
  }
  std::ifstream load("/proc/loadavg");
  std::string load_average;
  std::getline(load, load_average);
  std::printf("machine load (1, 5, 15 min): %s\n", load_average.c_str());
  int status = 0;
  if (what == "all" || what == "latency") status |= mouth_to_ear(bench);
  if (what == "all" || what == "cpu") status |= cpu(bench, period);
  return status;
}
