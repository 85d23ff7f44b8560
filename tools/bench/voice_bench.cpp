// The voice benchmark's program (run it through tools/bench/measure-voice,
// which gives it a private PulseAudio daemon). Prints, does not judge:
//
// Mouth to ear: tone bursts are played into micfeed; our session talks in
// open mic; a listener session (a second manager with its own data folder,
// to which the stand-in proximity service sends "UPDATE3 <talker> 1 0")
// plays on Speakers. micfeed's monitor and Speakers' monitor are looped
// into the left and right of a 2-channel null sink recorded with parec;
// the latency of a burst is the difference of its onsets, less the probe
// path's own difference, which is measured once by playing bursts into
// both sinks at the same time.
//
// CPU: one session in open mic with speech looping into micfeed, hearing a
// voice peer that speaks; utime + stime of this process over 30 s; then the
// same session idle (push-to-talk, nobody talking).
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fake_store.h"
#include "json_lines_process.h"
#include "sound_analysis.h"
#include "support/murmur_server.hpp"
#include "voice/voice_manager.h"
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
  voice::VoiceCredentials credentials(const std::string& name) const {
    return voice::test::loopback_credentials(name, password, server.port(), static_cast<std::uint16_t>(falloff.port()));
  }
  std::string status_of(const std::shared_ptr<voice::VoiceManager>& m) {
    const voice::CommandAnswer answer = tasks.run(voice::voice_status(m));
    return answer.ok() ? answer.value() : answer.error();
  }
  // Connects `m` as `name` and waits until the proximity service accepted it.
  bool join(const std::shared_ptr<voice::VoiceManager>& m, const std::string& name, const std::string& data) {
    const voice::CommandAnswer answer = tasks.run(voice::voice_connect(data, m, credentials(name)));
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

// Onset pairs of one recording of the probe: left (micfeed) to the first
// right (Speakers) onset within half a second, in milliseconds.
std::vector<double> onset_differences(const std::vector<float>& probe) {
  const auto left = sound::onsets(sound::channel(probe, 0), 0.1f, sound::rate / 5);
  const auto right = sound::onsets(sound::channel(probe, 1), 0.1f, sound::rate / 5);
  std::vector<double> differences;
  for (std::size_t l : left) {
    if (auto r = sound::first_between(right, l, sound::rate / 2)) {
      differences.push_back(static_cast<double>(*r - l) * 1000.0 / sound::rate);
    }
  }
  return differences;
}

void print_spread(const std::string& what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%s: no measurement\n", what.c_str());
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%s: median %.1f ms, min %.1f, max %.1f (%zu bursts)\n", what.c_str(), sound::median(values),
              values.front(), values.back(), values.size());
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

  // The probe path's own difference: the same bursts into both sinks at once.
  const int both = load_module("module-combine-sink sink_name=both slaves=micfeed,speakers");
  const std::string calibration_bursts = voice::test::make_bursts(bench.folder_for("calibration"), 8, 100ms, 600ms);
  std::this_thread::sleep_for(1500ms);
  double offset = 0;
  {
    voice::test::Recording recording("probe.monitor", bench.folder.path() + "/calibration.raw");
    std::this_thread::sleep_for(500ms);
    voice::test::play_into("both", calibration_bursts);
    std::this_thread::sleep_for(500ms);
    const std::vector<double> differences = onset_differences(recording.stop());
    print_spread("probe path (Speakers' side minus micfeed's side)", differences);
    offset = differences.empty() ? 0 : sound::median(differences);
  }
  voice::test::unload_module(both);

  auto talker = bench.manager();
  auto listener = bench.manager();
  bench.tasks.run(voice::voice_set_settings(talker, mode("open_mic")));
  if (!bench.join(talker, "VC-talker", bench.folder_for("talker")) ||
      !bench.join(listener, "VC-listener", bench.folder_for("listener"))) {
    return 1;
  }
  bench.falloff.send("UPDATE3 VC-talker 1 0");
  std::this_thread::sleep_for(2s);

  const std::string bursts = voice::test::make_bursts(bench.folder_for("bursts"), 20, 100ms, 600ms);
  voice::test::Recording recording("probe.monitor", bench.folder.path() + "/bursts.raw");
  std::this_thread::sleep_for(500ms);
  voice::test::play_into("micfeed", bursts);
  std::this_thread::sleep_for(1s);
  std::vector<double> latencies = onset_differences(recording.stop());
  for (double& latency : latencies) latency -= offset;
  print_spread("mouth to ear (target <= 60 ms)", latencies);

  bench.tasks.run(voice::voice_disconnect(talker));
  bench.tasks.run(voice::voice_disconnect(listener));
  for (int module : {loop_right, loop_left, right, left, probe}) voice::test::unload_module(module);
  return latencies.empty() ? 1 : 0;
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

double cpu_percent_over(std::chrono::seconds period) {
  const double before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(period);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return (cpu_seconds() - before) / wall * 100.0;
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
  std::printf("CPU while talking and hearing one speaker (target < 3 %% of one core): %.2f %%\n",
              cpu_percent_over(period));
  std::fflush(stdout);

  bob.process().write_line("hush");
  mouth.reset();
  bench.tasks.run(voice::voice_set_settings(session, mode("push_to_talk")));
  std::this_thread::sleep_for(2s);
  std::printf("CPU of an idle session (target < 0.5 %% of one core): %.2f %%\n", cpu_percent_over(period));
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
