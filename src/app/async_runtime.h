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
  // Work that a handler hands on (a voice frame from the transmit task to
  // the voice client, a datagram from its reader to its event loop) stays
  // on the thread that handed it on instead of waking the other one: with
  // the default hint every hand-over is a thread switch, some hundreds a
  // second while voice runs. The other thread still serves whatever comes
  // from outside (commands, sockets, the audio callbacks' bells), and the
  // scheduler keeps its locks.
  asio::io_context context_{1};
  asio::thread_pool blocking_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace app
