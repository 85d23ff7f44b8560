/*
 * Turns one update line into a map of players. The line is trimmed, cut at commas and then at
 * white space, and both numbers of an entry go through a strict parser before they are clamped. A
 * bad entry costs only itself, not the line.
 */
#include "voice/proximity/update3.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "platform/utf_text.h"

namespace voice {
namespace {

constexpr std::string_view update_word = "UPDATE3";

// `lower` must already be lower case, as only `text` is folded. The size test comes first because
// std::equal is not told where `lower` ends.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` (without its sign) is digits with an optional fraction and
// exponent, with at least one digit before the exponent.
bool is_decimal(std::string_view text) {
  std::size_t pos = 0;
  std::size_t digits = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  }
  // "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == exponent_start) return false;
  }
  return pos == text.size();
}

// The "C" locale, so a decimal point is a point whatever the process uses.
locale_t c_locale() {
  // Created on the first call and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_ignoring_ascii_case(text, "nan")) return NAN;
  // The shape is checked first because strtof by itself would also take hexadecimal, leading white
  // space and a second sign, and would stop quietly at trailing text.
  if (!is_decimal(text)) return std::nullopt;
  // Correctly rounded, also into the subnormal range; beyond the range an
  // infinity or zero (errno ERANGE, which changes nothing here).
  const std::string digits(text);
  const float magnitude = strtof_l(digits.c_str(), nullptr, c_locale());
  return negative ? -magnitude : magnitude;
}

std::optional<ProximityMap> parse_update3(std::string_view line) {
  line = platform::trim_white_space(line);
  if (!line.starts_with(update_word)) return std::nullopt;
  const std::string_view entries = platform::trim_white_space(line.substr(update_word.size()));
  ProximityMap map;
  std::size_t start = 0;
  // `<=` lets the empty piece after a last comma, or of an empty list, go through the loop once;
  // it has no tokens and is skipped. The last piece sets start to size + 1, which ends the loop.
  while (start <= entries.size()) {
    const std::size_t comma = std::min(entries.find(',', start), entries.size());
    const std::string_view piece = entries.substr(start, comma - start);
    start = comma + 1;
    const std::vector<std::string_view> tokens = platform::split_white_space(piece);
    if (tokens.size() != 3) continue;
    const std::optional<float> gain = parse_f32(tokens[1]);
    const std::optional<float> pan = parse_f32(tokens[2]);
    // NaN has to go before the clamp, which would let it through. Infinities may stay: "bo inf -3"
    // becomes gain 1, pan -1.
    if (!gain || !pan || std::isnan(*gain) || std::isnan(*pan)) continue;
    map.insert_or_assign(std::string(tokens[0]),
                         Proximity{std::clamp(*gain, 0.0f, 1.0f), std::clamp(*pan, -1.0f, 1.0f)});
  }
  return map;
}

}  // namespace voice
