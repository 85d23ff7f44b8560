#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace platform {

// A name and the value it must have in the environment.
using EnvironmentEntry = std::pair<std::string_view, std::string_view>;

// Some libraries read the environment in their own constructors, before main
// could change it. Called from the program's pre-initialiser (`argv` and
// `envp` as it receives them): unless `envp` already holds every entry,
// starts the program again in place (same process, same arguments) with the
// entries set, replacing what the environment held. Returns when nothing
// needs changing, or when the program cannot be started again; it then goes
// on as it is.
void restart_with_environment(char** argv, char** envp, std::span<const EnvironmentEntry> entries);

}  // namespace platform
