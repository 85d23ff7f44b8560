#include "platform/edge_failure.h"

#include <cstdio>
#include <string>

namespace platform {

std::string exception_text(const std::exception_ptr& failure) {
  if (!failure) return "no exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void log_edge_failure(std::string_view where, std::string_view text) {
  // One write per line, so lines of several threads do not interleave.
  const std::string line = "uncaught failure in " + std::string(where) + ": " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
