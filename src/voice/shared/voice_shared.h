#pragma once

// The record one voice session shares between its parts: the manager's
// commands, the voice-chat client's event loop (which calls the hooks of
// EventHandler here), the audio callbacks, the transmit task and the
// proximity client thread. Each collection has its own named lock; a lock
// whose holder failed is poisoned, and each access below says what it does
// then. Lock order: at most one lock of the record at a time, except the
// speaker lock, inside which the decoder lock may be taken.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mumble_protocol/audio/decoder.hpp"
#include "mumble_protocol/client.hpp"
#include "platform/wakeup.h"
#include "voice/audio/audio_devices.h"
#include "voice/shared/capture_bell.h"
#include "voice/audio/mixer.h"
#include "voice/audio/playout.h"
#include "voice/poisonable.h"
#include "voice/proximity/proximity.h"
#include "voice/transmit/ptt_flag.h"
#include "voice/records.h"
#include "voice/thread_set.h"

namespace voice {

inline constexpr std::string_view falloff_thread_name = "tarnwick-falloff";
// The voice the session sends and hears: Opus at 48 kHz, one channel, float samples.
inline const mumble_protocol::AudioFormat voice_format{48'000, 1, mumble_protocol::SampleFormat::F32};

// What the user sees of a session: a state word ("connecting", "connected",
// "error") with its detail text, written together, and whether voice travels
// over UDP.
struct SessionStatus {
  std::string state;
  std::string detail;
  bool udp_active = false;
};

// What one speaker's packets pass through on arrival: the Opus decoder and
// how much of the decoded audio may wait for playback.
struct SpeakerDecoder {
  mumble_protocol::AudioDecoder opus;
  PlayoutTarget playout;
};

// When a speaker's packet arrived; the steady clock unless a test gives its own.
using ArrivalClock = std::function<PlayoutClock::time_point()>;

class VoiceShared;

// Runs the proximity client of a session for `alias` until the session
// stops; the body of the "tarnwick-falloff" thread.
using FalloffBody = std::function<void(std::string alias, std::shared_ptr<VoiceShared> shared)>;

class VoiceShared final : public mumble_protocol::EventHandler, public std::enable_shared_from_this<VoiceShared> {
  struct Passkey {};

 public:
  // A session's record: status "connecting" with the opening detail, empty
  // collections, levels 0, flags off. The falloff host, port and key are
  // copied from the credentials. The proximity thread runs in `threads`, the
  // set of the session's owner (none: no proximity thread starts), and runs
  // `falloff_body` (the proximity client unless a test gives another).
  static std::shared_ptr<VoiceShared> create(VoiceSettings settings, const VoiceCredentials& credentials,
                                             std::string fingerprint, std::shared_ptr<PttFlag> ptt_active,
                                             std::shared_ptr<ThreadSet> threads, FalloffBody falloff_body = {});
  VoiceShared(Passkey, VoiceSettings settings, const VoiceCredentials& credentials, std::string fingerprint,
              std::shared_ptr<PttFlag> ptt_active, std::shared_ptr<ThreadSet> threads, FalloffBody falloff_body);

  const std::string falloff_host;
  const std::string falloff_api_key;
  // The voice identity's certificate fingerprint: the proximity proof's key.
  const std::string fingerprint;
  // The manager's push-to-talk flag.
  const std::shared_ptr<PttFlag> ptt_active;
  // The session's copy of the settings; readers use the defaults while the
  // lock is poisoned.
  PoisonableShared<VoiceSettings> settings;
  Poisonable<SessionStatus> status{"status lock"};
  // Mono 48 kHz microphone samples waiting for the transmit task.
  Poisonable<SampleRing> capture{"capture lock", SampleRing(capture_ring_bound, capture_ring_initial)};
  // Decoded audio per speaker, waiting for playback.
  Poisonable<SpeakerQueues> speakers{"speaker lock"};
  Poisonable<std::map<std::uint32_t, SpeakerDecoder>> decoders{"decoder lock"};
  // Voice session id to user name (the player's alias). Replaced whole on
  // each change, so playback takes its copy without copying the map.
  Poisonable<std::shared_ptr<const AliasMap>> aliases{"alias map lock", std::make_shared<const AliasMap>()};
  // The latest proximity update, replaced whole by the proximity client.
  PoisonableShared<std::shared_ptr<const ProximityMap>> proximity{std::make_shared<const ProximityMap>()};
  Poisonable<std::optional<std::string>> own_alias{"own alias lock"};
  std::atomic<float> input_level{0.0f};
  std::atomic<float> output_level{0.0f};
  Poisonable<std::optional<std::uint32_t>> own_session{"own session lock"};
  const std::uint16_t falloff_port;
  std::atomic<bool> falloff_started{false};
  // Set once when the application ends or replaces the session (stop()).
  std::atomic<bool> stopped{false};
  // Rung by stop(): the proximity thread's waits end at it.
  const platform::Wakeup stop_bell;
  // Set by the audio engine when there is no microphone.
  std::atomic<bool> listen_only{false};
  // What the server allows each user to send, in bits a second, from its
  // synchronisation; 0 while it has announced no limit.
  std::atomic<std::uint32_t> server_max_bandwidth{0};
  // The bitrate the transmit task's encoder reports it is set to; 0 before
  // the first frame went out.
  std::atomic<std::uint32_t> sent_bitrate{0};

  // Sets `stopped` and rings the stop bell.
  void stop();

  // Replaces state and detail together; dropped when the status lock is
  // poisoned, and after the connection failed unfinished.
  void set_status(std::string_view state, std::string detail);

  // A "connected" detail: `base`, followed by the listen-only suffix while
  // there is no microphone.
  std::string connected_detail(std::string_view base) const;

  // Starts the proximity client thread once per session, with the own alias
  // known now; nothing while no alias is known.
  void start_falloff();

  // Takes the latest proximity update and the alias map for one block of
  // playback; empty maps while their locks are poisoned.
  std::shared_ptr<const ProximityMap> proximity_snapshot();
  std::shared_ptr<const AliasMap> alias_snapshot();

  // The transmit task's bell: the capture routines ring it whenever a whole
  // frame waits in the capture ring, so the task sleeps while none does.
  // Nothing rings before the task has set it.
  void set_capture_bell(std::shared_ptr<CaptureBell> bell) { capture_bell_.store(std::move(bell)); }
  void ring_capture_bell() {
    if (auto bell = capture_bell_.load()) bell->ring();
  }

  // Counts `count` samples the capture routines just appended to the
  // capture ring, the newest taken in about now; with the capture lock held.
  void note_captured(std::size_t count);
  // How many samples the capture routines have appended since the session
  // began, with the capture lock held: the ring's newest is the last of them.
  std::uint64_t captured_samples() const { return captured_samples_; }
  // Whether a frame of the microphone's stream that ends at `end` (in
  // captured samples) was taken in after the talk key's last press, while
  // the key was down: it is down now, or the frame ended before it went up.
  // A frame from before the press stays out of the talk, even when it is
  // handed over after it (a relaxed microphone holds up to a whole
  // fragment); one from before the release stays in, even when the task
  // comes to it after the release (a busy machine).
  bool key_down_for(std::uint64_t end);
  // How queued speaker audio wakes the playback stream when it paused while
  // nothing was left to play; set by the audio engine while its streams
  // live, and cleared before they close.
  void set_playback_resume(std::function<void()> resume);
  void resume_playback();

  // How the capture stream is told its pace; set by the audio engine while
  // its streams live, and cleared before they close. Setting it applies the
  // pace the session needs now.
  void set_capture_pacer(std::function<void(CapturePace)> pacer);
  // Relaxed while push-to-talk is the mode and the key is up: nothing that
  // is captured can go out before the press, which brings the pace back to
  // prompt. Prompt in every other case.
  CapturePace needed_capture_pace();
  // Applies the needed pace; called when the key or the settings change.
  void update_capture_pace();
  // Notes when the talk key went down or up; called when the key changes.
  // The next block of the microphone places the change in its stream.
  void note_key_change();

  // Replaces the clock that times arriving voice; only before any arrives.
  void set_arrival_clock(ArrivalClock clock) { arrival_clock_ = std::move(clock); }

  // Whether voice goes through the control connection now (UDP is not up,
  // or the status lock is poisoned).
  bool voice_tunnelled();

  // Whether the server rejected the user in this session.
  bool rejected() const { return rejected_.load(); }

  // A connection that the server never finished: while the status is still
  // the opening one (no synchronisation, no rejection, no loss), it becomes
  // "error" with `detail` for good, and the end of the connection is no loss.
  // Answers whether it did.
  bool fail_unfinished_connection(std::string detail);

  // EventHandler: called by the client's event loop, one at a time. A hook
  // that meets a poisoned lock it cannot do without (or cannot create an
  // Opus decoder) logs what and throws FatalFailure, which ends the event
  // loop without on_disconnected.
  void on_server_sync() override;
  void on_control_message(const mumble_protocol::ControlMessage& message) override;
  void on_udp_message(const mumble_protocol::UdpMessage& message) override;
  void on_disconnected() override;
  void on_udp_active(bool active) override;

 private:
  void set_own_alias_and_start(const std::string& alias);

  const std::shared_ptr<ThreadSet> threads_;
  FalloffBody falloff_body_;
  ArrivalClock arrival_clock_ = PlayoutClock::now;
  std::atomic<bool> rejected_{false};
  // Set under the status lock by fail_unfinished_connection; no later status
  // replaces its failure.
  bool connection_failed_ = false;
  std::atomic<std::shared_ptr<CaptureBell>> capture_bell_;
  // Held while the resume runs, so the stream cannot close under it.
  std::mutex playback_resume_mutex_;
  std::function<void()> playback_resume_;
  // Held while the pace is worked out and applied, so that changes of the
  // key and of the settings reach the stream in the order they were seen.
  std::mutex capture_pace_mutex_;
  std::function<void(CapturePace)> capture_pacer_;
  std::optional<CapturePace> applied_pace_;
  // Under the capture lock.
  std::uint64_t captured_samples_ = 0;
  // The talk key's last press, and the release after it (none while the
  // key is down): when each came and, once the microphone's next block has
  // placed it, where in the stream. Taken after the capture lock where both
  // are held.
  struct KeyChange {
    bool placed = true;
    PlayoutClock::time_point at{};
    std::uint64_t position = 0;
  };
  // Places `change` in the block that starts at `block_start` and ends with
  // the newest captured sample, unless it is placed already.
  void place(KeyChange& change, std::uint64_t block_start) const;
  std::mutex press_mutex_;
  KeyChange press_;
  std::optional<KeyChange> release_;
  // Registered with the push-to-talk flag, which holds it weakly.
  std::shared_ptr<const PttFlag::Watcher> ptt_watcher_;
};

// "Tarnwick proximity voice is active", with the listen-only suffix while
// there is no microphone: the detail once the proximity service accepts.
std::string active_detail(const VoiceShared& shared);

}  // namespace voice
