/*
 * Converts between UTF-8 and code points, and measures, trims and splits UTF-8 text. The functions
 * that read UTF-8 walk it with next_code_point, which moves the position by at least one byte per
 * call, so their loops end on any input. Rebuilt text goes out through append_utf8, while trimming
 * and splitting return views into the caller's buffer, which must outlive them.
 */
#include "platform/utf_text.h"

namespace platform {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads one code point at `pos` and advances past it. An ill-formed
// sequence yields U+FFFD and advances past its maximal valid prefix.
// `ill_formed`, when given, tells a replaced sequence from a U+FFFD written
// in the text.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool* ill_formed = nullptr) {
  if (ill_formed) *ill_formed = true;
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) {
    if (ill_formed) *ill_formed = false;
    return lead;
  }

  std::size_t length = 0;
  char32_t value = 0;
  // The second byte alone rules out overlong forms, surrogates and values above the Unicode range,
  // so the finished value needs no check. For example, E0 followed by 80 to 9F would spell a code
  // point below U+0800.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return replacement;
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (pos >= text.size()) return replacement;
    const auto byte = static_cast<unsigned char>(text[pos]);
    const bool fits = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    // The byte that does not fit stays unread and becomes the next lead: E2 82 41 gives U+FFFD,
    // then "A".
    if (!fits) return replacement;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte & 0x3F);
    ++pos;
  }
  if (ill_formed) *ill_formed = false;
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view utf8) {
  std::u32string out;
  // Each code point takes at least one byte, so this reservation is enough.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(next_code_point(utf8, pos));
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units) {
  std::string out;
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size() && units < max_units) {
    const char32_t c = next_code_point(utf8, pos);
    if (c >= 0x10000) {
      // With a limit of 3, "ab" plus an emoji has used 2 units and the pair needs 2 more, so the
      // result is "ab" and U+FFFD.
      if (units + 2 > max_units) {
        // Only the high surrogate fits: alone it decodes as U+FFFD.
        append_utf8(out, replacement);
        break;
      }
      units += 2;
    } else {
      units += 1;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
  // These starting values mean that no visible character was seen; if they survive the loop, the
  // result is empty.
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(utf8, pos);
    if (!is_white_space(c)) {
      if (begin == utf8.size()) begin = start;
      // The end moves past each visible character, so inner spaces stay: " a b " ends with begin 1
      // and end 4, giving "a b".
      end = pos;
    }
  }
  if (begin >= end) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  bool ill_formed = false;
  while (pos < bytes.size()) {
    // The flag decides, not the returned value, because a U+FFFD properly encoded in the text is
    // valid.
    next_code_point(bytes, pos, &ill_formed);
    if (ill_formed) return false;
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open, so a run of spaces closes a piece once and adds no empty
  // ones.
  std::size_t piece_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(utf8, pos);
    if (is_white_space(c)) {
      if (piece_start != std::string_view::npos) pieces.push_back(utf8.substr(piece_start, start - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(utf8.substr(piece_start));
  return pieces;
}

}  // namespace platform
