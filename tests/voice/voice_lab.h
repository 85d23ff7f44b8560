#pragma once

// What the voice tests on a real server and the voice benchmark share: the
// voice commands run as the dispatcher runs them, sound files made for the
// occasion, the private PulseAudio daemon's modules, and recordings of its
// sinks.

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "waiting.h"
#include "voice/records.h"
#include "voice/result.h"

namespace voice::test {

// The application's run time in small: command tasks on two threads.
class TaskThreads {
 public:
  TaskThreads();
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  std::future<CommandAnswer> start(asio::awaitable<CommandAnswer> task);
  // The task's answer, or "no answer in time".
  CommandAnswer run(asio::awaitable<CommandAnswer> task, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // Hands work on without waking the other thread, as the application's
  // run time does.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Credentials for `name` on a voice server and a proximity service on
// 127.0.0.1, as the stand-in back end hands them out.
VoiceCredentials loopback_credentials(std::string name, std::string token, std::uint16_t voice_port,
                                      std::uint16_t falloff_port, std::string falloff_key = "test-falloff-key");

// A 48 kHz mono WAV file of espeak-ng reading a few sentences, repeated to
// at least `seconds`; empty when it cannot be made.
std::string make_speech(const std::string& folder, double seconds);

// A 48 kHz mono WAV file: `count` bursts of a 1 kHz tone, `burst` long,
// one every `period`, the first after `period`.
std::string make_bursts(const std::string& folder, int count, std::chrono::milliseconds burst,
                        std::chrono::milliseconds period);

// Loads a module into the daemon of PULSE_SERVER; its index, or -1.
int load_module(const std::string& arguments);
void unload_module(int index);

// Plays a sound file into a sink (paplay) and waits until it has played.
bool play_into(const std::string& sink, const std::string& file);
// The same without waiting: stopped when the returned process goes.
std::unique_ptr<testing_support::ChildProcess> start_playing(const std::string& sink, const std::string& file);

// Records a source (a sink's monitor) as raw 48 kHz stereo floats until it
// is stopped.
class Recording {
 public:
  Recording(const std::string& source, std::string file);
  ~Recording();
  // Waits until parec has written its first block (it connects to the daemon
  // and starts its stream first, which a busy machine makes slow): false
  // when nothing came within `limit`.
  bool started(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the recording and gives it, interleaved.
  std::vector<float> stop();

 private:
  std::string file_;
  std::unique_ptr<testing_support::ChildProcess> parec_;
};

// The entries of a `pactl list` answer.
std::vector<std::string> pactl_blocks(const std::string& text);

// The companion's streams on the daemon: `kind` is "sink-inputs" or
// "source-outputs".
int our_streams(const std::string& kind);

}  // namespace voice::test
