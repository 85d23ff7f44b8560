#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Decodes UTF-8; every ill-formed sequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view utf8);

// Encodes code points as UTF-8. Surrogates and values above U+10FFFF
// become U+FFFD, so the result is always well-formed.
std::string encode_utf8(std::u32string_view code_points);

// The title as a 256-unit UTF-16 buffer would hold it: at most
// `max_units` UTF-16 code units are kept, and a surrogate pair cut in half
// by that limit becomes U+FFFD. Input bytes that are not UTF-8 become U+FFFD.
inline constexpr std::size_t window_title_max_units = 255;
std::string cut_to_utf16_units(std::string_view utf8,
                               std::size_t max_units = window_title_max_units);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view utf8);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The pieces of `utf8` between runs of White_Space characters; none for a
// text of white space only.
std::vector<std::string_view> split_white_space(std::string_view utf8);

}  // namespace platform
