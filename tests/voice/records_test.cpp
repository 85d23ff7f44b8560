/*
 * Pins the exact JSON behaviour of the voice records: what the readers accept, the error text they
 * give, and the text the writers produce. Most tests are tables: each row goes through the reader,
 * normaliser or number writer, and the row's own input is printed on failure. Reading and
 * normalising are separate steps here, so out-of-range volumes and unknown modes are expected to
 * survive reading and to change only in normalise_settings. Error strings and key order are
 * compared whole, so a change of wording or of field order breaks these tests.
 */
#include "voice/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/json_text.h"

namespace voice {
namespace {

using nlohmann::ordered_json;

// Serves both as an input and as the expected result for numbers too large for a float.
const float inf = std::numeric_limits<float>::infinity();

// ordered_json keeps members in the order they were written, which the first-failure cases depend
// on. Malformed JSON throws from parse and never reaches the Result, so each row has to be
// well-formed text.
Result<VoiceSettings> settings_from(const char* json_text) {
  return VoiceSettings::from_json(ordered_json::parse(json_text));
}

// Parses the same way as settings_from, so a row's member order reaches the credentials reader
// unchanged.
Result<VoiceCredentials> credentials_from(const char* json_text) {
  return VoiceCredentials::from_json(ordered_json::parse(json_text));
}

// Reading takes values as they come: volumes of 3 and -1 and the mode "OPEN_MIC" are kept. A
// device that is null or absent becomes nullopt, while an empty string stays an empty string. The
// unknown member autoConnect is ignored, an array fills the fields by position, and 1e300 reads as
// infinity while 1e-300 reads as zero.
TEST(VoiceSettingsReading, AcceptsObjectsAndArrays) {
  struct Case {
    const char* json;
    VoiceSettings expected;
  };
  const Case cases[] = {
      {R"({"inputVolume":1,"outputVolume":1,"mode":"push_to_talk","activationThreshold":0.035})",
       VoiceSettings{}},
      {R"({"inputDevice":"Mic","outputDevice":null,"inputVolume":0.5,"outputVolume":3,
           "mode":"open_mic","activationThreshold":0.1,"autoConnect":true})",
       {"Mic", std::nullopt, 0.5f, 3.0f, "open_mic", 0.1f}},
      {R"({"inputDevice":"","outputDevice":"Speakers","inputVolume":3,"outputVolume":-1,
           "mode":"OPEN_MIC","activationThreshold":0})",
       {"", "Speakers", 3.0f, -1.0f, "OPEN_MIC", 0.0f}},
      {R"([null,"Speakers",1,1,"open_mic",0.1])",
       {std::nullopt, "Speakers", 1.0f, 1.0f, "open_mic", 0.1f}},
      {R"({"inputVolume":1e300,"outputVolume":-1e300,"mode":"x","activationThreshold":1e-300})",
       {std::nullopt, std::nullopt, inf, -inf, "x", 0.0f}},
  };
  for (const auto& c : cases) {
    const auto read = settings_from(c.json);
    // The assertion stops the test before value() is called on a failed read.
    ASSERT_TRUE(read.ok()) << c.json << ": " << read.error();
    EXPECT_EQ(read.value(), c.expected) << c.json;
  }
}

