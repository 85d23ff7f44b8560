#pragma once
// Where a thread body or a C callback ends, no exception may pass: it would
// end the process (std::terminate) or unwind through C frames. These helpers
// turn one into a logged text.

#include <exception>
#include <string>
#include <string_view>

namespace platform {

// The text of an exception: what() where there is one.
std::string exception_text(const std::exception_ptr& failure);

// Logs, on standard error, a failure caught at `where` (a thread or callback name).
void log_edge_failure(std::string_view where, std::string_view text);

// Runs `body`; an exception out of it is logged as a failure at `where` and
// answers false.
template <class Body>
bool run_guarded(std::string_view where, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    try {
      log_edge_failure(where, exception_text(std::current_exception()));
    } catch (...) {
      // Nothing is left to report with.
    }
    return false;
  }
}

}  // namespace platform
