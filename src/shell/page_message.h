#pragma once
// What a page sends through the command bridge: one JSON text
// {"command": NAME, "args": {...}}, read before anything else looks at it.
// Needs no GTK, so it can be tested and fuzzed alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace shell {

// Objects and arrays nest at most this deep in a message, the message's own
// object counting as the first level.
inline constexpr std::size_t kMaxMessageDepth = 128;

struct PageMessage {
  std::string command;
  nlohmann::ordered_json args;  // always an object
};

// A message nested deeper than the limit is refused with a text that says
// so; one that is not an object with a text "command" is malformed. "args"
// that are missing or not an object read as no arguments.
Result<PageMessage> parse_page_message(std::string_view text);

// plugin:event|listen and plugin:event|unlisten {event, handler}: a page's
// listener of shell events, by the id its bridge gave the handler.
struct EventListener {
  std::string event;
  std::uint64_t handler = 0;
};
Result<EventListener> read_event_listener(std::string_view command, const nlohmann::ordered_json& args);

// The page bridge's tokenStore: shell:token|get, shell:token|set {token} and
// shell:token|delete {expected} (without `expected`, or with null, whatever
// is stored goes). `command` is the part after "shell:token|".
struct TokenCall {
  enum class Kind { get, set, remove, remove_if_current };
  Kind kind = Kind::get;
  std::string token;  // set: the new token; remove_if_current: the one the caller sent
};
Result<TokenCall> read_token_call(std::string_view command, const nlohmann::ordered_json& args);

}  // namespace shell
