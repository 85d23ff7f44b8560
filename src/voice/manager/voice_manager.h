#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/key_state.h"
#include "platform/secret_store.h"
#include "voice/manager/async_mutex.h"
#include "voice/audio/audio_devices.h"
#include "voice/poisonable.h"
#include "voice/transmit/ptt_binding.h"
#include "voice/records.h"
#include "voice/result.h"
#include "voice/manager/voice_session.h"
#include "voice/thread_set.h"

namespace voice {

// The keyboard of the X display.
Result<std::unique_ptr<platform::KeyStateSource>> open_x11_key_state();

// The system's sound server (PulseAudio).
std::shared_ptr<AudioBackend> default_audio_backend();

// How long a voice server may take, from the start of the connection, to
// synchronise or reject the user; then the session fails. Stock Mumble
// clients give up after as long.
inline constexpr std::chrono::seconds voice_server_sync_limit{30};

// The beginning of every failure of the connection to the voice server.
inline constexpr std::string_view server_connection_failed_prefix = "Voice server connection failed: ";

// What the manager is made with, besides its defaults.
struct VoiceManagerOptions {
  KeyStateOpener open_key_state = open_x11_key_state;
  // Where the voice identity's private key is kept; none leaves voice
  // without an identity.
  std::shared_ptr<platform::SecretStore> identity_key_store{};
  // CA certificates (PEM) trusted in voice servers besides the system's
  // roots. The server is always verified.
  std::vector<std::string> extra_trusted_ca_pems{};
  // Where a connect's blocking steps run (the identity, the start of the
  // audio devices); none: a small pool of the manager's own.
  std::optional<asio::any_io_executor> blocking_executor{};
  // The sound system the sessions open their devices on and voice_devices
  // lists: PulseAudio unless a test gives its fake.
  std::shared_ptr<AudioBackend> audio_backend = default_audio_backend();
  std::chrono::milliseconds server_sync_limit = voice_server_sync_limit;
};

// Answered by a connect when the manager has no store for the identity's key.
inline constexpr std::string_view no_identity_store_text = "No protected store for the voice identity key";

// Answered by the commands that find one of the manager's locks poisoned.
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// The process-wide voice state: the shared push-to-talk flag, the stored
// settings, the session slot and the push-to-talk observer.
class VoiceManager {
 public:
  // Exclusive access to the session slot while it is held.
  class SessionSlot {
   public:
    std::optional<VoiceSession>& session() { return *session_; }

   private:
    friend class VoiceManager;
    SessionSlot(AsyncMutex::Lock lock, std::optional<VoiceSession>& session)
        : lock_(std::move(lock)), session_(&session) {}
    AsyncMutex::Lock lock_;
    std::optional<VoiceSession>* session_;
  };

  // Push-to-talk flag off, default settings, no session, no observer; the
  // observer reads the keyboard from the X display; no identity key store.
  VoiceManager();
  explicit VoiceManager(VoiceManagerOptions options);
  // Ends the observer and the session as shutdown() does, then waits for
  // every thread the manager and its sessions started.
  ~VoiceManager();
  VoiceManager(const VoiceManager&) = delete;
  VoiceManager& operator=(const VoiceManager&) = delete;

  const std::shared_ptr<PttFlag>& ptt_active() const { return ptt_active_; }

  const std::shared_ptr<platform::SecretStore>& identity_key_store() const { return options_.identity_key_store; }
  const std::vector<std::string>& extra_trusted_ca_pems() const { return options_.extra_trusted_ca_pems; }
  // Where blocking work of a connect runs.
  asio::any_io_executor blocking_executor();
  const std::shared_ptr<AudioBackend>& audio_backend() const { return options_.audio_backend; }
  // Where the manager's threads and its sessions' run.
  const std::shared_ptr<ThreadSet>& threads() const { return threads_; }

  // The stored settings; the defaults while their lock is poisoned.
  VoiceSettings settings();
  // False when the settings' lock is poisoned: nothing is stored then.
  bool store_settings(const VoiceSettings& settings);

  // Waits until the slot is free and takes it.
  asio::awaitable<SessionSlot> lock_session();
  // Takes the slot only if it is free now.
  std::optional<SessionSlot> try_lock_session();

  // Stops the running observer, if any, and clears the push-to-talk flag.
  void stop_ptt_observer();
  // Has the running observer, if any, store the keys' state again now.
  void observe_ptt_keys_again();
  // Starts an observer of `keys` and keeps its handle. With the observer's
  // slot poisoned the new observer is stopped again and the answer is the
  // poisoned-lock text.
  Result<std::monostate> start_ptt_observer(std::vector<platform::VirtualKey> keys);

  // Replaces the running session, if any, with a new one for `credentials`;
  // answers once the new session is stored (before the server has admitted
  // the user), or with an error text and no session. The identity is kept
  // under `app_data_dir`. Holds the slot only to stop the old session and to
  // store the new one.
  asio::awaitable<Result<std::monostate>> connect(std::string app_data_dir, VoiceCredentials credentials);

  // Waits for the slot, takes the running session out, if any, and stops it
  // with Disconnect. Never fails.
  asio::awaitable<void> disconnect();

  // At application shutdown: stops the observer and, only if the slot is
  // free now, takes the session out and stops it without Disconnect. Never
  // waits.
  void shutdown();

 private:
  // Tests poison the manager's own locks through these.
  friend class VoiceManagerLocks;

  std::shared_ptr<PttFlag> ptt_active_;
  // Every thread of the manager and of its sessions; joined at its end.
  std::shared_ptr<ThreadSet> threads_ = std::make_shared<ThreadSet>();
  PoisonableShared<VoiceSettings> settings_;
  AsyncMutex session_mutex_;
  std::optional<VoiceSession> session_;
  Poisonable<std::optional<PttObserver>> ptt_observer_{"ptt observer lock"};
  VoiceManagerOptions options_;
  std::once_flag own_pool_once_;
  std::unique_ptr<asio::thread_pool> own_pool_;
};

// The voice commands that need no voice connection. Each answers JSON text
// or an error text. The tasks hold the manager for as long as they run.
CommandAnswer voice_settings(VoiceManager& manager);
CommandAnswer voice_set_ptt(VoiceManager& manager, bool active);
CommandAnswer voice_set_ptt_binding(VoiceManager& manager, std::optional<std::string> shortcut);
asio::awaitable<CommandAnswer> voice_set_settings(std::shared_ptr<VoiceManager> manager,
                                                  VoiceSettings settings);
asio::awaitable<CommandAnswer> voice_status(std::shared_ptr<VoiceManager> manager);

// Takes the running session out of the slot, if there is one, and stops it.
asio::awaitable<CommandAnswer> voice_disconnect(std::shared_ptr<VoiceManager> manager);

// The capture and playback devices with their default marks, from the
// manager's sound system. The listing runs on a thread of its own and is
// given at most 2 s ("Audio devices did not answer in time"), so a hung
// sound server never holds up the caller's executor or its windows.
asio::awaitable<CommandAnswer> voice_devices(std::shared_ptr<VoiceManager> manager);

// VoiceManager::connect, answered as null or its error text.
asio::awaitable<CommandAnswer> voice_connect(std::string app_data_dir, std::shared_ptr<VoiceManager> manager,
                                             VoiceCredentials credentials);

}  // namespace voice
