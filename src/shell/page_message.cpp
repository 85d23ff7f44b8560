/*
 * Turns the JSON text a page sends into typed requests and refuses what lacks the expected shape.
 * parse_page_message takes the raw text and yields a command with an argument object; the other
 * two functions take such arguments apart for the event and token commands. They share no state,
 * and a refusal comes back as a failed Result carrying its text.
 */
#include "shell/page_message.h"

#include "shell/bounded_json.h"

namespace shell {

Result<PageMessage> parse_page_message(std::string_view text) {
  constexpr const char* malformed = "malformed command message";
  BoundedJson parsed = parse_json_within_depth(text, kMaxMessageDepth);
  if (parsed.outcome == BoundedJson::Outcome::too_deep) {
    return Result<PageMessage>::fail("command message " + parsed.error);
  }
  auto& request = parsed.value;
  // The depth refusal above has its own text, so it is tested first. Broken JSON and valid JSON
  // that is not an object, such as [1], both end here.
  if (parsed.outcome != BoundedJson::Outcome::parsed || !request.is_object()) {
    return Result<PageMessage>::fail(malformed);
  }
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return Result<PageMessage>::fail(malformed);
  PageMessage message{command->get<std::string>(), nlohmann::ordered_json::object()};
  if (const auto args = request.find("args"); args != request.end() && args->is_object()) {
    // The parsed tree is local, so its arguments are moved out; otherwise the empty object set
    // above stays.
    message.args = std::move(*args);
  }
  return Result<PageMessage>::ok(std::move(message));
}

Result<EventListener> read_event_listener(std::string_view command, const nlohmann::ordered_json& args) {
  const auto event = args.find("event");
  const auto handler = args.find("handler");
  // The id must be a whole number without a sign: 7 passes, while -1, 7.5 and "7" are refused
  // before the conversion below.
  if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty() ||
      handler == args.end() || !handler->is_number_unsigned()) {
    return Result<EventListener>::fail(std::string(command) + " needs an event name and a numeric handler id");
  }
  return Result<EventListener>::ok({event->get<std::string>(), handler->get<std::uint64_t>()});
}

Result<TokenCall> read_token_call(std::string_view command, const nlohmann::ordered_json& args) {
  using Kind = TokenCall::Kind;
  if (command == "get") return Result<TokenCall>::ok({Kind::get, {}});
  if (command == "set") {
    const auto token = args.find("token");
    if (token == args.end() || !token->is_string()) {
      return Result<TokenCall>::fail("tokenStore.set needs the token as text");
    }
    return Result<TokenCall>::ok({Kind::set, token->get<std::string>()});
  }
  if (command == "delete") {
    const auto expected = args.find("expected");
    if (expected == args.end() || expected->is_null()) return Result<TokenCall>::ok({Kind::remove, {}});
    // Only while the stored token is still the one the caller saw: a 401 to
    // an old request must not delete a token stored since.
    if (expected->is_string()) return Result<TokenCall>::ok({Kind::remove_if_current, expected->get<std::string>()});
    // A number or object is refused here instead of counting as missing, which would delete
    // whatever token is stored.
    return Result<TokenCall>::fail("tokenStore.delete takes the expected token as text");
  }
  return Result<TokenCall>::fail("Command shell:token|" + std::string(command) + " not found");
}

}  // namespace shell
