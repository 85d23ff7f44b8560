// The readers of command arguments on any arguments object a page can send:
// required_arg and optional_arg of the native commands, the shell's event
// and token commands and restore_state's label. Each answers a value exactly
// when the key holds one of the right type, else one error text in the
// bridge's own form.

#include <cstdint>
#include <string>

#include "app/command_args.h"
#include "fuzz_support.h"
#include "shell/page_message.h"
#include "shell/plugins/window_state_file.h"

namespace {

using Json = nlohmann::ordered_json;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

template <class T>
void check_required(const Json& args, const std::string& key, bool (Json::*is_type)() const noexcept) {
  const auto read = app::required_arg<T>(args, "fuzz_command", key);
  const auto found = args.find(key);
  const bool fits = found != args.end() && ((*found).*is_type)();
  fuzz::require(static_cast<bool>(read) == fits, "required_arg disagrees with the value's type");
  if (!read) {
    fuzz::require(starts_with(read.error(), "invalid args `" + key + "` for command `fuzz_command`: "),
                  "an argument error of another form");
  }
}

template <class T>
void check_optional(const Json& args, const std::string& key, bool (Json::*is_type)() const noexcept) {
  const auto read = app::optional_arg<T>(args, "fuzz_command", key);
  const auto found = args.find(key);
  const bool absent = found == args.end() || found->is_null();
  fuzz::require(static_cast<bool>(read) == (absent || ((*found).*is_type)()), "optional_arg disagrees");
  if (read && absent) fuzz::require(!read.value().has_value(), "an absent key read as a value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = shell::parse_page_message(fuzz::text(data, size));
  if (!parsed) return 0;
  const Json& args = parsed.value().args;
  // The keys the commands read, and whatever key the message itself names.
  for (const std::string key : {"enabled", "active", "shortcut", parsed.value().command.c_str()}) {
    check_required<bool>(args, key, &Json::is_boolean);
    check_required<std::string>(args, key, &Json::is_string);
    check_optional<bool>(args, key, &Json::is_boolean);
    check_optional<std::string>(args, key, &Json::is_string);
  }

  const auto listener = shell::read_event_listener("listen", args);
  if (listener) {
    fuzz::require(!listener.value().event.empty(), "a listener of no event");
    fuzz::require(args["handler"].get<std::uint64_t>() == listener.value().handler, "another handler id");
  }
  for (const char* command : {"get", "set", "delete", parsed.value().command.c_str()}) {
    const auto call = shell::read_token_call(command, args);
    if (!call) {
      fuzz::require(!call.error().empty(), "a token refusal without a text");
      continue;
    }
    if (call.value().kind == shell::TokenCall::Kind::set) {
      fuzz::require(args["token"].get<std::string>() == call.value().token, "another token than sent");
    }
  }
  const auto label = shell::restore_state_label(args);
  fuzz::require(label.has_value() == (args.contains("label") && args["label"].is_string()), "label misread");
  return 0;
}
