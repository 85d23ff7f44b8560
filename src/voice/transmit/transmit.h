#pragma once

// The transmit task: it takes each 20 ms frame from the session's capture
// ring as soon as it is complete (the capture routines ring its bell; a
// backlog goes at one frame per 5 ms tick), applies the input volume,
// publishes the level, gates it by the talk mode, encodes it with Opus and
// queues it for the voice-chat client; when a talk ends it queues one end-of-transmission
// packet and starts the encoder afresh.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "mumble_protocol/client.hpp"
#include "voice/shared/voice_shared.h"

namespace voice {

inline constexpr std::chrono::milliseconds transmit_tick{5};

// Runs on the caller's executor until it is cancelled; ends by itself only
// when no Opus encoder can be made (status "error", "Opus encoder failed:
// ..."). A poisoned capture lock ends it with FatalFailure.
asio::awaitable<void> voice_transmit_task(std::shared_ptr<VoiceShared> shared, mumble_protocol::ClientHandle client);

}  // namespace voice
