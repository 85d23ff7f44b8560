// The session's shared record fed with synthetic server events.
#include "voice/shared/voice_shared.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "mumble_protocol/audio/encoder.hpp"
#include "poison.h"
#include "voice/audio/stream_routines.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using mumble_protocol::AudioPacket;
using mumble_protocol::ControlMessage;
namespace pb = ::mumble_proto;

const mumble_protocol::AudioFormat voice_format{48'000, 1, mumble_protocol::SampleFormat::F32};

// What the proximity thread was started with.
struct FalloffStarts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> aliases;
  std::vector<std::string> thread_names;

  FalloffBody body() {
    return [this](std::string alias, std::shared_ptr<VoiceShared>) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex);
        aliases.push_back(alias);
        thread_names.push_back(name);
      }
      changed.notify_all();
    };
  }
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 2s, [&] { return aliases.size() >= count; });
    return aliases;
  }
  // What started within a short while: for checks that nothing (more) did.
  std::vector<std::string> settled() {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    return aliases;
  }
};

ControlMessage user_state(std::uint32_t session, std::optional<std::string> name) {
  pb::UserState state;
  state.set_session(session);
  if (name) state.set_name(*name);
  return ControlMessage(state);
}
ControlMessage server_sync(std::optional<std::uint32_t> session) {
  pb::ServerSync sync;
  if (session) sync.set_session(*session);
  return ControlMessage(sync);
}
ControlMessage user_remove(std::uint32_t session) {
  pb::UserRemove remove;
  remove.set_session(session);
  return ControlMessage(remove);
}
ControlMessage reject(std::optional<std::string> reason) {
  pb::Reject message;
  if (reason) message.set_reason(*reason);
  return ControlMessage(message);
}

using test::poison;

class VoiceSharedTest : public ::testing::Test {
 protected:
  ~VoiceSharedTest() override { threads->close_and_join(); }
  SessionStatus status() { return *shared->status.lock(); }
  std::pair<std::string, std::string> state() {
    const SessionStatus s = status();
    return {s.state, s.detail};
  }
  std::optional<std::string> own_alias() { return *shared->own_alias.lock(); }

  FalloffStarts starts;
  // Ends before `starts`, which the proximity threads write to.
  std::shared_ptr<ThreadSet> threads = std::make_shared<ThreadSet>();
  std::shared_ptr<VoiceShared> shared =
      VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", std::make_shared<PttFlag>(), threads,
                          starts.body());
};

TEST_F(VoiceSharedTest, StatusRowsWithAndWithoutTheListenOnlySuffix) {
  const std::string suffix = " (listen-only: no microphone detected)";
  for (const bool listen_only : {false, true}) {
    shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
    shared->listen_only = listen_only;
    const std::string end = listen_only ? suffix : "";
    EXPECT_EQ(state(), std::make_pair(std::string("connecting"),
                                      std::string("Opening the private Tarnwick voice session\u2026")));
    shared->on_server_sync();
    EXPECT_EQ(state(), std::make_pair(std::string("connected"), "Connected \u2014 synchronizing proximity" + end));
    shared->on_control_message(server_sync(std::nullopt));
    EXPECT_EQ(state(),
              std::make_pair(std::string("connected"), "Connected \u2014 waiting for live proximity data" + end));
    EXPECT_EQ(active_detail(*shared), "Tarnwick proximity voice is active" + end);
    shared->on_udp_active(true);
    EXPECT_TRUE(status().udp_active);
    EXPECT_EQ(status().state, "connected") << "the UDP flag leaves state and detail alone";
    shared->on_udp_active(false);
    EXPECT_FALSE(status().udp_active);
  }
}

