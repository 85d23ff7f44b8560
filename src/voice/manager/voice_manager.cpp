/*
 * Keeps the voice state that outlives a single session and carries out the commands that read or
 * change it. Session commands go through the session slot, whose async lock is held while a
 * session is inspected or stopped, so they take turns. The push-to-talk commands work on a
 * separately locked observer and a flag shared with the running session. Settings are stored in
 * the manager for later sessions and copied into the running one. Listing devices needs no
 * session: it runs on a thread of its own, against a time limit.
 */
#include "voice/manager/voice_manager.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <thread>

#include "platform/audio/pulse_backend.h"
#include "platform/x11_key_state.h"
#include "voice/audio/audio_engine.h"
#include "voice/voice_log.h"
#include "voice/shared/voice_shared.h"

namespace voice {
namespace {

// Also names the thread in log lines written when the listing fails, possibly after the awaiting
// task has ended; answer_within keeps only a view, so the text must have static lifetime.
constexpr std::string_view device_listing_thread_name = "tarnwick-audio-list";

// The answer of a blocking call run on a thread of its own in `threads`, or
// `late` when it takes longer than `limit`. The thread is left to end by
// itself.
asio::awaitable<CommandAnswer> answer_within(std::function<CommandAnswer()> body, std::string_view thread_name,
                                             std::chrono::milliseconds limit, std::string_view late,
                                             std::shared_ptr<ThreadSet> threads) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, CommandAnswer)>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Whichever answers first, the thread or the timer, fills the one place.
  auto answer = std::make_shared<Channel>(executor, 1);
  // The executor counts the thread as work until it has let go of the
  // channel, so its execution context outlives it.
  asio::any_io_executor work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  // The closure owns all it uses except the text behind thread_name, because the thread may still
  // be running when this coroutine has answered `late` and its frame is gone.
  auto started = threads->start(thread_name, [answer, work, body = std::move(body), thread_name]() mutable {
    CommandAnswer result;
    // A failure is turned into an answer as well; with nothing sent, the caller would wait out the
    // whole limit and be told `late` instead of the cause.
    try {
      result = body();
    } catch (const std::exception& failure) {
      log::audio().error("{} failed: {}", thread_name, failure.what());
      result = ErrorText{failure.what()};
    } catch (...) {
      log::audio().error("{} failed", thread_name);
      result = ErrorText{std::string(thread_name) + " failed"};
    }
    // If the timer's answer already fills the channel, this send fails and the result is dropped;
    // after the caller has taken an answer, a later one stays in the channel unread.
    answer->try_send(asio::error_code(), std::move(result));
    answer.reset();
    work = asio::any_io_executor();
  });
  // With no thread there is nothing to wait for, so the error is answered before a timer is set.
  if (!started.ok()) co_return CommandAnswer(ErrorText{started.error()});
  asio::steady_timer timer(executor, limit);
  // A cancelled timer calls this with an error set and must not send the late text.
  timer.async_wait([answer, late](asio::error_code error) {
    if (!error) answer->try_send(asio::error_code(), CommandAnswer(ErrorText{std::string(late)}));
  });
  asio::error_code error;
  // A failed receive, for example when the task is cancelled, comes back in `error` instead of
  // being thrown, so the timer is still cancelled before the answer.
  CommandAnswer result = co_await answer->async_receive(asio::redirect_error(asio::use_awaitable, error));
  timer.cancel();
  if (error) co_return CommandAnswer(ErrorText{error.message()});
  co_return result;
}

}  // namespace

std::shared_ptr<AudioBackend> default_audio_backend() { return platform::pulse_audio_backend(log::audio()); }

Result<std::unique_ptr<platform::KeyStateSource>> open_x11_key_state() {
  auto keys = platform::X11KeyState::open();
  if (!keys) return ErrorText{"No X display to read the keyboard from"};
  return std::unique_ptr<platform::KeyStateSource>(std::move(keys));
}

VoiceManager::VoiceManager() : VoiceManager(VoiceManagerOptions{}) {}

