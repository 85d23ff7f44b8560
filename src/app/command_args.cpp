/*
 * Builds the texts for a bad argument; the missing-key text serves as the cause inside the longer
 * one naming key and command.
 */
#include "app/command_args.h"

namespace app {

std::string missing_key_cause(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

}  // namespace app
