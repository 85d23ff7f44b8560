#include "platform/thread_name.h"
#include "platform/utf_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

const std::string fffd = "\xEF\xBF\xBD";
const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(Utf8Decoding, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string input;
    std::u32string expected;
  };
  const Case cases[] = {
      {"abc", U"abc"},
      {"caf\xC3\xA9", U"caf\u00E9"},
      {smile, U"\U0001F600"},
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xC3", U"\uFFFD"},                     // cut two-byte sequence
      {"\xE2\x82", U"\uFFFD"},                 // cut three-byte sequence: one U+FFFD
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xC0\xAF", U"\uFFFD\uFFFD"},           // overlong
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(decode_utf8_lossy(encode_utf8(c.expected)), c.expected);
  }
}

TEST(Utf16Cut, KeepsAtMost255UnitsAndReplacesAHalvedPair) {
  EXPECT_EQ(cut_to_utf16_units("The Isle"), "The Isle");
  EXPECT_EQ(cut_to_utf16_units(std::string(300, 'x')), std::string(255, 'x'));
  EXPECT_EQ(cut_to_utf16_units(std::string(254, 'x') + smile), std::string(254, 'x') + fffd);
  EXPECT_EQ(cut_to_utf16_units(std::string(253, 'x') + smile + "y"),
            std::string(253, 'x') + smile);
  // Three-byte characters are one unit each.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xE3\x80\x80";
  EXPECT_EQ(decode_utf8_lossy(cut_to_utf16_units(wide)).size(), 255u);
  EXPECT_EQ(cut_to_utf16_units("bad\xFF"), "bad" + fffd);
  EXPECT_EQ(cut_to_utf16_units(""), "");
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F',
                     U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u001F', U'\u2060', U'\u0000'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B stays
}

TEST(WhiteSpace, SplitsAtRunsOfAnyWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("a  b\tc"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_white_space(" a\xC2\xA0" "b\xE3\x80\x80 "), (Pieces{"a", "b"}));  // NBSP, ideographic space
  EXPECT_EQ(split_white_space("\xE2\x80\x8B"), (Pieces{"\xE2\x80\x8B"}));       // U+200B is no space
  EXPECT_EQ(split_white_space(" \r\n "), Pieces{});
  EXPECT_EQ(split_white_space(""), Pieces{});
}

TEST(Utf8, ValidityCheck) {
  const struct {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xEF\xBF\xBD", true},               // a written U+FFFD
      {"\xF0\x9F\x98\x80", true},           // U+1F600
      {"\xFF", false},
      {"\xC0\xAF", false},                    // overlong
      {"\xED\xA0\x80", false},               // surrogate
      {"\xE2\x82", false},                    // cut short
      {"\xF0\x9F\x98 ", false},              // three valid bytes of four, then a space
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(ThreadName, TheSystemKeepsFifteenBytes) {
  EXPECT_EQ(system_thread_name("tarnwick-falloff"), "tarnwick-fallof");
  EXPECT_EQ(system_thread_name("tarnwick-ptt-observer"), "tarnwick-ptt-ob");
  EXPECT_EQ(system_thread_name("short"), "short");
}

}  // namespace
}  // namespace platform
