#include "app/async_runtime.h"

#include <pthread.h>

#include "platform/edge_failure.h"

namespace app {

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tarnwick-async");
      // A handler that throws must not take the whole run time down with it.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          platform::log_edge_failure("asynchronous task", platform::exception_text(std::current_exception()));
        }
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace app
