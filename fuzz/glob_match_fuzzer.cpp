// glob_match against a plain backtracking matcher on short inputs (where
// trying every split is still quick): both must agree on every pattern.
// On long inputs glob_match alone runs, which must stay fast.

#include <cstdint>
#include <string_view>

#include "config/command_access.h"
#include "fuzz_support.h"

namespace {

// "*" matches within one "/"-separated segment, "**" across segments.
bool reference_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.substr(0, 2) == "**") {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (reference_match(pattern.substr(2), text.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (reference_match(pattern.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && reference_match(pattern.substr(1), text.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Pattern and text are split at the first NUL.
  const std::string_view input = fuzz::text(data, size);
  const auto split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const auto pattern = input.substr(0, split);
  const auto text = input.substr(split + 1);
  const bool matched = config::glob_match(pattern, text);
  if (pattern.size() <= 12 && text.size() <= 24) {
    fuzz::require(matched == reference_match(pattern, text), "glob_match disagrees with the plain matcher");
  }
  return 0;
}
