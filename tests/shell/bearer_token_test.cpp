// Which stored tokens the page bridge keeps: the bearer-token syntax and at
// most 4096 bytes.

#include <gtest/gtest.h>

#include <string>

#include "shell/bearer_token.h"

namespace {

// Rows sit on both sides of the length limit, 4096 and 4097 bytes, so a limit that is off by one
// shows up.
TEST(BearerToken, TheBearerSyntaxOfAtMost4096BytesIsUsable) {
  const struct {
    // A std::string and not a C string, because the NUL row needs its explicit length of 4: read
    // as a C string it would end at "ab".
    std::string token;
    bool usable;
    const char* what;
  } cases[] = {
      {"abc.DEF-123_~+/", true, "every allowed character"},
      {"dGVzdA==", true, "padding at the end"},
      {"eyJhbGciOi.eyJzdWIi.SflKxwRJ", true, "a JSON web token"},
      {std::string(4096, 'a'), true, "4096 bytes"},
      {std::string(4097, 'a'), false, "4097 bytes"},
      {std::string(10 << 20, 'a'), false, "ten megabytes"},
      {"", false, "empty"},
      {"==", false, "padding alone"},
      {"ab=c", false, "padding inside"},
      {"abc\ndef", false, "a line break"},
      {"abc\r", false, "a carriage return"},
      {std::string("ab\0c", 4), false, "NUL"},
      {"abc\xff", false, "a byte that is not UTF-8"},
      {"gr\xc3\xbc\xc3\x9f", false, "letters beyond ASCII"},
      {"abc def", false, "a space"},
      {"abc,def", false, "a comma"},
  };
  // The row's description is printed on a mismatch, as the token itself may be megabytes long or
  // unprintable.
  for (const auto& c : cases) EXPECT_EQ(shell::is_usable_bearer_token(c.token), c.usable) << c.what;
}

}  // namespace
