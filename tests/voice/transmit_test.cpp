// The transmit task with real Opus on a real timer; the test reads what it
// queues from the outbound-audio channel.
#include "voice/transmit/transmit.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "poison.h"
#include "voice/audio/stream_routines.h"
#include "voice/transmit/transmit_gate.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using mumble_protocol::AudioPacket;
using Clock = std::chrono::steady_clock;

struct Heard {
  AudioPacket packet;
  Clock::time_point at;
};

class TransmitTask : public ::testing::Test {
 protected:
  TransmitTask() {
    auto bell = std::make_shared<mumble_protocol::Doorbell>(strand_);
    auto [sender, receiver] = mumble_protocol::make_channel<mumble_protocol::UdpMessage>(strand_, 256, bell);
    client_.audio_tx = std::move(sender);
    receiver_ = std::move(receiver);
    // The packets are collected on the task's own thread, as they are queued.
    asio::co_spawn(strand_, collect(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TransmitTask() override {
    task_.abort();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void start() { task_ = mumble_protocol::spawn_task(strand_, voice_transmit_task(shared_, client_)); }

  void settings(const std::string& mode, float threshold = 0.035f) {
    auto guard = shared_->settings.write();
    guard->mode = mode;
    guard->activation_threshold = threshold;
  }

  // Through the capture routine, which wakes the task once a whole frame
  // waits.
  void push(const std::vector<float>& samples) { capture_input_f32(samples, 1, *shared_); }
  std::size_t waiting() { return shared_->capture.lock()->size(); }

  // Pushes one frame and waits until the task has taken it.
  void feed(float level) {
    push(frame_at(level));
    ASSERT_TRUE(until([&] { return waiting() == 0; })) << "the frame was not taken";
  }

  static std::vector<float> frame_at(float level) {
    std::vector<float> frame(transmit_frame_samples);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 ? -level : level;
    return frame;
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  std::vector<Heard> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  bool wait_heard(std::size_t count) {
    return until([&] { return heard().size() >= count; });
  }

  // Frame numbers of the packets; a terminator shows as -1.
  std::vector<long> numbers() {
    std::vector<long> out;
    for (const Heard& h : heard()) out.push_back(h.packet.is_terminator ? -1 : static_cast<long>(h.packet.frame_number));
    return out;
  }

  asio::awaitable<void> collect() {
    for (;;) {
      auto next = mumble_protocol::receive_next(&receiver_);
      std::optional<mumble_protocol::UdpMessage> message = co_await std::move(next);
      if (!message) co_return;
      std::lock_guard lock(mutex_);
      heard_.push_back({std::get<AudioPacket>(*message), Clock::now()});
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  mumble_protocol::Strand strand_ = asio::make_strand(io_.get_executor());
  std::shared_ptr<PttFlag> ptt_ = std::make_shared<PttFlag>();
  std::shared_ptr<VoiceShared> shared_ = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "", ptt_, nullptr);
  mumble_protocol::ClientHandle client_;
  mumble_protocol::Receiver<mumble_protocol::UdpMessage> receiver_;
  mumble_protocol::TaskHandle task_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Heard> heard_;
};

TEST_F(TransmitTask, PushToTalkNumbersFramesInTenMillisecondUnitsAndEndsEachTalk) {
  start();
  ptt_->store(true);
  for (int i = 0; i < 3; ++i) feed(0.25f);
  ptt_->store(false);
  feed(0.25f);
  feed(0.25f);
  ptt_->store(true);
  feed(0.25f);
  ASSERT_TRUE(wait_heard(5));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(numbers(), (std::vector<long>{0, 2, 4, -1, 0}));
  const std::vector<Heard> packets = heard();
  for (const Heard& h : packets) {
    EXPECT_EQ(h.packet.header, mumble_protocol::Header::target(0));
    EXPECT_EQ(h.packet.sender_session, 0u);
    EXPECT_TRUE(h.packet.positional_data.empty());
    EXPECT_EQ(h.packet.volume_adjustment, 0.0f);
    EXPECT_EQ(h.packet.opus_data.empty(), h.packet.is_terminator);
  }
  EXPECT_EQ(packets[3].packet.frame_number, 0u);
  // The level moves whatever the gate says.
  EXPECT_EQ(shared_->input_level.load(), 0.25f);
}

// While the key is up the microphone hands over 100 ms fragments, so the
// block that comes just after the press holds sound taken in before it:
// that stays out of the talk, all but the frame the press falls in.
TEST_F(TransmitTask, SoundTakenInBeforeThePressStaysOut) {
  start();
  push(std::vector<float>(transmit_frame_samples * 5, 0.3f));
  ASSERT_TRUE(until([&] { return waiting() == 0; }));
  ptt_->store(true);
  push(std::vector<float>(transmit_frame_samples * 10, 0.3f));
  ASSERT_TRUE(until([&] { return waiting() == 0; }));
  std::this_thread::sleep_for(30ms);
  const std::size_t from_before = heard().size();
  EXPECT_LE(from_before, 2u) << "frames of the 200 ms block taken in before the press";
  for (int i = 0; i < 3; ++i) feed(0.3f);
  ASSERT_TRUE(wait_heard(from_before + 3)) << "what comes after the press goes out";
}

// A busy machine's task may come to a talk's frames only after the key
// went up: those taken in while it was down still go out, whatever came
// after the release does not, and the talk ends.
TEST_F(TransmitTask, SoundTakenInBeforeTheReleaseGoesOutThoughTakenLate) {
  ptt_->store(true);
  std::this_thread::sleep_for(200ms);
  push(std::vector<float>(transmit_frame_samples * 10, 0.3f));
  ptt_->store(false);
  push(frame_at(0.3f));
  start();
  ASSERT_TRUE(wait_heard(11)) << "the talk's 10 frames and its end went out";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(numbers(), (std::vector<long>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, -1}));
}

TEST_F(TransmitTask, AFrameIsTakenOnlyWhenWhole) {
  start();
  settings("open_mic");
  push(std::vector<float>(transmit_frame_samples - 1, 0.125f));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(waiting(), transmit_frame_samples - 1);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(shared_->input_level.load(), 0.0f);
  push({0.125f});
  ASSERT_TRUE(wait_heard(1));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(shared_->input_level.load(), 0.125f);
}

TEST_F(TransmitTask, VoiceActivationSendsTheHangOverThenOneTerminator) {
  settings("voice_activation", 0.035f);
  start();
  push(frame_at(0.05f));
  for (int i = 0; i < 13; ++i) push(frame_at(0.0f));
  ASSERT_TRUE(wait_heard(14));
  std::this_thread::sleep_for(30ms);
  std::vector<long> expected;
  for (long n = 0; n < 13; ++n) expected.push_back(2 * n);
  expected.push_back(-1);
  EXPECT_EQ(numbers(), expected);
}

TEST_F(TransmitTask, OpenMicrophoneNeverEndsATalk) {
  settings("open_mic");
  start();
  for (int i = 0; i < 20; ++i) push(frame_at(i % 2 ? 0.0f : 0.4f));
  ASSERT_TRUE(wait_heard(20));
  std::this_thread::sleep_for(30ms);
  const std::vector<long> got = numbers();
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(std::count(got.begin(), got.end(), -1), 0);
  EXPECT_EQ(got.back(), 38);
}

TEST_F(TransmitTask, ABacklogIsWorkedOffOneFramePerTickEvenAfterAStall) {
  settings("open_mic");
  start();
  feed(0.2f);
  ASSERT_TRUE(wait_heard(1));
  // Hold the task's thread for 100 ms with 20 frames waiting: the ticks
  // missed meanwhile must not come as a burst.
  asio::post(strand_, [] { std::this_thread::sleep_for(100ms); });
  for (int i = 0; i < 20; ++i) push(frame_at(0.2f));
  ASSERT_TRUE(wait_heard(21));
  const std::vector<Heard> packets = heard();
  std::size_t most_in_10ms = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    std::size_t in_window = 0;
    for (std::size_t j = i; j < packets.size() && packets[j].at - packets[i].at < 10ms; ++j) ++in_window;
    most_in_10ms = std::max(most_in_10ms, in_window);
  }
  EXPECT_LE(most_in_10ms, 4u) << "a tick grid of 5 ms lets at most a few frames through in 10 ms";
  EXPECT_GE(packets.back().at - packets[1].at, 19 * 5ms * 8 / 10);
}

TEST_F(TransmitTask, AnAbortMidTalkSendsNoTerminator) {
  start();
  ptt_->store(true);
  feed(0.3f);
  feed(0.3f);
  ASSERT_TRUE(wait_heard(2));
  task_.abort();
  ASSERT_TRUE(until([&] { return task_.finished(); }));
  ptt_->store(false);
  push(frame_at(0.3f));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(numbers(), (std::vector<long>{0, 2}));
  EXPECT_EQ(waiting(), transmit_frame_samples) << "nobody takes frames any more";
}

TEST_F(TransmitTask, SettingsApplyFromTheNextFrameAndAPoisonedCopyMeansDefaults) {
  settings("open_mic");
  start();
  feed(0.3f);
  ASSERT_TRUE(wait_heard(1));
  // Poisoned: the defaults, push-to-talk with the flag off.
  test::poison([&] { return shared_->settings.write(); });
  feed(0.3f);
  ASSERT_TRUE(wait_heard(2));
  ptt_->store(true);
  feed(0.3f);
  ASSERT_TRUE(wait_heard(3));
  EXPECT_EQ(numbers(), (std::vector<long>{0, -1, 0}));
}

}  // namespace
}  // namespace voice
