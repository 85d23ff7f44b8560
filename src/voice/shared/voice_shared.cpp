/*
 * Keeps the state of one voice session and moves it on as events arrive. Server messages set the
 * status, the alias map and the own session number, and once the own name is known the proximity
 * client thread starts. A voice packet is decoded with its sender's decoder, queued for that
 * speaker, and then a paused playback stream is resumed. A key change is stamped with the time,
 * and the next captured block turns that time into a sample position, from which key_down_for
 * judges each frame. The same key change also reworks the capture pace.
 */
#include "voice/shared/voice_shared.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "voice/proximity/falloff_client.h"
#include "voice/voice_log.h"

namespace voice {
namespace {

namespace messages = mumble_protocol::messages;

constexpr std::string_view opening_detail = "Opening the private Tarnwick voice session\u2026";
constexpr std::string_view synchronizing_detail = "Connected \u2014 synchronizing proximity";
constexpr std::string_view waiting_detail = "Connected \u2014 waiting for live proximity data";
constexpr std::string_view active_base = "Tarnwick proximity voice is active";
constexpr std::string_view listen_only_suffix = " (listen-only: no microphone detected)";
constexpr std::string_view rejected_detail = "Voice enrollment rejected";
constexpr std::string_view lost_detail = "Voice connection was lost";
// Only a user state of the own session with such a name (the back end's
// voice user names) starts the proximity client.
constexpr std::string_view alias_prefix = "VC-";

// The microphone's samples a second, as the capture ring holds them.
constexpr std::uint64_t microphone_rate = 48'000;

// One speaker's decoded frame: 20 ms at 48 kHz.
constexpr std::uint32_t decoded_frame_samples = 960;

}  // namespace

std::shared_ptr<VoiceShared> VoiceShared::create(VoiceSettings settings, const VoiceCredentials& credentials,
                                                 std::string fingerprint,
                                                 std::shared_ptr<PttFlag> ptt_active,
                                                 std::shared_ptr<ThreadSet> threads, FalloffBody falloff_body) {
  auto shared = std::make_shared<VoiceShared>(Passkey{}, std::move(settings), credentials, std::move(fingerprint),
                                              std::move(ptt_active), std::move(threads), std::move(falloff_body));
  // The watcher is made after the record because it needs a weak pointer to it, which exists once
  // a shared_ptr owns the record. A strong pointer here would form a cycle, since the record
  // itself holds the watcher.
  shared->ptt_watcher_ = std::make_shared<const PttFlag::Watcher>([weak = std::weak_ptr<VoiceShared>(shared)] {
    if (auto alive = weak.lock()) {
      alive->note_key_change();
      alive->update_capture_pace();
    }
  });
  shared->ptt_active->watch(shared->ptt_watcher_);
  return shared;
}

// A null key flag is replaced by a fresh one, so later reads need no null check, and an empty
// falloff_body becomes falloff_thread_main. In the initialisers a name such as ptt_active means
// the parameter, not the member.
VoiceShared::VoiceShared(Passkey, VoiceSettings settings, const VoiceCredentials& credentials,
                         std::string fingerprint, std::shared_ptr<PttFlag> ptt_active,
                         std::shared_ptr<ThreadSet> threads, FalloffBody falloff_body)
    : falloff_host(credentials.falloff_host),
      falloff_api_key(credentials.falloff_api_key),
      fingerprint(std::move(fingerprint)),
      ptt_active(ptt_active ? std::move(ptt_active) : std::make_shared<PttFlag>()),
      settings(std::move(settings)),
      status("status lock", SessionStatus{"connecting", std::string(opening_detail), false}),
      falloff_port(credentials.falloff_port),
      threads_(std::move(threads)),
      falloff_body_(falloff_body ? std::move(falloff_body) : FalloffBody(falloff_thread_main)) {}

void VoiceShared::set_capture_pacer(std::function<void(CapturePace)> pacer) {
  {
    std::lock_guard lock(capture_pace_mutex_);
    capture_pacer_ = std::move(pacer);
    // Forgets the pace given to the previous pacer; otherwise a new stream that needs the same
    // pace would be told nothing. The lock ends with this block because update_capture_pace takes
    // it again.
    applied_pace_.reset();
  }
  update_capture_pace();
}

CapturePace VoiceShared::needed_capture_pace() {
  // A poisoned copy means the defaults: push-to-talk.
  bool push_to_talk = true;
  {
    auto guard = settings.read();
    if (!guard.poisoned()) push_to_talk = guard->mode != mode_voice_activation && guard->mode != mode_open_mic;
  }
  // For example, push-to-talk with the key up gives relaxed; the same mode with the key down, or
  // open mic in either case, gives prompt.
  return push_to_talk && !ptt_active->load() ? CapturePace::relaxed : CapturePace::prompt;
}

void VoiceShared::update_capture_pace() {
  std::lock_guard lock(capture_pace_mutex_);
  if (!capture_pacer_) return;
  const CapturePace pace = needed_capture_pace();
  if (applied_pace_ == pace) return;
  applied_pace_ = pace;
  // Runs under capture_pace_mutex_, so the pacer must not call set_capture_pacer or
  // update_capture_pace itself: that would lock the mutex twice on one thread.
  capture_pacer_(pace);
}

void VoiceShared::stop() {
  // Set before the bell rings, so a thread woken by the bell already finds the flag set.
  stopped.store(true);
  stop_bell.signal();
}

void VoiceShared::note_captured(std::size_t count) {
  const std::uint64_t before = captured_samples_;
  captured_samples_ += count;
  // An empty block places nothing: place() clamps between the block's start and its newest sample,
  // and without a sample the lower bound would lie above the upper one.
  if (count == 0) return;
  std::lock_guard lock(press_mutex_);
  place(press_, before);
  if (release_) place(*release_, before);
}

void VoiceShared::place(KeyChange& change, std::uint64_t block_start) const {
  if (change.placed) return;
  // The block's newest sample is from about now; the change lies as far
  // back in it as it lies back in time (and within this block, since the
  // block before came before the change).
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(PlayoutClock::now() - change.at);
  const std::uint64_t back =
      static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0)) * microphone_rate / 1'000'000'000;
  // With a block from 9,520 to 10,000, a change 5 ms ago lies 240 samples back, at 9,760. One 20
  // ms ago would give 9,040 and is raised to 9,520; one from this instant gives 10,000 and is
  // lowered to 9,999. The inner min keeps the unsigned subtraction from wrapping early in the
  // session.
  change.position =
      std::clamp(captured_samples_ - std::min(back, captured_samples_), block_start, captured_samples_ - 1);
  change.placed = true;
}

