/*
 * Checks the number parser and the UPDATE3 line parser, from text to value, against tables of
 * inputs. parse_f32 gives no value for text that is not wholly a number, while infinities and NaN
 * are values. parse_update3 gives no value for a line that is no update, but an empty map for an
 * update without a usable entry. A bad entry is dropped alone and its neighbours stay.
 */
#include "voice/proximity/update3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace voice {
namespace {

// Too large a number becomes infinity and too small a one zero, without failing. 3.4028236e38 lies
// just past the point where rounding still gives the largest float, so it is infinity too.
TEST(ParseF32, ReadsDecimalsSignsInfinitiesAndNothingElse) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::string text;
    std::optional<float> value;
  } cases[] = {
      {"0.5", 0.5f},      {"+0.5", 0.5f},       {"-2", -2.0f},        {"1.", 1.0f},
      {".25", 0.25f},     {"1e2", 100.0f},      {"2.5E-1", 0.25f},    {"1e+1", 10.0f},
      {"inf", inf},       {"-Infinity", -inf},  {"INFINITY", inf},    {"+iNf", inf},
      {"1e400", inf},     {"-1e400", -inf},     {"1e-400", 0.0f},     {"3.4028236e38", inf},
      {"", std::nullopt}, {".", std::nullopt},  {"+-1", std::nullopt}, {"--1", std::nullopt},
      {"0x1p3", std::nullopt}, {"nan(1)", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt},
      {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"infinit", std::nullopt},
      {"1_0", std::nullopt}, {"\xEF\xBC\x91", std::nullopt} /* fullwidth one */,
  };
  for (const auto& c : cases) {
    const std::optional<float> parsed = parse_f32(c.text);
    // Stops the test on a mismatch, so the comparison below never reads an empty optional.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (c.value) EXPECT_EQ(*parsed, *c.value) << '"' << c.text << '"';
  }
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived the underflow; NaN
  // likewise equals nothing and needs isnan.
  EXPECT_TRUE(std::signbit(*parse_f32("-1e-400")));
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
  EXPECT_TRUE(std::isnan(*parse_f32("-nan")));
  // Correctly rounded into the subnormal range.
  EXPECT_EQ(*parse_f32("1e-45"), std::numeric_limits<float>::denorm_min());
}

// The first number is limited to 0..1 and the second to -1..1, so "2.5 -3" becomes 1 and -1.
// Infinity is limited like any large number. When an alias comes twice, the later entry wins.
TEST(ParseUpdate3, EntriesClampsAndSkips) {
  // Kept as a string of its own: written directly before the digit 1, the escape \xA0 would take
  // that digit in as part of itself.
  const std::string nbsp = "\xC2\xA0";
  const struct {
    std::string line;
    ProximityMap map;
  } cases[] = {
      {"UPDATE3 VC-a 0.5 -0.25", {{"VC-a", {0.5f, -0.25f}}}},
      {"UPDATE3 a 0.1 0, b 0.2 1, a 0.7 0.1", {{"a", {0.7f, 0.1f}}, {"b", {0.2f, 1.0f}}}},
      {"UPDATE3 a 1, b 1 0 0, c 1 0", {{"c", {1.0f, 0.0f}}}},           // 2 and 4 tokens skipped
      {"UPDATE3 a 2.5 -3", {{"a", {1.0f, -1.0f}}}},
      {"UPDATE3 a -INFINITY -INFINITY", {{"a", {0.0f, -1.0f}}}},
      {"UPDATE3 a 1e400 1e-400", {{"a", {1.0f, 0.0f}}}},
      {"UPDATE3 a +0.5 +0.5", {{"a", {0.5f, 0.5f}}}},
      {"UPDATE3 a" + nbsp + "1" + nbsp + "0", {{"a", {1.0f, 0.0f}}}},   // NBSP splits tokens
      {"UPDATE3 ,, a 1 0 ,  , ", {{"a", {1.0f, 0.0f}}}},                 // empty pieces
      {"UPDATE3 a nan 0, b 1 NaN, c 1 0", {{"c", {1.0f, 0.0f}}}},       // NaN skips its entry
      {"UPDATE3 a 0x1p-1 0, b nan(2) 0, c +-1 0, d 1 0", {{"d", {1.0f, 0.0f}}}},
      {"UPDATE3", {}},
      {"  UPDATE3   \r", {}},
      {"UPDATE3 only-garbage", {}},
      {"\tUPDATE3 a 1 0\r", {{"a", {1.0f, 0.0f}}}},
      {"UPDATE3x 1 0", {{"x", {1.0f, 0.0f}}}},  // the word is matched as a prefix of bytes
  };
  for (const auto& c : cases) {
    const std::optional<ProximityMap> parsed = parse_update3(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line;
    EXPECT_EQ(*parsed, c.map) << c.line;
  }
}

// The word is matched by case and without a gap; white space before it does not matter, as the
// table above shows.
TEST(ParseUpdate3, OtherLinesAreNoUpdates) {
  for (const std::string line : {"update3 a 1 0", "UPDATE a 1 0", "PING", "", "OK", " UPDATE 3 a 1 0"}) {
    EXPECT_FALSE(parse_update3(line).has_value()) << line;
  }
}

TEST(ParseUpdate3, AliasesAreKeptAsReceived) {
  // The literal is split before the last e because e is a hex digit and would otherwise join the
  // escape \x8B.
  const auto parsed = parse_update3("UPDATE3 VC-\xC3\xA9t\xC3\xA9 1 0, Zo\xE2\x80\x8B" "e 0.5 0");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->contains("VC-\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(parsed->contains("Zo\xE2\x80\x8B" "e"));  // U+200B is no white space
}

}  // namespace
}  // namespace voice
