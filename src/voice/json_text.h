#pragma once

// Reading and writing the JSON values of the voice commands, with error
// texts that name what was found and what was expected, for example
// "invalid type: null, expected a string".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voice {

// How an unexpected value is named in error texts: null, boolean `true`,
// integer `5`, floating point `0.5`, string "x", sequence, map.
template <typename Json>
std::string describe_json_value(const Json& value);

template <typename Json>
std::string invalid_type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

template <typename Json>
std::string invalid_value_text(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view key);

// A JSON number as the nearest 32-bit float; beyond the float's range it
// becomes an infinity of the same sign.
float to_f32(double number);

// A 32-bit float in the shortest decimal form that reads back as the same
// value ("0.035", "1.0"); NaN and infinities as null.
std::string f32_json_text(float value);

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
std::string string_json_text(std::string_view text);

}  // namespace voice
