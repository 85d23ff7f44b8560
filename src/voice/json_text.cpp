/*
 * Turns JSON values, and mistakes found in them, into short texts, and converts numbers to and
 * from 32-bit floats. Scalars are described with their content, containers by kind alone. Numbers
 * are written by std::to_chars, so the result does not depend on the locale.
 */
#include "voice/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace voice {
namespace {

// Gives the fewest digits that read back as the same double: 0.1 stays "0.1", and 2.0 becomes "2"
// without a point. No terminating zero is written, so the end comes from `result.ptr`.
std::string shortest_double_text(double number) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

template <typename Json>
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + shortest_double_text(value.template get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + string_json_text(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "no value";
}

// The template's body is visible only here, so each JSON type that callers use needs its own line.
template std::string describe_json_value(const nlohmann::json&);
template std::string describe_json_value(const nlohmann::ordered_json&);

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Casting a double beyond float's range is undefined in C++, so such values are settled before the
// cast. 3.4028235e38 lies between the two bounds and gives the largest float; 3.5e38 gives
// infinity, and -3.5e38 negative infinity.
float to_f32(double number) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from here
  // on, rounding to nearest gives infinity.
  constexpr double overflow_threshold = 0x1.ffffffp127;
  if (std::isnan(number)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(number);
  if (magnitude > largest) {
    const float limit = magnitude >= overflow_threshold ? std::numeric_limits<float>::infinity()
                                                        : std::numeric_limits<float>::max();
    return std::signbit(number) ? -limit : limit;
  }
  return static_cast<float>(number);
}

// JSON has no infinity or NaN, hence null. The digits are the shortest for a float: 0.1f gives
// "0.1", where going through double would give "0.10000000149011612".
std::string f32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  // Keeps a whole number recognisable as floating point: "1" becomes "1.0", while "1e+20" already
  // has its exponent and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string string_json_text(std::string_view text) {
  // Invalid UTF-8 becomes the replacement character, where the default handler would throw. Other
  // non-ASCII text stays unescaped.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace voice
