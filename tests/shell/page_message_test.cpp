// Reading a page's command message: the value it gives, and the texts with
// which it refuses damaged or too deeply nested messages.

#include <gtest/gtest.h>

#include <string>

#include "shell/bounded_json.h"
#include "shell/page_message.h"

namespace {

using nlohmann::ordered_json;

// {"command":"echo","args":{"a":[[...]]}} nesting `depth` levels in all.
std::string nested_message(std::size_t depth) {
  // The message object and the args object are two levels already, so depth 128 gets 126 arrays.
  // The subtraction is unsigned: a depth below 2 would wrap round to a huge count.
  const std::size_t arrays = depth - 2;
  return R"({"command":"echo","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

TEST(PageMessage, ReadsTheCommandAndItsArgumentsAsTheyWereSent) {
  // The values are ones a careless conversion would change: a null, a fraction, a negative number,
  // the largest unsigned 64-bit integer, an escaped letter and nested empty containers.
  const std::string text =
      R"({"command":"voice_set_settings","args":{"settings":{"inputDevice":null,"inputVolume":1.5,)"
      R"("mode":"open_mic","n":-3,"big":18446744073709551615,"list":[true,false,"\u00e9",{"k":[]}]}}})";
  auto message = shell::parse_page_message(text);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message.value().command, "voice_set_settings");
  EXPECT_EQ(message.value().args, ordered_json::parse(text)["args"]) << "the same value the library's parser gives";
  // Comparing the printed text also catches a changed number type, since 1 and 1.0 are equal as
  // JSON values but print differently.
  EXPECT_EQ(message.value().args.dump(), ordered_json::parse(text)["args"].dump()) << "keys keep their order";
}

TEST(PageMessage, ArgumentsThatAreNotAnObjectReadAsNone) {
  // Missing, array and null arguments are no error: the command still goes through, with an empty
  // object in their place.
  for (const char* text : {R"({"command":"x"})", R"({"command":"x","args":[1]})", R"({"command":"x","args":null})"}) {
    auto message = shell::parse_page_message(text);
    ASSERT_TRUE(message) << text;
    EXPECT_EQ(message.value().args, ordered_json::object()) << text;
  }
}

TEST(PageMessage, RefusesWhatIsNotACommandMessage) {
  for (const char* text : {"", "[object Object]", "null", R"(["command"])", R"({"args":{}})", R"({"command":7})",
                           R"({"command":"x","args":{})", "{\"command\":\"x\"} trailing"}) {
    auto message = shell::parse_page_message(text);
    ASSERT_FALSE(message) << text;
    EXPECT_EQ(message.error(), "malformed command message") << text;
  }
}

TEST(PageMessage, NestingUpToTheLimitPassesAndDeeperIsRefusedWithItsOwnText) {
  // The limit itself must pass, so the refusals below begin at exactly one level more.
  ASSERT_TRUE(shell::parse_page_message(nested_message(shell::kMaxMessageDepth)));
  const struct {
    std::size_t depth;
    const char* what;
  } refused[] = {{shell::kMaxMessageDepth + 1, "one level too deep"}, {100'000, "a hundred thousand levels"}};
  for (const auto& message : refused) {
    auto parsed = shell::parse_page_message(nested_message(message.depth));
    ASSERT_FALSE(parsed) << message.what;
    EXPECT_EQ(parsed.error(), "command message nested deeper than 128 levels") << message.what;
  }
  // An unfinished deep text is refused for its depth as soon as it passes
  // the limit, however it would have ended.
  auto unfinished = shell::parse_page_message(R"({"command":"x","args":{"a":)" + std::string(1'000'000, '['));
  // None of the million brackets is closed, so a parser that read to the end would report a
  // malformed message. Getting the depth text shows that the limit was checked first.
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error(), "command message nested deeper than 128 levels");
}

TEST(BoundedJson, CountsObjectsAndArraysAlike) {
  // Object, array, object, array make four levels, so a limit of 4 just fits and 3 does not.
  EXPECT_EQ(shell::parse_json_within_depth(R"({"a":[{"b":[]}]})", 4).outcome, shell::BoundedJson::Outcome::parsed);
  EXPECT_EQ(shell::parse_json_within_depth(R"({"a":[{"b":[]}]})", 3).outcome, shell::BoundedJson::Outcome::too_deep);
  EXPECT_EQ(shell::parse_json_within_depth("42", 0).outcome, shell::BoundedJson::Outcome::parsed)
      << "a plain value nests no level";
  // Broken text well within the depth limit must come back as malformed, with the parser's own
  // message in the error field.
  const auto bad = shell::parse_json_within_depth("{\"a\":}", 4);
  EXPECT_EQ(bad.outcome, shell::BoundedJson::Outcome::malformed);
  EXPECT_NE(bad.error.find("syntax error"), std::string::npos) << bad.error;
}

}  // namespace
