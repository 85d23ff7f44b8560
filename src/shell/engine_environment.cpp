#include "shell/engine_environment.h"

#include <cstdlib>
#include <string>

namespace shell {

void set_engine_environment() {
  for (const auto& setting : kEngineEnvironment) {
    ::setenv(std::string(setting.name).c_str(), std::string(setting.value).c_str(), 1);
  }
}

}  // namespace shell
