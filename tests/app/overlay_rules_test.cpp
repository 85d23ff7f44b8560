/*
 * Pins down which window titles count as the game's: white space is dropped, ASCII case is
 * ignored, and what remains has to be exactly "theisle". The tables work on UTF-8 bytes, so
 * lookalike letters and invisible characters that are not white space are seen to break the match.
 */
#include "app/overlay_rules.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(GameTitle, OnlyTheSevenAsciiLettersInAnyCaseMatch) {
  struct Case {
    const char* title;
    bool is_game;
  };
  const Case cases[] = {
      {"The Isle", true},
      {"THE ISLE", true},
      {"TheIsle", true},
      {"the isle", true},
      {"tHe IsLe", true},
      {"  the\tisle  ", true},
      {"\nThe Isle\r\n", true},
      {"The\xC2\xA0Isle", true},             // no-break space
      {"\xE3\x80\x80The Isle\xE2\x80\xAF", true},  // ideographic and narrow no-break space
      {"The\xE2\x80\x83Isle", true},         // em space
      {"The\xC2\x85Isle", true},             // next line
      {"The Isle: Evrima", false},
      {"TheIsle2", false},
      {"The Isl", false},
      {"", false},
      {"The\xE2\x80\x8BIsle", false},        // zero-width space is not white space
      {"\xEF\xBB\xBFThe Isle", false},       // byte order mark
      {"\xEF\xBC\xB4he Isle", false},        // full-width T
      {"The \xC4\xB0sle", false},            // dotted capital I
      {"The \xC4\xB1sle", false},            // dotless small i
      {"Th\xC3\xA9 Isle", false},
      {"The Isle\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_game_title(c.title), c.is_game) << c.title;
}

TEST(StripWhitespace, RemovesEveryWhiteSpaceCharacterAndKeepsTheRest) {
  EXPECT_EQ(strip_whitespace(" a\tb\nc\v\fd\re "), "abcde");
  // The literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // the "b" would become part of \x80.
  EXPECT_EQ(strip_whitespace("a\xE1\x9A\x80" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE2\x81\x9F" "e"),
            "abcde");
  EXPECT_EQ(strip_whitespace("a\xE2\x80\x8B" "b\xEF\xBB\xBF"), "a\xE2\x80\x8B" "b\xEF\xBB\xBF");
  // The first and last of the spaces U+2000 to U+200A; the next code, U+200B, is the zero-width
  // space kept above.
  EXPECT_EQ(strip_whitespace("\xE2\x80\x80\xE2\x80\x8A"), "");
  EXPECT_EQ(strip_whitespace("\xC3\xA9 \xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace app
