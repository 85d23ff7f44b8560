#pragma once

// Blocking work (files, key generation, opening sound devices) done on a
// pool set aside for it and awaited by a task, so the task's own threads keep
// serving other commands meanwhile.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <utility>

#include "voice/result.h"

namespace voice {

template <typename T, typename Work>
asio::awaitable<Result<T>> call_blocking(Work work) {
  // An exception must not cross into the awaiting task.
  try {
    co_return work();
  } catch (const std::exception& failure) {
    co_return ErrorText{failure.what()};
  } catch (...) {
    co_return ErrorText{"unknown failure"};
  }
}

// Runs `work` (giving Result<T>) on `pool` and resumes the caller on its own
// executor with the result.
template <typename T, typename Work>
asio::awaitable<Result<T>> run_blocking(asio::any_io_executor pool, Work work) {
  auto call = asio::co_spawn(std::move(pool), call_blocking<T>(std::move(work)), asio::use_awaitable);
  Result<T> result = co_await std::move(call);
  co_return result;
}

}  // namespace voice
