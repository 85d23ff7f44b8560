// The connect sequence of a voice session: stop the old session, take the
// settings, load the identity, build the shared record, start the audio
// devices, connect the voice-chat client, ask the server to admit the user,
// start the transmit task and store the session.
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mumble_protocol/client.hpp"
#include "voice/audio/audio_engine.h"
#include "voice/manager/blocking.h"
#include "voice/identity/identity.h"
#include "voice/transmit/transmit.h"
#include "voice/manager/voice_manager.h"
#include "voice/shared/voice_shared.h"
#include "voice/voice_log.h"

namespace voice {
namespace {

namespace mp = mumble_protocol;

mp::ClientConfig client_config(const VoiceCredentials& credentials, const VoiceIdentity& identity,
                               const std::vector<std::string>& extra_trusted_ca_pems) {
  mp::ClientConfig config;
  config.tcp.host = credentials.mumble_host;
  config.tcp.port = credentials.mumble_port;
  config.tcp.client_cert_pem = identity.cert_pem;
  config.tcp.client_key_pem = identity.key_pem;
  config.tcp.extra_trusted_ca_pems = extra_trusted_ca_pems;
  config.udp.host = credentials.mumble_host;
  config.udp.port = credentials.mumble_port;
  return config;
}

// A server that takes the connection and then never finishes it (no
// synchronisation, no rejection) would leave the session "connecting" for
// ever. At the deadline such a session fails as a failed connect does, and
// the client lets go of the connection.
asio::awaitable<void> fail_unless_finished(std::shared_ptr<VoiceShared> shared, mp::ClientHandle client,
                                           std::chrono::steady_clock::time_point deadline, std::string detail) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  if (!shared->fail_unfinished_connection(std::move(detail))) co_return;
  log::session().warn("the voice server did not finish the connection in time");
  auto ending = client.send_command(std::make_unique<mp::commands::Disconnect>());
  // A client that has already ended cannot take it.
  (void)co_await std::move(ending);
}

std::string unfinished_text(std::chrono::milliseconds limit) {
  return std::string(server_connection_failed_prefix) + "the server did not finish the connection within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace

asio::awaitable<Result<std::monostate>> VoiceManager::connect(std::string app_data_dir,
                                                              VoiceCredentials credentials) {
  // 1. The old session goes first, with Disconnect; the slot stays empty
  // until the new session is stored.
  auto stopping = disconnect();
  co_await std::move(stopping);

  // 2. This session's copy of the settings.
  VoiceSettings settings = this->settings();

  // 3. The identity: file access, on first use key generation.
  std::shared_ptr<platform::SecretStore> key_store = options_.identity_key_store;
  if (!key_store) co_return ErrorText{std::string(no_identity_store_text)};
  auto loading = run_blocking<VoiceIdentity>(
      blocking_executor(), [dir = std::move(app_data_dir), key_store]() -> Result<VoiceIdentity> {
        return load_or_create_identity(dir, *key_store);
      });
  Result<VoiceIdentity> identity = co_await std::move(loading);
  if (!identity.ok()) co_return ErrorText{identity.error()};

  // 4. The session's shared record, "connecting".
  std::shared_ptr<VoiceShared> shared =
      VoiceShared::create(std::move(settings), credentials, identity.value().fingerprint, ptt_active_, threads_);

  // 5. The sound devices; the wait of up to 8 s for them runs on the
  // blocking pool. On a failure the record goes with this frame.
  auto starting = run_blocking<AudioEngineHandle>(
      blocking_executor(), [backend = options_.audio_backend, shared, threads = threads_]() -> Result<AudioEngineHandle> {
        return start_audio_engine(backend, shared, *threads);
      });
  Result<AudioEngineHandle> audio = co_await std::move(starting);
  if (!audio.ok()) co_return ErrorText{audio.error()};

  // 6. Where and how the client connects; the server is always verified.
  mp::ClientConfig config = client_config(credentials, identity.value(), options_.extra_trusted_ca_pems);

  // 7. The control connection and the client's event loop. From here the
  // server has a limit to finish the connection.
  const auto server_deadline = std::chrono::steady_clock::now() + options_.server_sync_limit;
  const mp::Executor executor = co_await asio::this_coro::executor;
  auto connecting = mp::connect_client(executor, std::move(config), shared);
  mp::Result<mp::ConnectedClient> connected = co_await std::move(connecting);
  if (!connected) co_return ErrorText{std::string(server_connection_failed_prefix) + connected.error().display()};
  mp::TaskHandle server_deadline_task =
      mp::spawn_task(asio::make_strand(executor), fail_unless_finished(shared, connected->handle, server_deadline,
                                                                       unfinished_text(options_.server_sync_limit)));

  // 8. Admission, with the enrollment token as the password.
  auto admitting = connected->handle.send_command(std::make_unique<mp::commands::Authenticate>(
      std::move(credentials.username), std::move(credentials.enrollment_token), std::vector<std::string>{}));
  mp::Result<void> admitted = co_await std::move(admitting);
  if (!admitted) {
    server_deadline_task.abort();
    co_return ErrorText{admitted.error().display()};
  }

  // 9. Sending voice, on a strand of its own.
  mp::TaskHandle transmit =
      mp::spawn_task(asio::make_strand(executor), voice_transmit_task(shared, connected->handle));

  // 10. and 11. The new session goes into the slot; one that another connect
  // stored meanwhile is stopped first.
  VoiceSession session{std::move(audio).value(), shared,           connected->handle,
                       connected->event_loop,    std::move(transmit), std::move(server_deadline_task)};
  SessionSlot slot = co_await lock_session();
  if (slot.session()) {
    VoiceSession replaced = std::move(*slot.session());
    slot.session().reset();
    auto replacing = stop_session(std::move(replaced));
    co_await std::move(replacing);
  }
  slot.session() = std::move(session);
  co_return std::monostate();
}

}  // namespace voice