// The flag is made once and handed to every session and observer, so its state carries over from
// one session to the next.
VoiceManager::VoiceManager(VoiceManagerOptions options)
    : ptt_active_(std::make_shared<PttFlag>()), options_(std::move(options)) {}

VoiceManager::~VoiceManager() {
  // Harmless after an earlier shutdown(): with the observer and the session already taken out, it
  // only clears the flag again.
  shutdown();
  // Before the options (the keyboard opener, the sound system) and the
  // blocking pool go.
  threads_->close_and_join();
}

VoiceSettings VoiceManager::settings() { return settings_.read_or(VoiceSettings{}); }

bool VoiceManager::store_settings(const VoiceSettings& settings) {
  auto guard = settings_.write();
  if (guard.poisoned()) return false;
  *guard = settings;
  return true;
}

// The slot holds the lock together with a pointer to session_, so it must not outlive the manager.
asio::awaitable<VoiceManager::SessionSlot> VoiceManager::lock_session() {
  AsyncMutex::Lock lock = co_await session_mutex_.lock();
  co_return SessionSlot(std::move(lock), session_);
}

std::optional<VoiceManager::SessionSlot> VoiceManager::try_lock_session() {
  auto lock = session_mutex_.try_lock();
  if (!lock) return std::nullopt;
  return SessionSlot(std::move(*lock), session_);
}

void VoiceManager::stop_ptt_observer() {
  {
    auto slot = ptt_observer_.lock();
    // A poisoned slot is left as it is, the observer in it running.
    if (!slot.poisoned() && *slot) {
      (*slot)->stop();
      slot->reset();
    }
  }
  // Cleared whether or not an observer was running, so a key held at that moment, or a flag set by
  // voice_set_ptt, does not stay on.
  ptt_active_->store(false);
}

void VoiceManager::observe_ptt_keys_again() {
  auto slot = ptt_observer_.lock();
  if (!slot.poisoned() && *slot) (*slot)->look_again();
}

Result<std::monostate> VoiceManager::start_ptt_observer(std::vector<platform::VirtualKey> keys) {
  auto observer = PttObserver::start(std::move(keys), options_.open_key_state, ptt_active_, *threads_);
  if (!observer.ok()) return ErrorText{observer.error()};
  // Two bindings set at the same time can both get here with an observer started; the later one to
  // lock the slot stops the earlier and takes its place.
  auto slot = ptt_observer_.lock();
  if (slot.poisoned()) {
    // Without a place for its handle nothing could ever stop it.
    observer.value().stop();
    return ErrorText{std::string(poisoned_lock_text)};
  }
  if (*slot) (*slot)->stop();  // a binding that raced in meanwhile
  *slot = std::move(observer).value();
  return std::monostate();
}

asio::any_io_executor VoiceManager::blocking_executor() {
  if (options_.blocking_executor) return *options_.blocking_executor;
  // Made on first use, and once even if two connects ask together; a manager given an executor
  // never starts these threads.
  std::call_once(own_pool_once_, [this] { own_pool_ = std::make_unique<asio::thread_pool>(2); });
  return own_pool_->get_executor();
}

asio::awaitable<void> VoiceManager::disconnect() {
  // Held until the stop has finished, so a connect cannot store its session while the old one is
  // still being stopped.
  SessionSlot slot = co_await lock_session();
  if (!slot.session()) co_return;
  VoiceSession session = std::move(*slot.session());
  // Moving from an optional leaves it engaged; without the reset the next command would find an
  // emptied session and use it.
  slot.session().reset();
  auto stopping = stop_session(std::move(session));
  co_await std::move(stopping);
}

void VoiceManager::shutdown() {
  stop_ptt_observer();
  // The destructor comes through here and cannot await, so the lock is only tried.
  auto slot = try_lock_session();
  if (!slot || !slot->session()) return;
  VoiceSession session = std::move(*slot->session());
  slot->session().reset();
  stop_session_at_once(std::move(session));
}

CommandAnswer voice_settings(VoiceManager& manager) { return manager.settings().to_json(); }

