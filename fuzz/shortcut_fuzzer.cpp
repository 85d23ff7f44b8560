// The shortcut parser on any text: it answers a key or an error text, and a
// text that reads gives the same key in any letter case and spacing.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/plugins/global_shortcut/shortcut_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  const auto parsed = shell::parse_shortcut(text);
  if (!parsed.key) {
    fuzz::require(!parsed.error.empty(), "a refusal without a text");
    return 0;
  }
  fuzz::require(parsed.key->keysym != 0, "a shortcut without a key");
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string spaced;
  for (const char c : text) spaced += c == '+' ? std::string(" + ") : std::string(1, c);
  for (const auto& variant : {upper, " " + spaced + "\t"}) {
    const auto again = shell::parse_shortcut(variant);
    fuzz::require(again.key == parsed.key, "case or spacing changed the shortcut");
  }
  return 0;
}
