#pragma once
// One thread that runs posted work in order, for blocking calls that must not
// run on the GTK thread. Work still queued when it is destroyed is run first.
// Work that throws is logged and reported to its failure callback; the thread
// goes on with the next.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/edge_failure.h"
#include "platform/thread_name.h"

namespace platform {

class SerialWorker {
 public:
  using Work = std::function<void()>;
  // Told the exception's text when the work it belongs to threw.
  using Failed = std::function<void(const std::string&)>;

  explicit SerialWorker(std::string thread_name) : name_(std::move(thread_name)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SerialWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(Work work, Failed failed = nullptr) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(work), std::move(failed));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    name_this_thread(name_);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Named apart, not bound together: clang 14 (the fuzz build) cannot
      // capture a structured binding in the lambda below.
      Work work = std::move(queue_.front().first);
      Failed failed = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        const std::string text = exception_text(std::current_exception());
        log_edge_failure(name_, text);
        if (failed) run_guarded(name_, [&] { failed(text); });
      }
      lock.lock();
    }
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::pair<Work, Failed>> queue_;
  std::thread thread_;
};

}  // namespace platform
