#pragma once
// The application's asynchronous run time: one io_context run by a small pool
// of threads. Asynchronous commands and the voice client run on it; their
// answers go back to the pages through the shell, which posts them to the
// main thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace app {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads = 2);
  // The threads are never joined: the program ends with _exit, which stops them.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // A small pool for blocking work that tasks await (files, key generation,
  // opening sound devices), so the task threads keep answering meanwhile.
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

 private:
  asio::io_context context_;
  asio::thread_pool blocking_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace app