bool VoiceShared::key_down_for(std::uint64_t end) {
  const bool down = ptt_active->load();
  std::lock_guard lock(press_mutex_);
  // A press that is not placed yet came after every counted block, so no frame can belong to it.
  // With the press at 9,760, a frame ending at 9,760 stays out and one ending at 9,761 is in. The
  // initial press_ counts as placed at 0, so a key already down when the session begins covers the
  // stream from its start.
  if (!press_.placed || end <= press_.position) return false;
  if (down) return true;
  // The key is up now, but a frame taken in whole before it went up is
  // still the talk's, however late the task comes to it.
  return release_ && (!release_->placed || end <= release_->position);
}

void VoiceShared::note_key_change() {
  // The time is taken before the lock, so waiting for the lock does not shift the change.
  const KeyChange change{false, PlayoutClock::now(), 0};
  std::lock_guard lock(press_mutex_);
  if (ptt_active->load()) {
    press_ = change;
    release_.reset();
  } else {
    release_ = change;
  }
}

void VoiceShared::set_status(std::string_view state, std::string detail) {
  auto guard = status.lock();
  // Reads connection_failed_ under the status lock, where it is also set. Whichever of a
  // synchronisation and fail_unfinished_connection gets the lock first therefore decides the
  // outcome.
  if (guard.poisoned() || connection_failed_) return;
  guard->state = state;
  guard->detail = std::move(detail);
}

bool VoiceShared::fail_unfinished_connection(std::string detail) {
  auto guard = status.lock();
  if (guard.poisoned() || guard->state != "connecting") return false;
  connection_failed_ = true;
  guard->state = "error";
  guard->detail = std::move(detail);
  return true;
}

