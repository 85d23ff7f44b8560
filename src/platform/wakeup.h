#pragma once

#include <chrono>

namespace platform {

// A thread that sleeps in poll() and must also wake when another thread asks
// it to (to stop, or to look again): signal() makes wait() return at once,
// now or at the thread's next wait; signals sent meanwhile count as one.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread.
  void signal() const;

  // Waits until signalled, or until `other_fd` (when not negative) can be
  // read, or `limit` has passed (a negative limit waits without end). Answers
  // whether a signal came, and takes it.
  bool wait(int other_fd = -1, std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) const;

 private:
  int fd_;
};

}  // namespace platform
