#pragma once
// Reading a command's arguments from its JSON object, with the bridge's
// argument error texts:
//   invalid args `KEY` for command `CMD`: CAUSE

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace app {

using Json = nlohmann::ordered_json;

// The cause when a required key is missing.
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);

// Reads `key` as T; a missing key, or one holding null for an optional T, is
// absent. The JSON reader's message is the cause of a value of the wrong type.
template <class T>
shell::Result<T> required_arg(const Json& args, std::string_view command, std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end()) {
    return shell::Result<T>::fail(argument_error(command, key, missing_key_cause(command, key)));
  }
  try {
    return shell::Result<T>::ok(found->template get<T>());
  } catch (const Json::exception& e) {
    return shell::Result<T>::fail(argument_error(command, key, e.what()));
  }
}

template <class T>
shell::Result<std::optional<T>> optional_arg(const Json& args, std::string_view command, std::string_view key) {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return shell::Result<std::optional<T>>::ok(std::nullopt);
  try {
    return shell::Result<std::optional<T>>::ok(found->template get<T>());
  } catch (const Json::exception& e) {
    return shell::Result<std::optional<T>>::fail(argument_error(command, key, e.what()));
  }
}

}  // namespace app