// The suffix reflects listen_only at the time of the call; a detail already stored in the status
// does not follow later changes.
std::string VoiceShared::connected_detail(std::string_view base) const {
  std::string detail(base);
  if (listen_only.load()) detail += listen_only_suffix;
  return detail;
}

std::string active_detail(const VoiceShared& shared) { return shared.connected_detail(active_base); }

// The returned pointer keeps its map alive after the lock is released, even when a newer map
// replaces it. A poisoned lock gives a null pointer, so test it before reading.
std::shared_ptr<const ProximityMap> VoiceShared::proximity_snapshot() {
  auto guard = proximity.read();
  if (guard.poisoned()) return nullptr;
  return *guard;
}

std::shared_ptr<const AliasMap> VoiceShared::alias_snapshot() {
  auto guard = aliases.lock();
  if (guard.poisoned()) return nullptr;
  return *guard;
}

void VoiceShared::set_playback_resume(std::function<void()> resume) {
  std::lock_guard lock(playback_resume_mutex_);
  playback_resume_ = std::move(resume);
}

void VoiceShared::resume_playback() {
  std::lock_guard lock(playback_resume_mutex_);
  // The resume runs under the mutex, so it must not call back into resume_playback or
  // set_playback_resume.
  if (playback_resume_) playback_resume_();
}

void VoiceShared::start_falloff() {
  std::optional<std::string> alias;
  {
    auto guard = own_alias.lock();
    if (guard.poisoned()) return;
    alias = *guard;
  }
  // Checked before falloff_started is set, so a call made while the alias is still unknown does
  // not use up the session's one start.
  if (!alias || !threads_) return;
  if (falloff_started.exchange(true)) return;
  // The thread's body owns the record through self, so the record outlives the client's run. The
  // request to end below holds it weakly and does nothing once it is gone.
  auto body = [body = falloff_body_, alias = std::move(*alias), self = shared_from_this()]() mutable {
    try {
      body(std::move(alias), std::move(self));
    } catch (const std::exception& error) {
      log::falloff().error("proximity client ended by a failure: {}", error.what());
    } catch (...) {
      log::falloff().error("proximity client ended by an unknown failure");
    }
  };
  auto ask_to_end = [weak = weak_from_this()] {
    if (auto alive = weak.lock()) alive->stop();
  };
  auto started = threads_->start(falloff_thread_name, std::move(body), std::move(ask_to_end));
  // No later attempt in this session: falloff_started stays set.
  if (!started.ok()) log::falloff().error("cannot start the proximity client thread: {}", started.error());
}

// The alias lock is released before start_falloff, which takes it again. A thread already running
// keeps the alias it was started with.
void VoiceShared::set_own_alias_and_start(const std::string& alias) {
  {
    auto guard = own_alias.lock_or_fail();
    *guard = alias;
  }
  start_falloff();
}

void VoiceShared::on_server_sync() { set_status("connected", connected_detail(synchronizing_detail)); }

void VoiceShared::on_control_message(const mumble_protocol::ControlMessage& message) {
  if (const auto* reject = message.get_if<messages::Reject>()) {
    rejected_.store(true);
    set_status("error", reject->has_reason() ? reject->reason() : std::string(rejected_detail));
  } else if (const auto* sync = message.get_if<messages::ServerSync>()) {
    if (sync->has_max_bandwidth()) server_max_bandwidth.store(sync->max_bandwidth());
    if (sync->has_session()) {
      *own_session.lock_or_fail() = sync->session();
      // The own user's name may have arrived before this message, so it is looked up here; a name
      // that comes later is handled by the UserState branch. It is copied out so that the alias
      // lock is free before the own alias lock is taken.
      std::optional<std::string> name;
      {
        auto guard = aliases.lock();
        if (!guard.poisoned()) {
          if (auto found = (*guard)->find(sync->session()); found != (*guard)->end()) name = found->second;
        }
      }
      if (name) set_own_alias_and_start(*name);
    }
    set_status("connected", connected_detail(waiting_detail));
  } else if (const auto* removed = message.get_if<messages::UserRemove>()) {
    const std::uint32_t session = removed->session();
    {
      auto guard = aliases.lock_or_fail();
      if ((*guard)->contains(session)) {
        // Changes a copy, since playback may still be reading the current map through a snapshot.
        auto changed = std::make_shared<AliasMap>(**guard);
        changed->erase(session);
        *guard = std::move(changed);
      }
    }
    speakers.lock_or_fail()->erase(session);
    decoders.lock_or_fail()->erase(session);
  } else if (const auto* user = message.get_if<messages::UserState>()) {
    // A user state may carry just the fields that changed; without a name it leaves the alias map
    // as it is.
    if (!user->has_name() || !user->has_session()) return;
    const std::uint32_t session = user->session();
    {
      auto guard = aliases.lock_or_fail();
      auto changed = std::make_shared<AliasMap>(**guard);
      (*changed)[session] = user->name();
      *guard = std::move(changed);
    }
    std::optional<std::uint32_t> own;
    {
      auto guard = own_session.lock();
      if (guard.poisoned()) return;
      own = *guard;
    }
    // While the own session is still unknown, the empty optional equals no number and nothing
    // starts.
    if (own == session && user->name().starts_with(alias_prefix)) set_own_alias_and_start(user->name());
  }
}