CommandAnswer voice_set_ptt(VoiceManager& manager, bool active) {
  manager.ptt_active()->store(active);
  // While a binding is set, the keys decide: the observer stores their state
  // again now instead of at the next key change.
  manager.observe_ptt_keys_again();
  return null_answer();
}

CommandAnswer voice_set_ptt_binding(VoiceManager& manager, std::optional<std::string> shortcut) {
  // The old binding goes before the new one is parsed, so a shortcut that cannot be parsed leaves
  // no binding at all.
  manager.stop_ptt_observer();
  if (!shortcut) return null_answer();
  auto binding = parse_ptt_binding(*shortcut);
  if (!binding.ok()) return ErrorText{binding.error()};
  if (!binding.value()) return null_answer();
  auto started = manager.start_ptt_observer(std::move(*binding.value()));
  if (!started.ok()) return ErrorText{started.error()};
  return null_answer();
}

asio::awaitable<CommandAnswer> voice_set_settings(std::shared_ptr<VoiceManager> manager,
                                                  VoiceSettings settings) {
  const VoiceSettings normalised = normalise_settings(std::move(settings));
  if (!manager->store_settings(normalised)) co_return ErrorText{std::string(poisoned_lock_text)};
  VoiceManager::SessionSlot slot = co_await manager->lock_session();
  if (slot.session()) {
    VoiceShared& shared = *slot.session()->shared;
    {
      auto session_settings = shared.settings.write();
      // The manager has stored the new settings by now, so despite this error the next connect
      // uses them.
      if (session_settings.poisoned()) co_return ErrorText{std::string(poisoned_lock_text)};
      *session_settings = normalised;
    }
    // A change of mode may leave the key unneeded, or needed.
    shared.update_capture_pace();
  }
  co_return null_answer();
}

asio::awaitable<CommandAnswer> voice_status(std::shared_ptr<VoiceManager> manager) {
  VoiceManager::SessionSlot slot = co_await manager->lock_session();
  // Also the answer while a connect is under way, since the slot stays empty until the new session
  // is stored.
  if (!slot.session()) co_return VoiceStatus::off().to_json();
  VoiceShared& shared = *slot.session()->shared;
  VoiceStatus status;
  {
    // State, detail and UDP flag are copied under one lock so that they belong together; the
    // levels and the key flag below are read one by one and may be slightly newer.
    auto guard = shared.status.lock();
    if (guard.poisoned()) {
      status.state = "error";
      status.detail = "Voice state unavailable";
    } else {
      status.state = guard->state;
      status.detail = guard->detail;
      status.udp_active = guard->udp_active;
    }
  }
  status.input_level = shared.input_level.load();
  status.output_level = shared.output_level.load();
  status.ptt_active = shared.ptt_active->load();
  co_return status.to_json();
}

asio::awaitable<CommandAnswer> voice_disconnect(std::shared_ptr<VoiceManager> manager) {
  auto disconnecting = manager->disconnect();
  co_await std::move(disconnecting);
  co_return null_answer();
}

asio::awaitable<CommandAnswer> voice_connect(std::string app_data_dir, std::shared_ptr<VoiceManager> manager,
                                             VoiceCredentials credentials) {
  auto connecting = manager->connect(std::move(app_data_dir), std::move(credentials));
  Result<std::monostate> connected = co_await std::move(connecting);
  if (!connected.ok()) co_return CommandAnswer(ErrorText{connected.error()});
  co_return null_answer();
}

asio::awaitable<CommandAnswer> voice_devices(std::shared_ptr<VoiceManager> manager) {
  std::shared_ptr<AudioBackend> backend = manager->audio_backend();
  auto list = [backend]() {
    // The deadline is taken when the thread runs this, not when the command is called; the timer
    // in answer_within bounds the wait even if the listing overruns it.
    return list_voice_devices(*backend, AudioClock::now() + device_listing_limit);
  };
  return answer_within(list, device_listing_thread_name, device_listing_limit, audio_timeout_text,
                       manager->threads());
}

}  // namespace voice
