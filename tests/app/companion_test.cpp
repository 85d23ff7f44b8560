// The companion program itself in real windows (Xvfb with openbox).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_command;
using testing_support::wait_for_output;

// A field that is still -1 was not found in xwininfo's output; no real width or height can equal
// it.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool mapped = false;
};

std::string window_id(const std::string& title) {
  const std::string out =
      wait_for_output("xdotool search --name '^" + title + "$' 2>/dev/null", "", 0ms);  // one look
  return out.substr(0, out.find('\n'));
}

// Looks up to 200 times, 50 ms apart, and returns an empty id if the window never came, which
// callers have to check before using it.
std::string wait_for_window(const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = window_id(title);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// Each field is searched for separately, so one missing line leaves its own -1 and the others are
// still read. The match object is reused, so its number is taken before the next search.
Geometry geometry_of(const std::string& id) {
  const std::string info = run_command("xwininfo -id " + id);
  Geometry g;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) g.x = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) g.y = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Width:\s+(\d+))"))) g.width = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex(R"(Height:\s+(\d+))"))) g.height = std::stoi(m[1]);
  g.mapped = info.find("IsViewable") != std::string::npos;
  return g;
}

// Tests call start() themselves, so one test can run the program twice over the same data
// directory. The window ids belong to the latest start; those of an earlier process are
// overwritten.
class Companion : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start() {
    // No session bus: the token goes to the file store, and no keyring prompt can hang the test.
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{COMPANION},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data_.path()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    // The search also finds unmapped windows, which is how the hidden minimap and overlay get
    // their ids. Nothing is asserted here: an id stays empty when its window does not come.
    main_ = wait_for_window("Tarnwick Companion");
    minimap_ = wait_for_window("Tarnwick Minimap");
    overlay_ = wait_for_window("Tarnwick Prime Progress");
    return child;
  }
  // Closing the dashboard the way a user does ends the program with status 0.
  void close_dashboard(ChildProcess& child) {
    // wmctrl -c asks the window to close instead of killing the process, so the program goes
    // through its normal exit.
    run_command("wmctrl -c 'Tarnwick Companion'");
    EXPECT_EQ(child.wait(20s), 0) << child.standard_error();
  }

  testing_support::TempDir data_;
  std::string main_, minimap_, overlay_;
};

