#pragma once

// How much of one speaker's decoded audio may wait for playback. Packets
// reach us unevenly (Wi-Fi power saving and retransmissions deliver them in
// bunches, a stalled link in one burst), and playback takes the audio as it
// comes, so what waits rises and falls with that unevenness. The target
// follows it: it holds what the speaker's recent arrivals showed they need
// and sinks back when the link is calm. Audio goes only when even the
// queue's lowest level of late has stayed above the target (delay that no
// arrival needed; on a calm link, above a frame and a block of playback),
// or at once beyond the ceiling (a stall's backlog), so a
// burst after a stall does not delay the rest of the talk. That lowest
// level came as the latest packet of the span joined, so the unevenness
// within the span is already spent in it: only what the target holds for
// unevenness seen before the span still counts against it, and an uneven
// link keeps no more delay than it needs. A talk's first
// packets may also wait while playback starts again after a pause, which
// the arrivals cannot show: a new talk starts with room for that, which
// shrinks over its first seconds and so drains that wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice/audio/sample_ring.h"

namespace voice {

using PlayoutClock = std::chrono::steady_clock;

// Never less than two frames may wait, never more than this.
inline constexpr std::size_t playout_target_floor = 1'920;     // 40 ms
inline constexpr std::size_t playout_target_ceiling = 9'600;   // 200 ms

class PlayoutTarget {
 public:
  // Notes a packet of `samples` decoded samples, numbered `frame_number`,
  // arriving at `at` (never earlier than the one before) and gives how many
  // samples the speaker's queue may hold from now on. A packet starts a new
  // talk after the speaker ended one, after a second of silence, or when its
  // number starts again from below the last one's (each talk counts from 0).
  std::size_t arrived(PlayoutClock::time_point at, std::size_t samples, std::uint64_t frame_number);

  // The speaker ended a talk: the next packet starts a new one.
  void talk_ended() { talk_over_ = true; }

  // Notes that `waiting` samples wait in the speaker's queue at `at`, just
  // after a packet's audio joined them, and gives how many of the oldest
  // must go: those beyond the ceiling, and those beyond the target that
  // waited throughout the last few hundred milliseconds.
  std::size_t surplus(PlayoutClock::time_point at, std::size_t waiting);

  // The present target in samples (the floor before any packet).
  std::size_t samples() const { return target_; }

 private:
  struct Arrival {
    PlayoutClock::time_point at;
    // How much later than its audio's place in the speaker's stream the
    // packet came, against an origin of our own: only differences count.
    std::int64_t lateness_us;
  };

  struct Level {
    PlayoutClock::time_point at;
    std::size_t waiting;
  };

  // How far apart in lateness the arrivals within `window` before `now` came.
  std::int64_t spread_us(PlayoutClock::time_point now, PlayoutClock::duration window) const;

  // The arrivals of about the last second (a ring, newest at next_ - 1).
  std::array<Arrival, 128> arrivals_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  // The first packet's arrival, and the audio received since, in samples.
  PlayoutClock::time_point origin_{};
  std::int64_t received_ = 0;
  PlayoutClock::time_point last_{};
  // Following the arrivals, without the room of a talk's start.
  std::size_t jitter_target_ = playout_target_floor;
  std::size_t target_ = playout_target_floor;
  // The spread of the arrivals' lateness over the drain's window, in samples.
  std::size_t recent_spread_ = 0;
  PlayoutClock::time_point talk_start_{};
  std::uint64_t last_frame_ = 0;
  bool talk_over_ = true;
  // The queue's level after each of the last packets (a ring, newest at
  // next_level_ - 1).
  std::array<Level, 128> levels_{};
  std::size_t next_level_ = 0;
  std::size_t level_count_ = 0;
};

// Appends a speaker's decoded samples, arrived at `at`, to its queue and
// then drops the oldest that `playout` finds surplus (none without one);
// the queue's own bound stays the outer limit.
void queue_for_playout(SampleRing& queue, std::span<const float> samples, PlayoutTarget* playout,
                       PlayoutClock::time_point at);

}  // namespace voice
