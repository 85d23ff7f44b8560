#pragma once

// The threads one owner started. No thread may outlive what it uses (its
// owner's objects, the loggers, a test's fixture), yet stopping a session
// must not wait for its threads. So every thread is started through the set
// of the object that outlives it; the set's end asks each thread still
// running to finish and joins it. Threads that have finished are joined when
// the next one starts.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "voice/result.h"

namespace voice {

inline constexpr std::string_view thread_set_closed_text = "the owner of the thread has ended";

class ThreadSet {
 public:
  ThreadSet() = default;
  // Ends the set as close_and_join does.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `body` on a thread named `name`. `ask_to_end` is how the set's end
  // asks the thread to finish (it may run after the thread has finished);
  // none for a body that finishes by itself. An exception out of the body is
  // logged and ends the thread. The answer is the system's text when no
  // thread could start, or thread_set_closed_text after close_and_join.
  Result<std::monostate> start(std::string_view name, std::function<void()> body,
                               std::function<void()> ask_to_end = {});

  // Refuses further threads, asks every unfinished one to end and joins
  // them all. Never call it on one of the set's own threads.
  void close_and_join();

  // Threads started and not yet joined.
  std::size_t unjoined();

 private:
  struct Member;

  // With the lock held: joins the members that have finished.
  void join_finished();

  std::mutex mutex_;
  bool closed_ = false;
  std::list<std::shared_ptr<Member>> members_;
};

}  // namespace voice