TEST_F(VoiceSharedTest, TheProximityClientStartsOnceWithTheOwnAlias) {
  // ServerSync before the own UserState: no alias yet, nothing starts.
  shared->on_control_message(server_sync(7));
  EXPECT_EQ(*shared->own_session.lock(), 7u);
  EXPECT_TRUE(starts.settled().empty());
  // Only "VC-" names of the own session count.
  shared->on_control_message(user_state(8, "VC-someone-else"));
  shared->on_control_message(user_state(7, "VC"));
  shared->on_control_message(user_state(7, "vc-alice"));
  EXPECT_TRUE(starts.settled().empty());
  EXPECT_EQ((*shared->aliases.lock())->at(7), "vc-alice") << "the alias map takes every name";
  EXPECT_FALSE(own_alias().has_value());

  shared->on_control_message(user_state(7, "VC-alice"));
  EXPECT_EQ(starts.wait(1), std::vector<std::string>{"VC-alice"});
  // A later name is kept but starts nothing, however often asked.
  shared->on_control_message(user_state(7, "VC-bob"));
  for (int i = 0; i < 5; ++i) shared->start_falloff();
  EXPECT_EQ(starts.settled(), std::vector<std::string>{"VC-alice"});
  EXPECT_EQ(own_alias(), "VC-bob");
  std::lock_guard lock(starts.mutex);
  EXPECT_EQ(starts.thread_names, std::vector<std::string>{"tarnwick-fallof"});
}

TEST_F(VoiceSharedTest, ServerSyncAfterTheNameStartsWithAnyName) {
  shared->on_control_message(user_state(3, "alice"));
  shared->on_control_message(server_sync(3));
  EXPECT_EQ(starts.wait(1), std::vector<std::string>{"alice"});
  EXPECT_EQ(state().second, "Connected \u2014 waiting for live proximity data");
}

TEST_F(VoiceSharedTest, UserStatesAndRemovals) {
  shared->on_control_message(user_state(4, "VC-a"));
  shared->on_control_message(user_state(4, std::nullopt));  // e.g. a mute change
  EXPECT_EQ((*shared->aliases.lock())->at(4), "VC-a");
  shared->on_control_message(user_remove(99));  // in no map: nothing happens
  EXPECT_EQ((*shared->aliases.lock())->size(), 1u);

  auto encoder = mumble_protocol::AudioEncoder::create({}, voice_format).value();
  const auto encoded = encoder.encode(mumble_protocol::AudioBuffer::from_f32(std::vector<float>(960, 0.1f), voice_format));
  AudioPacket packet;
  packet.sender_session = 4;
  packet.opus_data = encoded->data;
  shared->on_udp_message(packet);
  EXPECT_TRUE(shared->speakers.lock()->contains(4));
  EXPECT_TRUE(shared->decoders.lock()->contains(4));

  shared->on_control_message(user_remove(4));
  EXPECT_TRUE((*shared->aliases.lock())->empty());
  EXPECT_FALSE(shared->speakers.lock()->contains(4));
  EXPECT_FALSE(shared->decoders.lock()->contains(4));
}

TEST_F(VoiceSharedTest, RejectsAndTheEndOfTheLoop) {
  const struct {
    std::optional<std::string> reason;
    std::string detail;
  } cases[] = {
      {"Wrong certificate or password for existing user", "Wrong certificate or password for existing user"},
      {"", ""},
      {std::nullopt, "Voice enrollment rejected"},
  };
  for (const auto& c : cases) {
    shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
    shared->on_control_message(reject(c.reason));
    EXPECT_EQ(state(), std::make_pair(std::string("error"), c.detail));
    shared->on_disconnected();
    EXPECT_EQ(state(), std::make_pair(std::string("error"), c.detail)) << "the reason stays on show";
  }

  shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
  shared->on_server_sync();
  shared->stopped = true;
  shared->on_disconnected();
  EXPECT_EQ(state().first, "connected") << "a session the application stopped is not lost";

  shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
  shared->on_server_sync();
  shared->on_disconnected();
  EXPECT_EQ(state(), std::make_pair(std::string("error"), std::string("Voice connection was lost")));
}

// Encodes `frames` 20 ms frames of a tone; one encoder for all, like a speaker.
std::vector<std::vector<std::uint8_t>> tone_packets(int frames) {
  auto encoder = mumble_protocol::AudioEncoder::create({}, voice_format).value();
  std::vector<std::vector<std::uint8_t>> packets;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> samples(960);
    for (int i = 0; i < 960; ++i) samples[i] = 0.4f * std::sin(0.05f * static_cast<float>(f * 960 + i));
    packets.push_back(encoder.encode(mumble_protocol::AudioBuffer::from_f32(samples, voice_format))->data);
  }
  return packets;
}

std::vector<float> decoded_by(mumble_protocol::AudioDecoder& decoder, const std::vector<std::uint8_t>& packet) {
  auto buffer = decoder.decode({packet, 0, 960}).value();
  auto samples = buffer.as_f32().value();
  return {samples.begin(), samples.end()};
}

