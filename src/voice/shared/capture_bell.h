#pragma once

// How the capture routines wake the transmit task when a whole frame waits.
// A ring from the audio layer's thread hands the wake-up to the task's
// executor with no lock of its own still held. (A channel-based bell posts
// the wake-up while it holds the channel's lock: the woken thread, which
// usually runs at once on the ringer's core, then ran into that lock on its
// way back to sleep and slept a second time for every frame.)

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>

#include "mumble_protocol/runtime.hpp"

namespace voice {

class CaptureBell : public std::enable_shared_from_this<CaptureBell> {
  struct Passkey {};

 public:
  // A bell for a task that runs on `executor` (a strand, so that a ring
  // and the wait never run at once).
  static std::shared_ptr<CaptureBell> create(const mumble_protocol::Executor& executor);
  CaptureBell(Passkey, const mumble_protocol::Executor& executor);

  // Any thread. Rings are not counted: any number before a wait wake it
  // once. Nothing happens once the run time is shutting down.
  void ring();

  // On the executor: returns once the bell has rung since the last wait;
  // throws when the waiting task is cancelled.
  asio::awaitable<void> wait();

 private:
  mumble_protocol::Executor executor_;
  // Waited on with no end; a ring cancels the wait.
  asio::steady_timer sleeper_;
  std::atomic<bool> rung_{false};
  const std::atomic<bool>* context_down_;
};

}  // namespace voice
