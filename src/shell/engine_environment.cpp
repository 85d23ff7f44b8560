#include "shell/engine_environment.h"

#include <cstdlib>
#include <string>

namespace shell {

void set_engine_environment() {
  for (const auto& setting : kEngineEnvironment) {
    ::setenv(std::string(setting.name).c_str(), std::string(setting.value).c_str(), 1);
  }
}

namespace {

// Runs while the program is loaded, before the web engine's libraries are
// initialised: they allocate in their constructors, and the engine's allocator
// takes its setting from the environment at its first allocation (otherwise
// this process keeps the engine's allocator, whose scavenger thread wakes it
// dozens of times a second). No other thread exists yet.
[[gnu::constructor]] void set_engine_environment_at_load() { set_engine_environment(); }

}  // namespace

}  // namespace shell
