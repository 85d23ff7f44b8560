// The window-geometry file's text: what reads as geometry, what is kept as
// it stood, and when the old file must be kept aside before a write.

#include <gtest/gtest.h>

#include <string>

#include "shell/plugins/window_state_file.h"

namespace {

using nlohmann::ordered_json;
using shell::WindowGeometry;

const WindowGeometry kMain{1120, 760, 40, 30, 40, 30, false, true, true, false};
const WindowGeometry kMinimap{316, 316, 16, 16, 16, 16, false, false, false, false};

ordered_json entry(const WindowGeometry& g) { return shell::geometry_to_json(g); }

TEST(WindowStateFile, WritesEveryWindowAndKeepsEntriesOfOtherWindowsAsTheyStood) {
  const ordered_json stored = {{"main", entry(kMain)},
                               {"retired-window", {{"width", 10}, {"note", "from an older version"}}},
                               {"minimap", {{"width", "wide"}}}};
  const auto before = shell::read_window_state(stored.dump());
  // Damage speaks of the text as a whole; the two entries that cannot be read do not set it.
  ASSERT_FALSE(before.damage);
  EXPECT_EQ(before.windows, (std::map<std::string, WindowGeometry>{{"main", kMain}}));
  // One entry lacks most of the fields and the other has text for a width; both are listed by name
  // instead of being dropped silently.
  EXPECT_EQ(before.unreadable, (std::set<std::string>{"retired-window", "minimap"}));

  WindowGeometry moved = kMain;
  moved.x = 500;
  // The retired window is left out here, so its entry can reach the written text only through what
  // was read before.
  const std::map<std::string, WindowGeometry> current{{"main", moved}, {"minimap", kMinimap}};
  const auto written = ordered_json::parse(shell::window_state_text(before, current));
  EXPECT_EQ(written["main"], entry(moved));
  EXPECT_EQ(written["minimap"], entry(kMinimap));
  EXPECT_EQ(written["retired-window"], stored["retired-window"]) << "an entry of no window of ours stays";
  EXPECT_EQ(shell::read_window_state(written.dump()).windows, current) << "what is written reads back";

  // An unreadable entry counts when its name is also among the windows being written: minimap
  // here, none in the call below.
  EXPECT_TRUE(shell::writing_loses_damaged_state(before, current))
      << "the minimap's unreadable entry is written over, so the old file goes aside first";
  EXPECT_FALSE(shell::writing_loses_damaged_state(before, {{"main", moved}}))
      << "nothing unreadable is written over";
}

TEST(WindowStateFile, AFileThatCannotBeUnderstoodCountsAsAbsentAndIsNeverWrittenOver) {
  // Forty nested arrays are well-formed JSON, so this case turns on depth and not on syntax.
  const std::string deep = "{\"main\":" + std::string(40, '[') + std::string(40, ']') + "}";
  for (const std::string& text : {std::string(), std::string("not json"), std::string("[1,2]"),
                                  std::string("{\"main\":{\"width\":1"), std::string("\xff\xfe{}"), deep}) {
    const auto file = shell::read_window_state(text);
    EXPECT_TRUE(file.damage) << text;
    EXPECT_TRUE(file.windows.empty()) << text;
    EXPECT_EQ(file.entries, ordered_json::object()) << text;
    // There is no window to write, yet the answer is true: damage to the whole text is enough by
    // itself.
    EXPECT_TRUE(shell::writing_loses_damaged_state(file, {})) << text;
  }
}

TEST(WindowStateFile, NumbersOutsideTheScreensRangeDoNotReadAsGeometry) {
  // Plain conversion would make these look plausible: 1 << 40 cut to 32 bits is 0,
  // 18446744073709551615 as a signed 64-bit number is -1, 1.5 truncates to 1, and 1 becomes true.
  for (const auto& [key, value] : std::vector<std::pair<const char*, ordered_json>>{
           {"width", 1ll << 40}, {"x", -(1ll << 40)}, {"height", 18446744073709551615ull}, {"y", 1.5},
           {"visible", 1}}) {
    ordered_json stored = {{"main", entry(kMain)}};
    stored["main"][key] = value;
    const auto file = shell::read_window_state(stored.dump());
    EXPECT_TRUE(file.windows.empty()) << key << " " << value.dump();
    EXPECT_EQ(file.unreadable, (std::set<std::string>{"main"})) << key;
  }
}

TEST(WindowStateFile, TheRestoreCommandNamesItsWindowByText) {
  EXPECT_EQ(shell::restore_state_label({{"label", "minimap"}}), "minimap");
  EXPECT_EQ(shell::restore_state_label(ordered_json::object()), std::nullopt);
  EXPECT_EQ(shell::restore_state_label({{"label", 3}}), std::nullopt);
  // With a text key, nlohmann's operator[] throws on an array; the result expected here is an
  // empty optional instead.
  EXPECT_EQ(shell::restore_state_label(ordered_json::array({"label"})), std::nullopt);
}

}  // namespace
