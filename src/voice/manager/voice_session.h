#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "mumble_protocol/client.hpp"
#include "voice/audio/audio_engine.h"

namespace voice {

class VoiceShared;

// The running session in the manager's slot. Its task handles only serve to
// abort the tasks: releasing a session without stopping it leaves them running.
struct VoiceSession {
  // The stop channel of the session's sound devices; taken out and used once
  // when the session stops.
  std::optional<AudioEngineHandle> audio;
  std::shared_ptr<VoiceShared> shared;
  mumble_protocol::ClientHandle client;
  mumble_protocol::TaskHandle event_loop;
  mumble_protocol::TaskHandle transmit;
  // Fails the session when the server does not finish the connection in time.
  mumble_protocol::TaskHandle server_deadline;
};

// Stops a session taken out of the slot, in this order: marks it stopped,
// aborts the transmit task, gives the client Disconnect (waiting for room in
// its command channel; a closed channel is ignored), aborts the event loop
// and tells the audio engine to stop. Nothing is joined.
asio::awaitable<void> stop_session(VoiceSession session);

// The same without Disconnect and without waiting, for the application's end.
void stop_session_at_once(VoiceSession session);

}  // namespace voice