TEST_F(Companion, WindowsComeFromTheirRecords) {
  auto child = start();
  ASSERT_FALSE(main_.empty() || minimap_.empty() || overlay_.empty()) << child->standard_error();
  // A window can be found before the window manager has finished sizing and placing it.
  std::this_thread::sleep_for(500ms);

  const Geometry main = geometry_of(main_);
  EXPECT_EQ(main.width, 1120);
  EXPECT_EQ(main.height, 760);
  EXPECT_TRUE(main.mapped);
  // With a width of 1120 the middle lies at x + 560, so any x from 370 to 430 passes.
  EXPECT_NEAR(main.x + main.width / 2, 1920 / 2, 30) << "the dashboard is centred";
  const std::string main_hints = run_command("xprop -id " + main_ + " WM_NORMAL_HINTS _NET_WM_STATE");
  EXPECT_NE(main_hints.find("minimum size: 860 by 600"), std::string::npos) << main_hints;
  // The dashboard must lack the maximum size and the taskbar state that the minimap is later
  // required to have, read with the same xprop query.
  EXPECT_EQ(main_hints.find("maximum size"), std::string::npos) << main_hints;
  EXPECT_EQ(main_hints.find("SKIP_TASKBAR"), std::string::npos) << main_hints;

  // The minimap is shown only while the game is in front.
  EXPECT_FALSE(geometry_of(minimap_).mapped) << "no game in front, so no minimap";
  ChildProcess game({"/usr/bin/xmessage", "-title", "The Isle", "game"});
  const std::string game_window = wait_for_window("The Isle");
  ASSERT_FALSE(game_window.empty());
  run_command("xdotool windowactivate " + game_window + " 2>/dev/null");
  // The watcher reacts some time after the activation, so this waits for at most 100 looks; the
  // expectation below judges the outcome.
  for (int i = 0; i < 100 && !geometry_of(minimap_).mapped; ++i) std::this_thread::sleep_for(50ms);

  const Geometry minimap = geometry_of(minimap_);
  EXPECT_TRUE(minimap.mapped) << "the game in front brings the minimap up";
  EXPECT_EQ(minimap.x, 16);
  EXPECT_EQ(minimap.y, 16);
  EXPECT_EQ(minimap.width, 316);
  EXPECT_EQ(minimap.height, 316);
  const std::string minimap_props = run_command("xprop -id " + minimap_ + " WM_NORMAL_HINTS _NET_WM_STATE");
  EXPECT_NE(minimap_props.find("minimum size: 220 by 220"), std::string::npos) << minimap_props;
  EXPECT_NE(minimap_props.find("maximum size: 520 by 520"), std::string::npos) << minimap_props;
  EXPECT_NE(minimap_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << minimap_props;
  EXPECT_NE(minimap_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << minimap_props;
  char owner[32];
  // xprop prints the owner's id in hexadecimal, while main_ holds xdotool's decimal one.
  std::snprintf(owner, sizeof owner, "0x%lx", std::stoul(main_));
  const std::string transient = run_command("xprop -id " + minimap_ + " WM_TRANSIENT_FOR");
  EXPECT_NE(transient.find(owner), std::string::npos) << "the dashboard owns the minimap: " << transient;

  const Geometry overlay = geometry_of(overlay_);
  // The game is in front by now, so this also shows that the game alone does not bring the overlay
  // up.
  EXPECT_FALSE(overlay.mapped) << "the Prime overlay is created hidden";
  EXPECT_EQ(overlay.width, 340);
  EXPECT_EQ(overlay.height, 450);
  close_dashboard(*child);
}

TEST_F(Companion, GeometryIsSavedAtExitAndRestoredAtTheNextStart) {
  {
    // The inner block ends the first process and releases it before the file is read and the
    // second start reuses the directory.
    auto child = start();
    ASSERT_FALSE(main_.empty()) << child->standard_error();
    run_command("xdotool windowsize " + main_ + " 1000 700");
    run_command("xdotool windowmove " + main_ + " 100 120");
    // Gives the window manager and the program time to take in the new size and position before
    // the close.
    std::this_thread::sleep_for(700ms);
    close_dashboard(*child);
  }
  std::ifstream in(data_.path() + "/com.tarnwick.companion/.window-state.json");
  ASSERT_TRUE(in) << "no geometry file";
  const auto file = nlohmann::json::parse(in);
  for (const char* label : {"main", "minimap", "prime-overlay"}) {
    ASSERT_TRUE(file.contains(label)) << file.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : file[label].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The keys are sorted, so the expected list is alphabetical, and comparing whole lists rejects
    // an extra key as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"decorated", "fullscreen", "height", "maximized", "prev_x", "prev_y",
                                              "visible", "width", "x", "y"}))
        << label;
  }
  EXPECT_EQ(file["main"]["width"], 1000);
  EXPECT_EQ(file["main"]["height"], 700);
  EXPECT_EQ(file["main"]["visible"], true);
  EXPECT_EQ(file["prime-overlay"]["visible"], false);

  // The same data directory as before, so this start finds the file the first one left.
  auto again = start();
  ASSERT_FALSE(main_.empty()) << again->standard_error();
  std::this_thread::sleep_for(500ms);
  const Geometry restored = geometry_of(main_);
  EXPECT_EQ(restored.width, 1000);
  EXPECT_EQ(restored.height, 700);
  const Geometry frame_origin = geometry_of(main_);
  // xwininfo gives the corner of the window's contents, which a frame's border and title bar can
  // shift. Hence the ranges: 70 to 130 across and 80 to 160 down.
  EXPECT_NEAR(frame_origin.x, 100, 30);
  EXPECT_NEAR(frame_origin.y, 120, 40);
  close_dashboard(*again);
}

// Runs without the fixture, whose start() would wait for windows that cannot appear. With both
// display variables empty the program has to end by itself, with a message on standard error.
TEST(CompanionWithoutDisplay, EndsWithStatus101) {
  testing_support::TempDir data;
  ChildProcess child({COMPANION}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", data.path()}});
  EXPECT_EQ(child.wait(20s), 101);
  EXPECT_NE(child.standard_error().find("error while running the application"), std::string::npos)
      << child.standard_error();
}

}  // namespace