std::vector<float> queued(VoiceShared& shared, std::uint32_t speaker) {
  auto speakers = shared.speakers.lock();
  SampleRing copy = speakers->at(speaker);
  std::vector<float> out(copy.size());
  copy.pop_front(out);
  return out;
}

// A speaker's tone as a link delivers it, heard through the session's own
// arrival hook and playback routine on a clock of the test's: packet i
// arrives at arrivals[i] ms with frame number frames[i]; playback takes
// 10 ms every 10 ms, as the sound server asks for it. Like the sound
// server's stream, playback pauses after 500 ms with nothing to play and,
// once a packet wakes it, plays again `resume_ms` later; with `late_every`,
// it asks `late_ms` late once in that many milliseconds and then takes what
// it missed at once, as a busy machine's sound server does. Gives the 10 ms
// blocks played, and the most that waited in the speaker's queue, and its
// target, at each block from `watch_from` ms on.
struct Playout {
  std::vector<double> block_rms;
  std::size_t most_waiting_after = 0;
  std::size_t most_target_after = 0;
};

struct Delivery {
  std::vector<int> arrivals;
  std::vector<std::uint64_t> frames;
  int resume_ms = 0;
  int watch_from = 0;
  int late_every = 0;
  int late_ms = 0;
};

// Packets every 20 ms as arrivals[i] says, numbered on from 0.
Delivery numbered(std::vector<int> arrivals) {
  Delivery delivery{std::move(arrivals), {}};
  for (std::size_t i = 0; i < delivery.arrivals.size(); ++i) delivery.frames.push_back(2 * i);
  return delivery;
}

Playout play_through(VoiceShared& shared, const Delivery& delivery) {
  constexpr std::uint32_t speaker = 12;
  shared.on_control_message(user_state(speaker, "VC-near"));
  *shared.proximity.write() = std::make_shared<const ProximityMap>(ProximityMap{{"VC-near", {1.0f, 0.0f}}});
  auto now = PlayoutClock::time_point{} + 1h;
  const auto start = now;
  shared.set_arrival_clock([&now] { return now; });
  const auto packets = tone_packets(static_cast<int>(delivery.arrivals.size()));
  Playout out;
  std::size_t next = 0;
  bool paused = false;
  int quiet_ms = 0;
  int owed = 0;
  std::optional<int> resume_at;
  for (int ms = 0; next < delivery.arrivals.size() || !shared.speakers.lock()->empty(); ++ms) {
    now = start + std::chrono::milliseconds(ms);
    while (next < delivery.arrivals.size() && delivery.arrivals[next] <= ms) {
      AudioPacket packet;
      packet.sender_session = speaker;
      packet.frame_number = delivery.frames[next];
      packet.opus_data = packets[next++];
      shared.on_udp_message(packet);
      if (paused && !resume_at) resume_at = ms + delivery.resume_ms;
    }
    if (paused && resume_at && ms >= *resume_at) {
      paused = false;
      resume_at.reset();
    }
    if (paused || ms % 10 != 3) continue;
    if (delivery.late_every > 0 && ms % delivery.late_every < delivery.late_ms) {
      ++owed;
      continue;
    }
    for (; owed >= 0; --owed) {
      if (ms >= delivery.watch_from) {
        std::size_t waiting = 0;
        {
          auto speakers = shared.speakers.lock();
          if (auto found = speakers->find(speaker); found != speakers->end()) waiting = found->second.size();
        }
        out.most_waiting_after = std::max(out.most_waiting_after, waiting);
        auto decoders = shared.decoders.lock();
        if (auto found = decoders->find(speaker); found != decoders->end()) {
          out.most_target_after = std::max(out.most_target_after, found->second.playout.samples());
        }
      }
      std::vector<float> block(480);
      const PlaybackQueue left = fill_output_f32(block, 1, shared);
      double sum = 0;
      for (const float sample : block) sum += double(sample) * sample;
      out.block_rms.push_back(std::sqrt(sum / double(block.size())));
      quiet_ms = left == PlaybackQueue::empty ? quiet_ms + 10 : 0;
      if (delivery.resume_ms > 0 && quiet_ms >= 500) paused = true;
    }
    owed = 0;
  }
  return out;
}

