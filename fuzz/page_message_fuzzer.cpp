// The page message reader on any text: it answers a message or a refusal,
// agrees with the JSON library's own parser on what the text holds, and
// never keeps anything nested deeper than the limit.

#include <cstdint>

#include "fuzz_support.h"
#include "shell/page_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Json = nlohmann::ordered_json;
  const std::string_view text = fuzz::text(data, size);
  const auto message = shell::parse_page_message(text);
  // The library's parser keeps any depth; its value is only measured and
  // compared when ours accepted, so nothing here recurses deeply.
  const Json reference = Json::parse(text, nullptr, false);
  if (message) {
    fuzz::require(!reference.is_discarded(), "accepted a text the library refuses");
    fuzz::require(fuzz::depth(reference) <= shell::kMaxMessageDepth, "accepted a message nested too deep");
    fuzz::require(message.value().args.is_object(), "arguments that are not an object");
    fuzz::require(reference["command"] == message.value().command, "another command than the text's");
    const auto args = reference.find("args");
    const Json expected = args != reference.end() && args->is_object() ? *args : Json::object();
    fuzz::require(expected == message.value().args, "other arguments than the text's");
    fuzz::require(message.value().args.dump(-1, ' ', false, Json::error_handler_t::replace).size() <= size + 1024,
                  "arguments grew");
    return 0;
  }
  const bool too_deep = message.error() == "command message nested deeper than 128 levels";
  fuzz::require(too_deep || message.error() == "malformed command message", "an unknown refusal text");
  if (reference.is_discarded()) return 0;
  const bool deep = fuzz::depth(reference) > shell::kMaxMessageDepth;
  fuzz::require(deep == too_deep, "the refusal does not match the text's depth");
  if (!deep) {
    const auto command = reference.is_object() ? reference.find("command") : reference.end();
    fuzz::require(command == reference.end() || !command->is_string(), "refused a well-formed message");
  }
  return 0;
}