// A member of the wrong type is reported before any missing one: {"outputDevice":false} lacks four
// required fields, yet the error is about the boolean. Missing fields are then reported in field
// order, so {"mode":"open_mic"} names inputVolume and not activationThreshold. In arrays, [null,3]
// fails on the 3 before its short length matters.
TEST(VoiceSettingsReading, ReportsTheFirstFailure) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Too few and too many array elements have different wording: five elements name the struct and
  // its 6 elements, seven only ask for fewer.
  const Case cases[] = {
      {R"({"inputVolume":1,"outputVolume":1,"activationThreshold":0.1})", "missing field `mode`"},
      {R"({"mode":"open_mic"})", "missing field `inputVolume`"},
      {R"({"inputVolume":1,"outputVolume":1,"mode":null,"activationThreshold":0.1})",
       "invalid type: null, expected a string"},
      {R"({"inputVolume":null,"outputVolume":1,"mode":"open_mic","activationThreshold":0.1})",
       "invalid type: null, expected a 32-bit float"},
      {R"({"inputVolume":"1","outputVolume":1,"mode":"open_mic","activationThreshold":0.1})",
       R"(invalid type: string "1", expected a 32-bit float)"},
      {R"({"inputDevice":7,"inputVolume":1,"outputVolume":1,"mode":"m","activationThreshold":0})",
       "invalid type: integer `7`, expected a string"},
      {R"({"outputDevice":false})", "invalid type: boolean `false`, expected a string"},
      // Members are read in the order written; the first bad one is reported.
      {R"({"mode":true,"inputVolume":"x"})", "invalid type: boolean `true`, expected a string"},
      {R"({"inputVolume":[],"mode":true})", "invalid type: sequence, expected a 32-bit float"},
      {R"({"activationThreshold":{},"mode":"m"})", "invalid type: map, expected a 32-bit float"},
      {R"([null,"Speakers",1,1,"open_mic"])",
       "invalid length 5, expected struct VoiceSettings with 6 elements"},
      {R"([null,"Speakers",1,1,"open_mic",0.1,true])",
       "invalid length 7, expected fewer elements in array"},
      {R"([null,3])", "invalid type: integer `3`, expected a string"},
      {"[]", "invalid length 0, expected struct VoiceSettings with 6 elements"},
      {"null", "invalid type: null, expected struct VoiceSettings"},
      {R"("settings")", R"(invalid type: string "settings", expected struct VoiceSettings)"},
      {"2.5", "invalid type: floating point `2.5`, expected struct VoiceSettings"},
  };
  for (const auto& c : cases) {
    const auto read = settings_from(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

// nlohmann::json sorts its keys, so the reader meets activationThreshold first although mode was
// written first. The result must not depend on that order, and from_json has to accept both JSON
// types.
TEST(VoiceSettingsReading, WorksOnSortedJsonObjectsToo) {
  const auto read = VoiceSettings::from_json(nlohmann::json::parse(
      R"({"mode":"voice_activation","inputVolume":2,"outputVolume":1,"activationThreshold":0.2})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().mode, "voice_activation");
  EXPECT_EQ(VoiceSettings::from_json(nlohmann::json::parse("[]")).error(),
            "invalid length 0, expected struct VoiceSettings with 6 elements");
}

TEST(VoiceSettingsNormalising, ClampsRangesAndUnknownModes) {
  struct Case {
    VoiceSettings in;
    VoiceSettings out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"Mic", "", 3.0f, -1.0f, "OPEN_MIC", 0.0f}, {"Mic", "", 2.0f, 0.0f, "push_to_talk", 0.002f}},
      {{std::nullopt, std::nullopt, -0.5f, 9.0f, "open_mic", 1.0f},
       {std::nullopt, std::nullopt, 0.0f, 4.0f, "open_mic", 0.35f}},
      {{std::nullopt, std::nullopt, inf, -inf, "voice_activation", inf},
       {std::nullopt, std::nullopt, 2.0f, 0.0f, "voice_activation", 0.35f}},
      {{std::nullopt, std::nullopt, 1.5f, 2.5f, " open_mic", 0.1f},
       {std::nullopt, std::nullopt, 1.5f, 2.5f, "push_to_talk", 0.1f}},
      {{std::nullopt, std::nullopt, 1.0f, 1.0f, "", 0.002f},
       {std::nullopt, std::nullopt, 1.0f, 1.0f, "push_to_talk", 0.002f}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_settings(c.in), c.out) << c.in.mode;
}

// Quotes and newlines are escaped, but UTF-8 text such as the é is written as it is. Infinity and
// NaN become null, which the reader refuses for a float, so only finite settings survive a round
// trip.
TEST(VoiceSettingsWriting, KeysInOrderFloatsShortestNonFiniteAsNull) {
  EXPECT_EQ(VoiceSettings{}.to_json(),
            R"({"inputDevice":null,"outputDevice":null,"inputVolume":1.0,"outputVolume":1.0,)"
            R"("mode":"push_to_talk","activationThreshold":0.035})");
  const VoiceSettings odd{"Mic \"USB\"\n", "Caf\xC3\xA9", 0.1f, inf, "open_mic",
                          std::nanf("")};
  EXPECT_EQ(odd.to_json(),
            R"({"inputDevice":"Mic \"USB\"\n","outputDevice":"Café","inputVolume":0.1,)"
            R"("outputVolume":null,"mode":"open_mic","activationThreshold":null})");

  // The comparison after the round trip is exact: the shortest text for 0.0123f must read back as
  // the very same float.
  const VoiceSettings stored{"Mic", std::nullopt, 1.75f, 0.3f, "voice_activation", 0.0123f};
  const auto back = VoiceSettings::from_json(ordered_json::parse(stored.to_json()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), stored);
}

// Shortest means the fewest digits that still identify the float, so 0.1f is not written with the
// extra digits of its double value. Whole numbers keep ".0", negative zero keeps its sign, and
// large exponents carry a plus. 1e-45f is the smallest positive float and still gets a text of its
// own.
TEST(JsonNumbers, FloatsAreWrittenInTheirShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.035f, "0.035"},     {1.0f, "1.0"},   {0.1f, "0.1"},
      {2.0f, "2.0"},         {-0.0f, "-0.0"}, {1e20f, "1e+20"},
      {3.4028235e38f, "3.4028235e+38"},       {1e-45f, "1e-45"},
      {0.002f, "0.002"},     {inf, "null"},   {-inf, "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_json_text(c.value), c.text);
}

// Narrowing rounds to nearest, and only what rounds past the largest float becomes infinite.
TEST(JsonNumbers, DoublesBeyondTheFloatRangeBecomeInfinities) {
  const double largest = std::numeric_limits<float>::max();
  EXPECT_EQ(to_f32(0.035), 0.035f);
  EXPECT_EQ(to_f32(largest), std::numeric_limits<float>::max());
  // The largest float is 0x1.fffffep127 and the next step would be 2^128, so the midpoint is
  // 0x1.ffffffp127. This value lies just below it; the next line sits exactly on it, and that tie
  // goes to infinity.
  EXPECT_EQ(to_f32(0x1.fffffefp127), std::numeric_limits<float>::max());  // rounds down
  EXPECT_EQ(to_f32(0x1.ffffffp127), inf);                                   // rounds up
  EXPECT_EQ(to_f32(1e300), inf);
  EXPECT_EQ(to_f32(-1e300), -inf);
  EXPECT_EQ(to_f32(std::numeric_limits<double>::infinity()), inf);
  EXPECT_TRUE(std::isnan(to_f32(std::nan(""))));
  EXPECT_EQ(to_f32(1e-300), 0.0f);
}

// Port 0 and port 65535 are both accepted, and the unknown member extra is ignored. The array form
// fills the same seven fields by position.
TEST(VoiceCredentialsReading, ReadsAllSevenFields) {
  const auto read = credentials_from(
      R"({"username":"VC-Ann","enrollmentToken":"t0k","mumbleHost":"voice.example",
          "mumblePort":64738,"falloffHost":"falloff.example","falloffPort":0,
          "falloffApiKey":"key","extra":1})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), (VoiceCredentials{"VC-Ann", "t0k", "voice.example", 64738,
                                            "falloff.example", 0, "key"}));
  const auto array = credentials_from(R"(["u","t","h",65535,"f",1,"k"])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array.value().mumble_port, 65535);
}