void VoiceShared::on_udp_message(const mumble_protocol::UdpMessage& message) {
  const auto* packet = std::get_if<mumble_protocol::AudioPacket>(&message);
  if (!packet || packet->opus_data.empty() || packet->sender_session == 0) return;
  const std::uint32_t sender = packet->sender_session;

  // Taken before the decoder lock and the decoding, so neither delays the recorded arrival.
  const PlayoutClock::time_point at = arrival_clock_();
  // The decoder lock ends with this lambda. Holding it while taking the speaker lock below would
  // reverse the lock order and could deadlock.
  mumble_protocol::Result<mumble_protocol::AudioBuffer> decoded = [&] {
    auto guard = decoders.lock_or_fail();
    auto found = guard->find(sender);
    if (found == guard->end()) {
      auto created = mumble_protocol::AudioDecoder::create(voice_format);
      if (!created) fatal_failure("Opus decoder");
      found = guard->emplace(sender, SpeakerDecoder{std::move(created).value(), {}}).first;
    }
    auto result = found->second.opus.decode(
        mumble_protocol::EncodedPacket{packet->opus_data, packet->frame_number, decoded_frame_samples});
    if (result) {
      if (auto samples = result->as_f32()) {
        found->second.playout.arrived(at, samples->size(), packet->frame_number);
      }
    }
    return result;
  }();
  // A packet that does not decode adds nothing; its decoder goes on as it is.
  if (!decoded) return;
  auto samples = decoded->as_f32();
  if (!samples) return;

  {
    auto queues = speakers.lock_or_fail();
    auto queue = queues->try_emplace(sender, speaker_queue_bound).first;
    // Taken after the speaker lock, as everywhere both are held.
    auto guard = decoders.lock();
    // Stays null when the decoder lock is poisoned or the entry is missing; the audio is then
    // queued without a playout target. The pointer is valid while the decoder lock is held, which
    // lasts to the end of this block.
    SpeakerDecoder* speaker = nullptr;
    if (!guard.poisoned()) {
      if (auto found = guard->find(sender); found != guard->end()) speaker = &found->second;
    }
    queue_for_playout(queue->second, *samples, speaker ? &speaker->playout : nullptr, at);
    // Handled after queueing, so the talk's last frame still uses the current playout target; the
    // reset then keeps this talk's decoder state out of the next one.
    if (packet->is_terminator && speaker) {
      speaker->opus.reset();
      speaker->playout.talk_ended();
    }
  }
  // After the audio is in the queue: a playback stream that is about to
  // pause either sees it or is resumed here.
  resume_playback();
}

void VoiceShared::on_disconnected() {
  // After stop() the end of the connection is expected, so the status stays as it is.
  if (stopped.load()) return;
  // The rejection's reason stays on show (and so does an unfinished
  // connection's failure: set_status drops the loss).
  if (rejected_.load()) return;
  set_status("error", std::string(lost_detail));
}

bool VoiceShared::voice_tunnelled() {
  auto guard = status.lock();
  return guard.poisoned() || !guard->udp_active;
}

void VoiceShared::on_udp_active(bool active) {
  auto guard = status.lock();
  if (guard.poisoned()) return;
  guard->udp_active = active;
}

}  // namespace voice
