// The native commands as a page calls them, in the companion's real windows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::ChildProcess;
using testing_support::run_command;

// Polls up to 200 times, 50 ms apart, because a window appears some time after its process starts.
// The title goes unescaped into a quoted shell pattern, so it must hold no quote or pattern
// character. Of several matches the first is taken; with none the id is empty.
std::string window_id(const std::string& title) {
  for (int i = 0; i < 200; ++i) {
    std::string out = run_command("xdotool search --name '^" + title + "$' 2>/dev/null");
    if (!out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// xwininfo reports IsViewable when the window and its ancestors are all mapped. An unmapped window
// and an id it cannot find both read as false.
bool viewable(const std::string& id) {
  return run_command("xwininfo -id " + id).find("IsViewable") != std::string::npos;
}

// Visibility changes pass through the watcher and the window manager, so the state is polled for
// at least 5 seconds before giving up. The first match ends the wait; nothing checks that the
// state lasts.
bool wait_viewable(const std::string& id, bool wanted) {
  for (int i = 0; i < 100; ++i) {
    if (viewable(id) == wanted) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::pair<int, int> position_of(const std::string& id) {
  const std::string info = run_command("xwininfo -id " + id);
  // The matches hold iterators into info, so the command's output stays in a named string until
  // both numbers are converted. A coordinate that is not found becomes -1.
  std::smatch x, y;
  std::regex_search(info, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"));
  std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"));
  return {x.empty() ? -1 : std::stoi(x[1]), y.empty() ? -1 : std::stoi(y[1])};
}

// xdotool prints window ids in decimal and xprop in hexadecimal, so an id is converted before it
// is looked for in xprop's output: 4194307 becomes 0x400003.
std::string hex_id(const std::string& decimal) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", std::stoul(decimal));
  return text;
}

// Each test gets a host process and a data directory of its own. A step name goes out as one line
// and its report comes back as one, paired by order alone, so a step has to be answered before the
// next is written.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{COMMAND_HOST},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data_.path()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    // The host starts reading step names when the first report arrives, so this wait comes before
    // any step. A failed assertion here keeps the test body from running.
    ASSERT_EQ(next_report()["step"], "ready") << host_->standard_error();
    main_ = window_id("Tarnwick Companion");
    minimap_ = window_id("Tarnwick Minimap");
    overlay_ = window_id("Tarnwick Prime Progress");
  }

  // Lines without the 7-character REPORT prefix are skipped as other output. The 40 seconds apply
  // to each line read, not to the whole wait. If no line comes the result is null, whose "step" is
  // null too, so the step check fails with a message rather than an exception.
  ordered_json next_report() {
    while (auto line = host_->read_line(40s)) {
      if (line->rfind("REPORT ", 0) == 0) return ordered_json::parse(line->substr(7));
    }
    return {};
  }

  ordered_json run_step(const std::string& step) {
    host_->write_line(step);
    ordered_json report = next_report();
    // Non-fatal, because the ASSERT macros cannot be used in a function that returns a value.
    // After a missing report the result is null.
    EXPECT_EQ(report["step"], step) << host_->standard_error();
    return report["result"];
  }

  // windowactivate is a request to the window manager and can return before it is carried out, so
  // tests poll for its effects afterwards.
  void bring_game_to_front() {
    game_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/xmessage", "-title", "The Isle", "game"});
    game_window_ = window_id("The Isle");
    run_command("xdotool windowactivate " + game_window_ + " 2>/dev/null");
  }

  // Declared first and so destroyed last: the directory outlives the processes that use it.
  testing_support::TempDir data_;
  std::unique_ptr<ChildProcess> host_, game_;
  std::string main_, minimap_, overlay_, game_window_;
};

TEST_F(Commands, ArgumentErrorsAndUnknownNames) {
  const ordered_json r = run_step("errors");
  SCOPED_TRACE(r.dump());
  ASSERT_TRUE(r.is_object());
  const std::pair<const char*, const char*> exact[] = {
      {"wrongCase", "Command Voice_Status not found"},
      {"missingEnabled",
       "invalid args `enabled` for command `set_prime_overlay_enabled`: command set_prime_overlay_enabled missing "
       "required key enabled"},
      {"missingCredentials",
       "invalid args `credentials` for command `voice_connect`: command voice_connect missing required key credentials"},
      {"missingActive", "invalid args `active` for command `voice_set_ptt`: command voice_set_ptt missing required key active"},
      {"missingSettings",
       "invalid args `settings` for command `voice_set_settings`: command voice_set_settings missing required key "
       "settings"},
  };
  for (const auto& [key, text] : exact) {
    EXPECT_EQ(r[key]["ok"], false) << key;
    EXPECT_EQ(r[key]["error"], text) << key;
    EXPECT_EQ(r[key]["isString"], true) << key;
  }
  // The cause at the end is not pinned down: the prefix has to match and some text has to follow
  // it.
  const std::pair<const char*, const char*> prefixed[] = {
      {"wrongEnabledType", "invalid args `enabled` for command `set_prime_overlay_enabled`: "},
      {"numericShortcut", "invalid args `shortcut` for command `voice_set_ptt_binding`: "},
      {"settingsNotAnObject", "invalid args `settings` for command `voice_set_settings`: "},
      {"connectNowhere", "Voice server connection failed: IO error: "},
  };
  for (const auto& [key, prefix] : prefixed) {
    // value() falls back to an empty string when the key is absent, so the prefix check fails with
    // a readable message.
    const std::string error = r[key].value("error", "");
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << key << ": " << error;
    EXPECT_GT(error.size(), std::string(prefix).size()) << key << ": the cause is given";
  }
}

TEST_F(Commands, VoiceCommandsWithoutASession) {
  const ordered_json r = run_step("voice");
  EXPECT_EQ(r["statusOff"]["value"], ordered_json::parse(R"({"state":"disconnected","detail":"Voice is off",
      "inputLevel":0.0,"outputLevel":0.0,"udpActive":false,"pttActive":false})"));
  // An array comparison, so the order of the keys counts as well as their names.
  EXPECT_EQ(r["statusOff"]["keys"],
            ordered_json::parse(R"(["state","detail","inputLevel","outputLevel","udpActive","pttActive"])"));
  EXPECT_EQ(r["settings"]["keys"], ordered_json::parse(
                                       R"(["inputDevice","outputDevice","inputVolume","outputVolume","mode","activationThreshold"])"));
  EXPECT_EQ(r["settings"]["value"]["mode"], "push_to_talk");
  EXPECT_EQ(r["storeSettings"]["value"], nullptr);
  // Read back after storing, so these are the values the program kept.
  const ordered_json& stored = r["settingsAfter"]["value"];
  EXPECT_EQ(stored["outputDevice"], "Speakers");
  EXPECT_EQ(stored["inputVolume"], 2.0) << "clamped to 0..2";
  EXPECT_EQ(stored["outputVolume"], 0.0) << "clamped to 0..4";
  EXPECT_EQ(stored["mode"], "push_to_talk") << "an unknown mode is stored as push-to-talk";
  // The tolerance leaves room for a trip through a 32-bit float, which moves 0.35 by about 6e-9.
  EXPECT_NEAR(stored["activationThreshold"].get<double>(), 0.35, 1e-6);
  EXPECT_EQ(r["pttOn"]["value"], nullptr);
  EXPECT_EQ(r["statusPtt"]["value"]["pttActive"], false) << "without a session the status says nothing of push-to-talk";
  EXPECT_EQ(r["noBinding"]["value"], nullptr);
  // What the voice panel sends when it leaves push-to-talk: null is no binding.
  EXPECT_EQ(r["nullBinding"]["ok"], true) << r["nullBinding"].dump();
  EXPECT_EQ(r["nullBinding"]["value"], nullptr);
  EXPECT_EQ(r["badBinding"]["error"], "Unsupported push-to-talk key: banana");
  EXPECT_EQ(r["disconnect"]["value"], nullptr);
}

// The test runs under with-pulseaudio: a private daemon with the microphone
// "TestMic" and the sinks "Speakers" and "micfeed".
TEST_F(Commands, VoiceDevicesListsThePrivateDaemonsDevicesAndAHungDaemonFreezesNothing) {
  const ordered_json devices = run_step("devices")["answer"];
  EXPECT_EQ(devices["value"], ordered_json::parse(R"([[{"name":"TestMic","isDefault":true}],
      [{"name":"Speakers","isDefault":true},{"name":"micfeed","isDefault":false}]])"))
      << devices.dump();

  const char* daemon = std::getenv("TARNWICK_PULSE_PID");
  ASSERT_TRUE(daemon != nullptr && *daemon != '\0') << "run under tests/support/with-pulseaudio";
  const pid_t pid = std::stoi(daemon);
  // SIGSTOP freezes the daemon with its sockets still open, so a request to it hangs instead of
  // failing at once.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const ordered_json hung = run_step("devicesHung");
  // Resumed before any result is checked, so a failed expectation cannot leave the daemon stopped.
  kill(pid, SIGCONT);
  EXPECT_EQ(hung["devices"]["error"], "Audio devices did not answer in time") << hung.dump();
  // The lower bound shows that the listing really waited, the upper one that it gave up by itself
  // while the daemon was still frozen.
  EXPECT_GE(hung["devicesMs"].get<int>(), 1900);
  EXPECT_LT(hung["devicesMs"].get<int>(), 3500);
  EXPECT_EQ(hung["settings"]["ok"], true);
  EXPECT_LT(hung["settingsMs"].get<int>(), 1000) << "the main thread answers while the listing waits";
  EXPECT_EQ(hung["status"]["value"]["state"], "disconnected");
  EXPECT_LT(hung["statusMs"].get<int>(), 1000) << "so does the task pool";
  EXPECT_EQ(run_step("devices")["answer"]["value"][0][0]["name"], "TestMic") << "and the daemon answers again";
}

TEST_F(Commands, PrimeOverlayIsPlacedAndFollowsTheGame) {
  // An id that names no window also reads as not viewable, so without this the hidden checks below
  // could pass for nothing.
  ASSERT_FALSE(overlay_.empty());
  EXPECT_EQ(run_step("overlayOn")["answer"]["value"], nullptr);
  bring_game_to_front();
  EXPECT_TRUE(wait_viewable(overlay_, true)) << "flag on and the game in front: the overlay shows";
  // No wait is needed: a watcher round asks for the minimap before the overlay, and the overlay is
  // already up.
  EXPECT_TRUE(viewable(minimap_));
  // A 1920-pixel monitor at scale 1 and a 340-pixel overlay: 1920 - 120 - 340, 90.
  EXPECT_EQ(position_of(overlay_), std::make_pair(1460, 90));
  for (const std::string& overlay : {overlay_, minimap_}) {
    EXPECT_NE(run_command("xprop -id " + overlay + " WM_HINTS").find("input focus: False"), std::string::npos)
        << "an overlay never takes the focus";
  }

  // Anything else in front, or the dashboard minimised, takes both overlays away.
  ChildProcess other({"/usr/bin/xmessage", "-title", "Other", "other"});
  run_command("xdotool windowactivate " + window_id("Other") + " 2>/dev/null");
  EXPECT_TRUE(wait_viewable(minimap_, false)) << "another window in front";
  EXPECT_TRUE(wait_viewable(overlay_, false)) << "another window in front";
  run_command("xdotool windowactivate " + game_window_ + " 2>/dev/null");
  EXPECT_TRUE(wait_viewable(overlay_, true)) << "the game in front again";
  run_command("xdotool windowminimize " + main_);
  EXPECT_TRUE(wait_viewable(minimap_, false)) << "the dashboard minimised";
  EXPECT_TRUE(wait_viewable(overlay_, false)) << "the dashboard minimised";
  // Activating the dashboard restores it but also puts it in front, so the game has to be
  // activated after it.
  run_command("xdotool windowactivate " + main_ + " 2>/dev/null");
  run_command("xdotool windowactivate " + game_window_ + " 2>/dev/null");
  EXPECT_TRUE(wait_viewable(overlay_, true)) << "dashboard back, game in front";
  EXPECT_TRUE(viewable(main_)) << "showing the overlays leaves the dashboard up";

  EXPECT_EQ(run_step("overlayOff")["answer"]["value"], nullptr);
  EXPECT_TRUE(wait_viewable(overlay_, false)) << "flag off: hidden";
}

TEST_F(Commands, RaiseDashboardMinimisesTheGameAndActivatesTheDashboard) {
  bring_game_to_front();
  // The minimap coming up shows that the game's window was recognised in front before the command
  // runs.
  ASSERT_TRUE(wait_viewable(minimap_, true));
  EXPECT_EQ(run_step("raise")["answer"]["value"], nullptr);
  bool iconic = false, active = false;
  // Both readings are taken afresh in each pass and have to hold together to end the loop early.
  // After the last pass the two expectations tell which half is missing.
  for (int i = 0; i < 100 && !(iconic && active); ++i) {
    iconic = run_command("xprop -id " + game_window_ + " WM_STATE").find("Iconic") != std::string::npos;
    active = run_command("xprop -root _NET_ACTIVE_WINDOW").find(hex_id(main_)) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(iconic) << "the game window is minimised";
  EXPECT_TRUE(active) << "the dashboard is the active window";
}

// Each watcher round waits for the main thread once, for all three windows,
// and for the X server twice: the foreground window, read once for both the
// minimap's and the game's check, and its title (the game here names itself
// with WM_NAME only, which is asked for together with _NET_WM_NAME).
TEST_F(Commands, OverlayWatcherWaitsForTheMainThreadOnceAndTheXServerTwicePerRound) {
  run_command("xdotool windowactivate " + game_window_ + " 2>/dev/null");
  const ordered_json answer = run_step("watcherRoundTrips")["answer"];
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The host counts for the calling thread alone and takes differences around its 8 ticks, so
  // exact numbers can be expected while other threads use the same display.
  EXPECT_EQ(answer["value"]["rounds"], 8);
  EXPECT_EQ(answer["value"]["roundTrips"], 8);
  EXPECT_EQ(answer["value"]["xRoundTrips"], 16);
}

TEST_F(Commands, ShutdownEndsTheProgramWithStatusZero) {
  // Written directly, not through run_step, which would wait for a report while the program is
  // ending.
  host_->write_line("shutdown");
  EXPECT_EQ(host_->wait(20s), 0) << host_->standard_error();
}

}  // namespace