// A whole number outside 0 to 65535 is an invalid value, while a fraction, string or null is an
// invalid type. With both falloffHost and falloffApiKey absent, the earlier field is the one
// named.
TEST(VoiceCredentialsReading, ReportsPortsAndMissingFields) {
  // Closes the object that head opens. Each port case puts its own mumblePort member, with a
  // trailing comma, between the two.
  const std::string rest = R"("falloffHost":"f","falloffPort":1,"falloffApiKey":"k"})";
  const std::string head = R"({"username":"u","enrollmentToken":"t","mumbleHost":"h",)";
  struct Case {
    // Owning strings are needed because the port rows are concatenated at run time.
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {head + R"("mumblePort":70000,)" + rest,
       "invalid value: integer `70000`, expected an unsigned 16-bit number"},
      {head + R"("mumblePort":-1,)" + rest,
       "invalid value: integer `-1`, expected an unsigned 16-bit number"},
      {head + R"("mumblePort":64738.5,)" + rest,
       "invalid type: floating point `64738.5`, expected an unsigned 16-bit number"},
      {head + R"("mumblePort":"64738",)" + rest,
       R"(invalid type: string "64738", expected an unsigned 16-bit number)"},
      {head + R"("mumblePort":null,)" + rest,
       "invalid type: null, expected an unsigned 16-bit number"},
      {R"({"username":"u","enrollmentToken":"t","mumbleHost":"h","mumblePort":1,"falloffPort":1})",
       "missing field `falloffHost`"},
      {R"({"username":null})", "invalid type: null, expected a string"},
      {"{}", "missing field `username`"},
      {R"(["u","t","h",1,"f",1])",
       "invalid length 6, expected struct VoiceCredentials with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct VoiceCredentials"},
  };
  for (const auto& c : cases) {
    const auto read = credentials_from(c.json.c_str());
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

// The levels are written as floats, so zero appears as 0.0, and the dash in the detail stays plain
// UTF-8.
TEST(VoiceStatusWriting, KeysInOrder) {
  EXPECT_EQ(VoiceStatus::off().to_json(),
            R"({"state":"disconnected","detail":"Voice is off","inputLevel":0.0,)"
            R"("outputLevel":0.0,"udpActive":false,"pttActive":false})");
  const VoiceStatus connected{"connected", "Connected \xE2\x80\x94 synchronizing proximity",
                              0.25f, 1.0f, true, true};
  EXPECT_EQ(connected.to_json(),
            R"({"state":"connected","detail":"Connected — synchronizing proximity",)"
            R"("inputLevel":0.25,"outputLevel":1.0,"udpActive":true,"pttActive":true})");
}

// The entries carry no direction: only the position in the outer array tells inputs from outputs,
// so an empty list must still appear as [].
TEST(DeviceListWriting, InputsFirstAndEmptyListsAsBrackets) {
  EXPECT_EQ(device_list_to_json({}, {{"Speakers", true}, {"HDMI \"2\"", false}}),
            R"([[],[{"name":"Speakers","isDefault":true},{"name":"HDMI \"2\"","isDefault":false}]])");
  EXPECT_EQ(device_list_to_json({{"Mic", false}}, {}), R"([[{"name":"Mic","isDefault":false}],[]])");
}

}  // namespace
}  // namespace voice
