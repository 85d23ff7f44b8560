#include "platform/child_processes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

int count_children_named(std::string_view prefix) {
  const pid_t self = ::getpid();
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;  // ended meanwhile
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
    // so it ends at the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    // A child that ended but is not reaped yet still counts.
    if (!(rest >> state >> parent) || parent != self) continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1).starts_with(prefix)) ++count;
  }
  return count;
}

}  // namespace platform
