/*
 * Makes test sounds, plays them into PulseAudio sinks and records the result by driving espeak-ng,
 * sox, pactl, paplay and parec, and runs command tasks on a small io_context of its own. The sound
 * helpers meet through files: the makers return a path, the players take one, and a Recording
 * reads back the raw file that parec wrote. Failures that are noticed come back as values: an
 * error answer, an empty path, -1 or false.
 */
#include "voice_lab.h"

#include <asio/co_spawn.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "wav.h"

namespace voice::test {

using Clock = std::chrono::steady_clock;
using testing_support::run_command;

TaskThreads::TaskThreads() : work_(asio::make_work_guard(io_)) {
  // The work guard must exist before these threads start, since run() returns at once on an
  // io_context that has nothing to do.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TaskThreads::~TaskThreads() {
  work_.reset();
  // stop() ends run() even while tasks are pending, so a task stuck in a wait cannot hold up the
  // joins.
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::future<CommandAnswer> TaskThreads::start(asio::awaitable<CommandAnswer> task) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  // An exception becomes an error answer here, so the caller's get() does not throw it.
  asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr failure, CommandAnswer answer) {
    promise->set_value(failure ? CommandAnswer(ErrorText{"the task failed"}) : std::move(answer));
  });
  return future;
}

CommandAnswer TaskThreads::run(asio::awaitable<CommandAnswer> task, std::chrono::milliseconds limit) {
  auto future = start(std::move(task));
  // Giving up does not cancel the task: it runs on, and its late answer goes into a promise nobody
  // reads.
  if (future.wait_for(limit) != std::future_status::ready) return ErrorText{"no answer in time"};
  return future.get();
}

VoiceCredentials loopback_credentials(std::string name, std::string token, std::uint16_t voice_port,
                                      std::uint16_t falloff_port, std::string falloff_key) {
  VoiceCredentials c;
  c.username = std::move(name);
  c.enrollment_token = std::move(token);
  c.mumble_host = "127.0.0.1";
  c.mumble_port = voice_port;
  c.falloff_host = "127.0.0.1";
  c.falloff_port = falloff_port;
  c.falloff_api_key = std::move(falloff_key);
  return c;
}

std::string make_speech(const std::string& folder, double seconds) {
  const std::string raw = folder + "/speech-22k.wav";
  const std::string once = folder + "/speech-once.wav";
  const std::string out = folder + "/speech.wav";
  run_command("espeak-ng -s 150 -w '" + raw +
              "' 'The quick brown fox jumps over the lazy dog. Meet me by the river at the old stone bridge. "
              "Seven hungry raptors were seen near the western lake this morning.' 2>&1");
  run_command("sox '" + raw + "' -r 48000 -c 1 -b 16 '" + once + "' 2>&1");
  voice_peer::WavSound sound;
  std::string error;
  // The empty check also keeps the loop below finite, since appending nothing would never reach
  // the wanted length.
  if (!voice_peer::read_wav(once, sound, error) || sound.samples.empty()) return "";
  voice_peer::WavWriter writer(out);
  do {
    writer.append(sound.samples);
  } while (writer.written() < seconds * voice_peer::wav_rate);
  return out;
}

std::string make_bursts(const std::string& folder, int count, std::chrono::milliseconds burst,
                        std::chrono::milliseconds period) {
  const std::string out = folder + "/bursts.wav";
  const std::size_t burst_samples = static_cast<std::size_t>(burst.count()) * voice_peer::wav_rate / 1000;
  const std::size_t period_samples = static_cast<std::size_t>(period.count()) * voice_peer::wav_rate / 1000;
  // One period more than `count`, because b starts at 1. With 3 bursts of 100 ms every 500 ms at
  // 48000 Hz, bursts start at samples 24000, 48000 and 72000 and the buffer holds 96000. A burst
  // must not be longer than its period, or the last one would run past the end.
  std::vector<float> samples(period_samples * (count + 1), 0.0f);
  for (int b = 1; b <= count; ++b) {
    for (std::size_t i = 0; i < burst_samples; ++i) {
      samples[b * period_samples + i] =
          0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / voice_peer::wav_rate));
    }
  }
  voice_peer::WavWriter writer(out);
  writer.append(samples);
  return out;
}

int load_module(const std::string& arguments) {
  const std::string out = run_command("pactl load-module " + arguments + " 2>/dev/null");
  try {
    // With stderr dropped, a failed load leaves no number in the text and stoi throws.
    return std::stoi(out);
  } catch (const std::exception&) {
    return -1;
  }
}

void unload_module(int index) {
  if (index >= 0) run_command("pactl unload-module " + std::to_string(index) + " 2>&1");
}

bool play_into(const std::string& sink, const std::string& file) {
  return run_command("paplay -d '" + sink + "' '" + file + "' 2>&1; echo status=$?").find("status=0") !=
         std::string::npos;
}

std::unique_ptr<testing_support::ChildProcess> start_playing(const std::string& sink, const std::string& file) {
  // exec puts paplay in the shell's place, so ending the child process ends the player itself.
  return std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec paplay -d '" + sink + "' '" + file + "'"});
}

Recording::Recording(const std::string& source, std::string file) : file_(std::move(file)) {
  parec_ = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c",
      "exec parec -d '" + source + "' --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 > '" +
          file_ + "'"});
}

Recording::~Recording() { parec_.reset(); }

bool Recording::started(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        std::error_code error;
        // On an error file_size returns the largest value, which alone would pass as a size. The
        // shell creates the file empty before parec runs, so its existence proves nothing.
        return std::filesystem::file_size(file_, error) > 0 && !error;
      },
      limit);
}

std::vector<float> Recording::stop() {
  parec_.reset();  // ends it; what it wrote so far stays in the file
  std::ifstream in(file_, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A float cut off at the end is dropped: 4103 bytes give 1025 samples.
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<std::string> pactl_blocks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

int our_streams(const std::string& kind) {
  int count = 0;
  for (const std::string& stream : pactl_blocks(run_command("pactl list " + kind + " 2>&1"))) {
    count += stream.find("application.name = \"Tarnwick Companion\"") != std::string::npos;
  }
  return count;
}

}  // namespace voice::test
