/*
 * Runs each body on its own thread and keeps one shared record per thread until that thread is
 * joined. A start takes the lock, joins what has finished and adds the new record. Closing takes
 * the whole list under the lock, then asks and joins without it. The destructor closes too; after
 * an earlier close it finds an empty list.
 */
#include "voice/thread_set.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/edge_failure.h"
#include "platform/thread_name.h"

namespace voice {

struct ThreadSet::Member {
  std::thread thread;
  std::function<void()> ask_to_end;
  std::atomic<bool> finished{false};
};

ThreadSet::~ThreadSet() { close_and_join(); }

Result<std::monostate> ThreadSet::start(std::string_view name, std::function<void()> body,
                                        std::function<void()> ask_to_end) {
  std::lock_guard lock(mutex_);
  // Closing sets this under the same lock, so no thread can be added after the list was taken.
  if (closed_) return ErrorText{std::string(thread_set_closed_text)};
  join_finished();
  auto member = std::make_shared<Member>();
  member->ask_to_end = std::move(ask_to_end);
  try {
    // The thread holds its member too: after a detach (below) nobody else does.
    member->thread = std::thread([member, name = std::string(name), body = std::move(body)] {
      platform::name_this_thread(name);
      platform::run_guarded(name, body);
      // Comes last in the body, so the join in join_finished waits only for the thread to unwind.
      member->finished.store(true);
    });
  } catch (const std::system_error& failure) {
    return ErrorText{failure.code().message()};
  }
  members_.push_back(std::move(member));
  return std::monostate();
}

void ThreadSet::join_finished() {
  for (auto it = members_.begin(); it != members_.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::close_and_join() {
  std::list<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapped out so that a thread which calls start or unjoined while it is being joined does not
    // block on the lock.
    members.swap(members_);
  }
  // All are asked first, so they finish side by side.
  for (const auto& member : members) {
    if (member->ask_to_end) member->ask_to_end();
  }
  for (const auto& member : members) {
    if (member->thread.get_id() == std::this_thread::get_id()) {
      // Its own end: it finishes as soon as this call returns.
      member->thread.detach();
    } else {
      member->thread.join();
    }
  }
}

std::size_t ThreadSet::unjoined() {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace voice
