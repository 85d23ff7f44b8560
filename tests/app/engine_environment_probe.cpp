// A library the test program loads at start, like the web engine's: its
// constructor runs where theirs do, before main, and keeps what the
// environment held then.
#include <cstdlib>
#include <cstring>

namespace {

char seen[16] = "";

[[gnu::constructor]] void look_at_the_environment() {
  const char* value = std::getenv("Malloc");
  std::strncpy(seen, value == nullptr ? "(unset)" : value, sizeof seen - 1);
}

}  // namespace

extern "C" const char* malloc_setting_seen_by_library_constructors() { return seen; }
