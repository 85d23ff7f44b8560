#include "voice/manager/voice_session.h"

#include "voice/shared/voice_shared.h"

namespace voice {
namespace {

void mark_stopped(VoiceSession& session) {
  // Before anything else: from now on the end of the event loop is no loss
  // and the proximity thread ends at its next check.
  if (session.shared) session.shared->stop();
  session.transmit.abort();
  session.server_deadline.abort();
}

void end_tasks(VoiceSession& session) {
  session.event_loop.abort();
  // The engine thread closes the streams and ends by itself; nobody waits.
  if (session.audio) {
    session.audio->stop();
    session.audio.reset();
  }
}

}  // namespace

asio::awaitable<void> stop_session(VoiceSession session) {
  mark_stopped(session);
  auto sending = session.client.send_command(std::make_unique<mumble_protocol::commands::Disconnect>());
  // A client that has already ended cannot take it; the stop goes on.
  const mumble_protocol::Result<void> sent = co_await std::move(sending);
  (void)sent;
  end_tasks(session);
}

void stop_session_at_once(VoiceSession session) {
  mark_stopped(session);
  end_tasks(session);
}

}  // namespace voice
