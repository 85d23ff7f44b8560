#pragma once
// JSON text from outside (a page's message, a file the user's disk holds)
// read with a limit on nesting. Whatever later walks such a value (copies,
// dumps, comparisons) recurses once per level, so depth is checked while
// parsing, before anything of a deep text is kept.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace shell {

struct BoundedJson {
  enum class Outcome { parsed, too_deep, malformed };
  Outcome outcome = Outcome::malformed;
  nlohmann::ordered_json value;  // set when parsed
  std::string error;             // the reason otherwise, for the user or a log
};

// Objects and arrays nest at most `max_depth` levels, the outermost counting
// as the first.
BoundedJson parse_json_within_depth(std::string_view text, std::size_t max_depth);

}  // namespace shell