long heard(const Playout& playout) {
  // The tone's RMS is 0.28; a block that ran dry halfway is not heard.
  return std::count_if(playout.block_rms.begin(), playout.block_rms.end(), [](double rms) { return rms > 0.2; });
}

// Packets in bunches of k, every k x 20 ms (each bunch as its last packet
// is due), as power-saving radios and retransmissions deliver them: one
// second of tone is heard whole whatever k, and nothing is heard twice.
TEST_F(VoiceSharedTest, BunchedArrivalsAreHeardWhole) {
  for (int k = 1; k <= 5; ++k) {
    auto session = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
    std::vector<int> arrivals;
    for (int i = 0; i < 50; ++i) arrivals.push_back((i / k * k + k - 1) * 20);
    const Playout playout = play_through(*session, numbered(arrivals));
    EXPECT_GE(heard(playout), 99) << "bunches of " << k;
    EXPECT_LE(heard(playout), 101) << "bunches of " << k;
  }
}

// Nothing for 500 ms, then the backlog at once: the delay it brings is
// back within a calm link's within a second, and no more audio is dropped
// than that delay.
TEST_F(VoiceSharedTest, AStallsBacklogDrainsWithinASecond) {
  std::vector<int> arrivals;
  for (int i = 0; i < 150; ++i) arrivals.push_back(i < 50 || i > 75 ? i * 20 : 75 * 20);
  Delivery delivery = numbered(arrivals);
  delivery.watch_from = 75 * 20 + 1000;
  const Playout playout = play_through(*shared, delivery);
  EXPECT_LE(playout.most_waiting_after, 4'800u) << "at most 100 ms waits from a second after the backlog on";
  EXPECT_LE(playout.most_target_after, 4'800u);
  EXPECT_GE(heard(playout), 300 - 50) << "only the stall's own length of audio is dropped";
  EXPECT_LE(heard(playout), 301);
}

// A link whose every packet comes 0 to 30 ms late (in order), held once for
// 150 ms at 2 s: a second after the hold, no more waits than that unevenness
// needs (the queue's lowest level, with the latest packet just in, keeps one
// frame and a block of playback; its peaks that and the 30 ms spread), and
// only the hold's own length of audio is dropped.
TEST_F(VoiceSharedTest, AJitteryLinkKeepsNoMoreDelayThanItsSpreadNeeds) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> late(0, 30);
  std::vector<int> arrivals;
  for (int i = 0; i < 250; ++i) {
    const int due = i * 20 + (i >= 100 && i < 108 ? 150 - (i - 100) * 20 : late(random));
    arrivals.push_back(arrivals.empty() ? due : std::max(arrivals.back(), due));
  }
  Delivery delivery = numbered(arrivals);
  delivery.watch_from = 100 * 20 + 150 + 1000;
  const Playout playout = play_through(*shared, delivery);
  EXPECT_LE(playout.most_waiting_after, 4'800u) << "at most 100 ms waits from a second after the hold on";
  EXPECT_GE(heard(playout), 500 - 15) << "only the hold's own length of audio is dropped";
  EXPECT_LE(heard(playout), 501);
}

// Three calm seconds, then a link that holds one packet 120 ms every 500 ms
// and delivers the ones behind it together with it. The first hold plays
// late; from then on the queue keeps what the arrivals showed they need, so
// the later holds are ridden out and nothing is dropped. A queue bounded
// only by its recent lowest level would drop that cushion between holds
// (its window is shorter than the time between holds) and lose audio at
// each.
TEST_F(VoiceSharedTest, RepeatedHoldsRaiseTheTargetAndLoseNothing) {
  std::vector<int> arrivals;
  for (int i = 0; i < 300; ++i) {
    const int in_period = i % 25;
    const bool held = i >= 150 && in_period < 6;
    arrivals.push_back(held ? (i - in_period + 6) * 20 : i * 20);
  }
  const Playout playout = play_through(*shared, numbered(arrivals));
  EXPECT_GE(heard(playout), 599);
  EXPECT_LE(heard(playout), 601);
}

// Playback that asks 60 ms late now and then, on a busy machine, and then
// takes what it missed at once: what waited meanwhile was no delay of the
// link's, and none of it is dropped.
TEST_F(VoiceSharedTest, LatePlaybackRequestsDropNothing) {
  std::vector<int> arrivals;
  for (int i = 0; i < 200; ++i) arrivals.push_back(i * 20);
  Delivery delivery = numbered(arrivals);
  delivery.late_every = 700;
  delivery.late_ms = 60;
  const Playout playout = play_through(*shared, delivery);
  EXPECT_GE(heard(playout), 399);
  EXPECT_LE(heard(playout), 401);
}

// Ten talks, each after two seconds of silence, while playback pauses in
// between and takes 80 ms to play again: the packets that wait meanwhile
// are the talk's start, and every talk is heard whole.
TEST_F(VoiceSharedTest, TalksAfterPausesAreHeardWholeWhilePlaybackStartsAgain) {
  Delivery delivery;
  for (int talk = 0; talk < 10; ++talk) {
    for (int i = 0; i < 50; ++i) {
      delivery.arrivals.push_back(talk * 3000 + i * 20);
      delivery.frames.push_back(2 * i);
    }
  }
  delivery.resume_ms = 80;
  const Playout playout = play_through(*shared, delivery);
  EXPECT_GE(heard(playout), 990);
  EXPECT_LE(heard(playout), 1010);
}

// A calm link's talk after a pause, whose first packets waited 60 ms while
// playback started again: once the talk's start is past, the queue stands
// at no more than a packet's frame and a block of playback (with the
// latest packet just in), not at the floor kept for uneven links, and
// nothing but that wait and the floor's rest is dropped.
TEST_F(VoiceSharedTest, ACalmLinkKeepsAFrameAndAPlaybackBlock) {
  Delivery delivery;
  for (const auto& [start, packets] : {std::pair{0, 50}, std::pair{3000, 500}}) {
    for (int i = 0; i < packets; ++i) {
      delivery.arrivals.push_back(start + i * 20);
      delivery.frames.push_back(2 * i);
    }
  }
  delivery.resume_ms = 60;
  delivery.watch_from = 3000 + 8000;
  const Playout playout = play_through(*shared, delivery);
  EXPECT_LE(playout.most_waiting_after, 1'536u) << "at most 32 ms wait from 8 s into the talk on";
  EXPECT_GE(heard(playout), 1100 - 10);
  EXPECT_LE(heard(playout), 1101);
}

// The outer bound stays: however bunched, a queue never holds more than one
// second, and the target never more than 200 ms.
TEST_F(VoiceSharedTest, TheTargetStaysWithinItsBounds) {
  const auto packets = tone_packets(120);
  auto now = PlayoutClock::time_point{} + 1h;
  shared->set_arrival_clock([&now] { return now; });
  for (std::size_t i = 0; i < packets.size(); ++i) {
    AudioPacket packet;
    packet.sender_session = 3;
    packet.opus_data = packets[i];
    shared->on_udp_message(packet);
  }
  EXPECT_EQ(shared->decoders.lock()->at(3).playout.samples(), playout_target_ceiling);
  EXPECT_EQ(shared->speakers.lock()->at(3).size(), playout_target_ceiling) << "the newest 200 ms stay";
  // A calm link: never below 40 ms, and down to it within a talk's first
  // seconds.
  PlayoutTarget calm;
  std::size_t lowest = playout_target_ceiling;
  for (int i = 0; i < 500; ++i) {
    lowest = std::min(lowest, calm.arrived(now + std::chrono::milliseconds(20 * i), 960, 2 * i));
  }
  EXPECT_EQ(lowest, calm.samples());
  EXPECT_GE(calm.samples(), playout_target_floor);
  EXPECT_LE(calm.samples(), playout_target_floor + 48) << "within 1 ms of the floor after 10 s";
}

TEST_F(VoiceSharedTest, TerminatorsAndPacketsThatAreIgnored) {
  const auto packets = tone_packets(3);
  // A terminator that carries Opus: queued first, then the decoder starts
  // afresh, so the next packet decodes as a fresh decoder would.
  AudioPacket last;
  last.sender_session = 5;
  last.opus_data = packets[0];
  last.is_terminator = true;
  shared->on_udp_message(last);
  AudioPacket next;
  next.sender_session = 5;
  next.opus_data = packets[1];
  shared->on_udp_message(next);
  auto fresh = mumble_protocol::AudioDecoder::create(voice_format).value();
  std::vector<float> after_reset = queued(*shared, 5);
  ASSERT_EQ(after_reset.size(), 1920u);
  EXPECT_EQ(std::vector<float>(after_reset.begin() + 960, after_reset.end()), decoded_by(fresh, packets[1]));

  // A terminator without Opus changes nothing: the decoder goes on.
  auto other = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
  auto continuing = mumble_protocol::AudioDecoder::create(voice_format).value();
  AudioPacket first;
  first.sender_session = 5;
  first.opus_data = packets[0];
  other->on_udp_message(first);
  decoded_by(continuing, packets[0]);
  AudioPacket empty_end;
  empty_end.sender_session = 5;
  empty_end.is_terminator = true;
  other->on_udp_message(empty_end);
  other->on_udp_message(next);
  const std::vector<float> went_on = queued(*other, 5);
  ASSERT_EQ(went_on.size(), 1920u);
  EXPECT_EQ(std::vector<float>(went_on.begin() + 960, went_on.end()), decoded_by(continuing, packets[1]));

  // Pings, session 0 and undecodable bytes add nothing.
  other->on_udp_message(mumble_protocol::UdpPing{});
  AudioPacket anonymous = next;
  anonymous.sender_session = 0;
  other->on_udp_message(anonymous);
  AudioPacket garbage;
  garbage.sender_session = 6;
  garbage.opus_data = {0xFF};
  other->on_udp_message(garbage);
  EXPECT_EQ(queued(*other, 5).size(), 1920u);
  EXPECT_FALSE(other->speakers.lock()->contains(6));
  EXPECT_FALSE(other->speakers.lock()->contains(0));
}

TEST_F(VoiceSharedTest, FatalLocksEndTheHookWithTheLocksNameAndTolerantOnesSkip) {
  mumble_protocol::test::LogCapture capture("tarnwick::voice::session");
  const auto fails_naming = [&](const std::function<void()>& hook, const std::string& name) {
    capture.clear();
    try {
      hook();
      ADD_FAILURE() << "no failure for " << name;
    } catch (const FatalFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), name);
    }
    bool logged = false;
    for (const std::string& text : capture.texts()) logged |= text.find(name) != std::string::npos;
    EXPECT_TRUE(logged) << name << " is not in the log";
  };

  poison([&] { return shared->aliases.lock(); });
  fails_naming([&] { shared->on_control_message(user_state(1, "VC-x")); }, "alias map lock");
  fails_naming([&] { shared->on_control_message(user_remove(1)); }, "alias map lock");
  // The alias lookup of ServerSync is tolerant: the session is still taken.
  shared->on_control_message(server_sync(1));
  EXPECT_EQ(*shared->own_session.lock(), 1u);
  EXPECT_EQ(state().second, "Connected \u2014 waiting for live proximity data");

  poison([&] { return shared->decoders.lock(); });
  AudioPacket packet;
  packet.sender_session = 2;
  packet.opus_data = tone_packets(1)[0];
  fails_naming([&] { shared->on_udp_message(packet); }, "decoder lock");

  auto fresh = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
  poison([&] { return fresh->speakers.lock(); });
  fails_naming([&] { fresh->on_udp_message(packet); }, "speaker lock");
  std::vector<float> block(4);
  fails_naming([&] { fill_output_f32(block, 2, *fresh); }, "speaker lock");

  poison([&] { return fresh->own_session.lock(); });
  fails_naming([&] { fresh->on_control_message(server_sync(3)); }, "own session lock");
  fresh->on_control_message(user_state(3, "VC-y"));  // the own-session read is tolerant
  EXPECT_EQ((*fresh->aliases.lock())->at(3), "VC-y");

  auto third = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", nullptr, threads, starts.body());
  third->on_control_message(server_sync(4));
  poison([&] { return third->own_alias.lock(); });
  fails_naming([&] { third->on_control_message(user_state(4, "VC-z")); }, "own alias lock");
  third->start_falloff();  // tolerant: returns
  poison([&] { return third->capture.lock(); });
  const std::vector<float> input(4, 0.5f);
  fails_naming([&] { capture_input_f32(input, 2, *third); }, "capture lock");
  EXPECT_TRUE(starts.settled().empty());

  // A poisoned status lock drops updates silently.
  poison([&] { return third->status.lock(); });
  third->set_status("error", "dropped");
  third->on_udp_active(true);
  third->on_disconnected();
  EXPECT_EQ(third->status.lock()->detail, "Connected \u2014 waiting for live proximity data");
  EXPECT_FALSE(third->status.lock()->udp_active);
}

TEST_F(VoiceSharedTest, StreamRoutinesMixTheSessionsSpeakers) {
  shared->on_control_message(user_state(9, "VC-near"));
  shared->on_control_message(user_state(10, "VC-far"));
  *shared->proximity.write() =
      std::make_shared<const ProximityMap>(ProximityMap{{"VC-near", {1.0f, -1.0f}}});
  {
    auto speakers = shared->speakers.lock();
    for (const std::uint32_t id : {9u, 10u, 11u}) {
      auto& queue = speakers->try_emplace(id, speaker_queue_bound).first->second;
      for (int i = 0; i < 2; ++i) queue.push_dropping_oldest(0.25f);
    }
  }
  shared->settings.write()->output_volume = 2.0f;
  std::vector<std::int16_t> block(4);
  fill_output_i16(block, 2, *shared);
  EXPECT_EQ(block, (std::vector<std::int16_t>{16383, 0, 16383, 0}));
  EXPECT_EQ(shared->output_level.load(), 0.5f);
  EXPECT_TRUE(shared->speakers.lock()->empty()) << "drained speakers leave";

  // Poisoned proximity and settings: nobody has a gain, the volume is 1.
  poison([&] { return shared->proximity.write(); });
  poison([&] { return shared->settings.write(); });
  shared->speakers.lock()->try_emplace(9, speaker_queue_bound).first->second.push_dropping_oldest(0.5f);
  std::vector<std::uint16_t> silent(2, 1);
  fill_output_u16(silent, 2, *shared);
  EXPECT_EQ(silent, (std::vector<std::uint16_t>{32767, 32767}));
  EXPECT_EQ(shared->output_level.load(), 0.0f);

  const std::vector<std::int16_t> stereo{-32768, 0, 32767, 32767, 100};
  capture_input_i16(stereo, 2, *shared);
  const std::vector<std::uint16_t> mono{32768};
  capture_input_u16(mono, 1, *shared);
  auto ring = shared->capture.lock();
  ASSERT_EQ(ring->size(), 4u);
  EXPECT_FLOAT_EQ(ring->pop_front(), -0.50001526f);
  EXPECT_EQ(ring->pop_front(), 1.0f);
  EXPECT_FLOAT_EQ(ring->pop_front(), 100.0f / 32767.0f);
  EXPECT_EQ(ring->pop_front(), 1.52587890625e-5f);
}

// Playback may pause while nothing is left to play: the routine says when a
// block drained every speaker, and only audio that was queued wakes it.
TEST_F(VoiceSharedTest, PlaybackHearsWhenNothingIsLeftAndQueuedAudioWakesIt) {
  shared->on_control_message(user_state(7, "VC-near"));
  int resumed = 0;
  shared->set_playback_resume([&] { ++resumed; });
  const auto packets = tone_packets(1);
  struct Case {
    const char* what;
    std::uint32_t sender;
    std::vector<std::uint8_t> opus;
    int resumes;
  };
  const std::vector<Case> cases = {
      {"a decoded packet", 7, packets[0], 1},
      {"a packet from session 0", 0, packets[0], 0},
      {"a packet without Opus", 7, {}, 0},
      {"undecodable bytes", 8, {0xFF}, 0},
  };
  for (const Case& c : cases) {
    resumed = 0;
    AudioPacket packet;
    packet.sender_session = c.sender;
    packet.opus_data = c.opus;
    shared->on_udp_message(packet);
    EXPECT_EQ(resumed, c.resumes) << c.what;
  }

  // 960 samples queued: a stereo block of 480 frames leaves 480, the next
  // one drains the speaker, and an empty map stays empty.
  std::vector<float> block(960);
  EXPECT_EQ(fill_output_f32(block, 2, *shared), PlaybackQueue::waiting);
  EXPECT_EQ(fill_output_f32(block, 2, *shared), PlaybackQueue::empty);
  EXPECT_EQ(fill_output_f32(block, 2, *shared), PlaybackQueue::empty);

  // Once the streams are closing nothing is called any more.
  shared->set_playback_resume(nullptr);
  resumed = 0;
  AudioPacket packet;
  packet.sender_session = 7;
  packet.opus_data = packets[0];
  shared->on_udp_message(packet);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(queued(*shared, 7).size(), 960u) << "the audio is queued all the same";
}

}  // namespace
}  // namespace voice
