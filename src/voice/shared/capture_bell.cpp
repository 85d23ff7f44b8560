#include "voice/shared/capture_bell.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace voice {

std::shared_ptr<CaptureBell> CaptureBell::create(const mumble_protocol::Executor& executor) {
  return std::make_shared<CaptureBell>(Passkey{}, executor);
}

CaptureBell::CaptureBell(Passkey, const mumble_protocol::Executor& executor)
    : executor_(executor),
      sleeper_(executor),
      context_down_(&asio::use_service<mumble_protocol::ContextShutdownFlag>(
                         asio::query(executor, asio::execution::context))
                         .down) {}

void CaptureBell::ring() {
  if (context_down_->load()) return;
  // One wake-up in flight at a time; the waiter clears the flag.
  if (rung_.exchange(true)) return;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto bell = weak.lock()) bell->sleeper_.cancel();
  });
}

asio::awaitable<void> CaptureBell::wait() {
  // The flag is read and the wait begun on the task's strand, where the
  // ring's cancel also runs: a ring after the read cancels this wait.
  while (!rung_.exchange(false)) {
    sleeper_.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ignored;
    co_await sleeper_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace voice
