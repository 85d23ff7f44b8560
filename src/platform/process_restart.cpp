#include "platform/process_restart.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The entry's name when `variable` ("NAME=value") sets it.
bool names(std::string_view variable, std::string_view name) {
  return variable.size() > name.size() && variable.substr(0, name.size()) == name && variable[name.size()] == '=';
}

bool holds(char** envp, const EnvironmentEntry& entry) {
  for (char** variable = envp; *variable != nullptr; ++variable) {
    if (names(*variable, entry.first)) return std::string_view(*variable).substr(entry.first.size() + 1) == entry.second;
  }
  return false;
}

}  // namespace

void restart_with_environment(char** argv, char** envp, std::span<const EnvironmentEntry> entries) {
  if (envp == nullptr || argv == nullptr) return;
  bool all_held = true;
  for (const auto& entry : entries) all_held = all_held && holds(envp, entry);
  if (all_held) return;

  std::vector<std::string> settings;
  for (const auto& [name, value] : entries) settings.push_back(std::string(name) + "=" + std::string(value));
  std::vector<char*> environment;
  for (char** variable = envp; *variable != nullptr; ++variable) {
    bool replaced = false;
    for (const auto& entry : entries) replaced = replaced || names(*variable, entry.first);
    if (!replaced) environment.push_back(*variable);
  }
  for (auto& setting : settings) environment.push_back(setting.data());
  environment.push_back(nullptr);
  // By its own path, not /proc/self/exe: the process keeps its name.
  std::string program(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= program.size()) return;
  program.resize(static_cast<std::size_t>(length));
  // The next start finds every entry in place, so this happens at most once.
  ::execve(program.c_str(), argv, environment.data());
}

}  // namespace platform
