#include "voice/audio/playout.h"

#include <algorithm>
#include <cmath>

namespace voice {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t samples_per_second = 48'000;
// How far back the arrivals tell what the link needs: long enough to span
// several bunches of a power-saving radio (about 100 ms apart), short
// enough that one stall's burst soon stops counting.
constexpr auto jitter_window = 500ms;
// Besides the spread of the arrivals: the packet's own frame, and playback
// taking its audio in blocks of its own rather than sample by sample.
constexpr std::int64_t margin_us = 40'000;
// How fast a target above the present need sinks back to it: the delay a
// stall left is gone within about a second of the burst.
constexpr double decay_half_life_seconds = 0.15;
// How fast the room of a talk's start shrinks: a second into the talk it
// still holds the 100 ms or so that a playback stream may take to start.
constexpr double talk_start_half_life_seconds = 1.0;
// Silence this long also starts a new talk (its end may have been lost).
constexpr auto talk_gap = 1s;
// How long audio must have waited beyond the target before it goes: the
// queue's lowest level over this span is delay nothing needed, while its
// peaks come and go with bunched packets and with a sound server that asks
// for its next block late on a busy machine. Three bunches of a
// power-saving radio.
constexpr auto drain_window = 300ms;

// The packet's own frame and one block that playback takes at a time.
constexpr std::size_t calm_lowest_level = 1'440;  // 30 ms
// A spread of a frame or more is bunching or jitter, not a calm link.
constexpr std::size_t calm_spread_below = 960;

std::int64_t to_samples(std::int64_t us) { return us * samples_per_second / 1'000'000; }

}  // namespace

std::size_t PlayoutTarget::arrived(PlayoutClock::time_point at, std::size_t samples, std::uint64_t frame_number) {
  if (received_ == 0 && count_ == 0) {
    origin_ = at;
    last_ = at;
  }
  if (talk_over_ || at - last_ >= talk_gap || frame_number < last_frame_) {
    talk_over_ = false;
    talk_start_ = at;
  }
  last_frame_ = frame_number;
  const std::int64_t since_origin = std::chrono::duration_cast<std::chrono::microseconds>(at - origin_).count();
  const std::int64_t lateness = since_origin - received_ * 1'000'000 / samples_per_second;
  received_ += static_cast<std::int64_t>(samples);
  arrivals_[next_] = Arrival{at, lateness};
  next_ = (next_ + 1) % arrivals_.size();
  count_ = std::min(count_ + 1, arrivals_.size());

  const std::size_t need = static_cast<std::size_t>(std::clamp<std::int64_t>(
      to_samples(spread_us(at, jitter_window) + margin_us), playout_target_floor, playout_target_ceiling));
  recent_spread_ = static_cast<std::size_t>(std::clamp<std::int64_t>(to_samples(spread_us(at, drain_window)), 0,
                                                                      playout_target_ceiling));
  if (need >= jitter_target_) {
    jitter_target_ = need;
  } else {
    const double calm = std::chrono::duration<double>(at - last_).count();
    const double kept = std::exp2(-calm / decay_half_life_seconds);
    jitter_target_ = need + static_cast<std::size_t>(static_cast<double>(jitter_target_ - need) * kept);
  }
  last_ = at;
  const double into_talk = std::chrono::duration<double>(at - talk_start_).count();
  const auto start_room = playout_target_floor + static_cast<std::size_t>(
                                                     static_cast<double>(playout_target_ceiling - playout_target_floor) *
                                                     std::exp2(-into_talk / talk_start_half_life_seconds));
  target_ = std::max(jitter_target_, start_room);
  return target_;
}

std::int64_t PlayoutTarget::spread_us(PlayoutClock::time_point now, PlayoutClock::duration window) const {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  bool any = false;
  for (std::size_t back = 1; back <= count_; ++back) {
    const Arrival& arrival = arrivals_[(next_ + arrivals_.size() - back) % arrivals_.size()];
    if (now - arrival.at > window) break;
    earliest = any ? std::min(earliest, arrival.lateness_us) : arrival.lateness_us;
    latest = any ? std::max(latest, arrival.lateness_us) : arrival.lateness_us;
    any = true;
  }
  return latest - earliest;
}

std::size_t PlayoutTarget::surplus(PlayoutClock::time_point at, std::size_t waiting) {
  // Beyond the ceiling nothing waits, not even for a moment: that is a
  // stall's backlog.
  const std::size_t over_ceiling = waiting > playout_target_ceiling ? waiting - playout_target_ceiling : 0;
  waiting -= over_ceiling;
  levels_[next_level_] = Level{at, waiting};
  next_level_ = (next_level_ + 1) % levels_.size();
  level_count_ = std::min(level_count_ + 1, levels_.size());

  std::size_t lowest = waiting;
  std::size_t within = 0;
  bool spans_window = false;
  for (std::size_t back = 1; back <= level_count_; ++back) {
    const Level& level = levels_[(next_level_ + levels_.size() - back) % levels_.size()];
    if (at - level.at > drain_window) {
      spans_window = true;
      break;
    }
    lowest = std::min(lowest, level.waiting);
    ++within;
  }
  // The lowest level came as the latest of the window's packets joined, so
  // the lateness spread within the window is already in it; what the
  // target holds beyond that is for lateness seen only before the window.
  // On a calm link (the window's arrivals came within a frame of their
  // places) the lowest level needs only the packet's own frame and one
  // block of playback; the floor keeps the rest for bunched and jittery
  // links.
  const bool calm = recent_spread_ < calm_spread_below;
  const std::size_t allowed = std::max(playout_target_floor, target_ - std::min(target_, recent_spread_)) -
                              (calm ? playout_target_floor - calm_lowest_level : 0);
  if (!spans_window || lowest <= allowed) return over_ceiling;
  const std::size_t drained = lowest - allowed;
  for (std::size_t back = 1; back <= within; ++back) {
    Level& level = levels_[(next_level_ + levels_.size() - back) % levels_.size()];
    level.waiting -= std::min(level.waiting, drained);
  }
  return over_ceiling + drained;
}

void queue_for_playout(SampleRing& queue, std::span<const float> samples, PlayoutTarget* playout,
                       PlayoutClock::time_point at) {
  for (const float sample : samples) queue.push_dropping_oldest(sample);
  if (!playout) return;
  const std::size_t drop = playout->surplus(at, queue.size());
  queue.keep_newest(queue.size() - std::min(drop, queue.size()));
}

}  // namespace voice
