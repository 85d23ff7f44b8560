/*
 * Runs the overlay watcher against a scripted desktop and checks which show and hide requests it
 * sends. A test hands a Scene to round(), which stores it where the fake windows read it, copies
 * its flag into the shared atomic, runs one tick and returns the requests. The watcher remembers
 * what it last asked for, so results depend on the rounds before. The log holds one round's
 * queries and requests in order.
 */
#include "app/overlay_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// What the desktop looks like during one round.
struct Scene {
  bool present = true;
  // An empty optional stands for a query that failed, as opposed to one that answered false.
  std::optional<bool> main_visible = true;
  std::optional<bool> main_minimized = false;
  bool minimap_in_front = false;
  bool game_in_front = false;
  // The fake never reads this; round() copies it into the atomic that the watcher shares.
  bool flag = false;
};

// Plays a scene and writes down every query and request, in order.
class FakeWindows final : public OverlayWindowAccess {
 public:
  // Keeps references, so the scene and the log have to outlive it, and assigning a new scene
  // changes its next answers.
  FakeWindows(const Scene& scene, std::vector<std::string>& log) : scene_(scene), log_(log) {}
  std::optional<DashboardState> query_windows() override {
    log_.push_back("windows?");
    if (!scene_.present) return std::nullopt;
    return DashboardState{scene_.main_visible, scene_.main_minimized};
  }
  bool minimap_in_front() override {
    log_.push_back("minimap in front?");
    return scene_.minimap_in_front;
  }
  bool game_in_front() override {
    log_.push_back("game in front?");
    return scene_.game_in_front;
  }
  // Only writes the request down. The scene stays as it is, so a repeated request would show up in
  // the log.
  void request_visible(OverlayWindow window, bool visible) override {
    log_.push_back(std::string(visible ? "show " : "hide ") +
                   (window == OverlayWindow::minimap ? "minimap" : "prime-overlay"));
  }

 private:
  const Scene& scene_;
  std::vector<std::string>& log_;
};

class OverlayWatcherTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the flag, the scene and the log exist before
  // the watcher that uses them. Moving the watcher above them would break that.
  OverlayWatcherTest()
      : flag(std::make_shared<std::atomic<bool>>(false)),
        watcher(std::make_unique<FakeWindows>(scene, log), flag) {}

  // Runs one round in `next` and answers the requests it sent.
  std::vector<std::string> round(const Scene& next) {
    scene = next;
    flag->store(next.flag);
    // Cleared before the tick and not after, so a test can still read the whole round in the log.
    log.clear();
    ended = !watcher.tick();
    std::vector<std::string> requests;
    for (const auto& entry : log) {
      if (entry.starts_with("show") || entry.starts_with("hide")) requests.push_back(entry);
    }
    return requests;
  }

  using Requests = std::vector<std::string>;
  Scene scene;
  std::vector<std::string> log;
  std::shared_ptr<std::atomic<bool>> flag;
  OverlayVisibilityWatcher watcher;
  bool ended = false;
};

const Scene idle{};
const Scene game_in_front{.game_in_front = true};
const Scene game_and_flag{.game_in_front = true, .flag = true};

TEST_F(OverlayWatcherTest, FirstRoundSendsBothRequestsThenOnlyChanges) {
  struct Step {
    const char* name;
    Scene scene;
    std::vector<std::string> requests;
  };
  // One watcher plays all the rows, so each row builds on the one before and the order matters.
  // "Flag on again" expects a single request because the minimap is already shown. "Minimap in
  // front" follows a round that hid both, and shows the minimap without any game.
  const Step steps[] = {
      {"first round, nothing in front", idle, {"hide minimap", "hide prime-overlay"}},
      {"steady state", idle, {}},
      {"game comes to the front", game_in_front, {"show minimap"}},
      {"steady with the game", game_in_front, {}},
      {"flag switched on", game_and_flag, {"show prime-overlay"}},
      {"steady with both", game_and_flag, {}},
      {"flag switched off", game_in_front, {"hide prime-overlay"}},
      {"flag on again", game_and_flag, {"show prime-overlay"}},
      {"main minimised", {.main_minimized = true, .game_in_front = true, .flag = true},
       {"hide minimap", "hide prime-overlay"}},
      {"still minimised", {.main_minimized = true, .game_in_front = true, .flag = true}, {}},
      {"main restored", game_and_flag, {"show minimap", "show prime-overlay"}},
      {"main hidden", {.main_visible = false, .game_in_front = true, .flag = true},
       {"hide minimap", "hide prime-overlay"}},
      {"minimap in front", {.minimap_in_front = true}, {"show minimap"}},
      {"another window in front", idle, {"hide minimap"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(round(step.scene), step.requests) << step.name;
    EXPECT_FALSE(ended) << step.name;
  }
}

TEST_F(OverlayWatcherTest, FirstRoundInFrontOfTheGameShowsWhatIsWanted) {
  EXPECT_EQ(round(game_and_flag), (Requests{"show minimap", "show prime-overlay"}));
}

TEST_F(OverlayWatcherTest, FailedQueriesCountAsNotUsable) {
  EXPECT_EQ(round(game_in_front), (Requests{"show minimap", "hide prime-overlay"}));
  // The flag is off and the first round already hid the overlay, so only the minimap has a change
  // to send.
  EXPECT_EQ(round({.main_visible = std::nullopt, .game_in_front = true}),
            (Requests{"hide minimap"}));
  EXPECT_EQ(round(game_in_front), (Requests{"show minimap"}));
  EXPECT_EQ(round({.main_minimized = std::nullopt, .game_in_front = true}),
            (Requests{"hide minimap"}));
}

TEST_F(OverlayWatcherTest, AsksForTheWindowsOnceThenTheDesktopInOrder) {
  round(game_in_front);
  EXPECT_EQ(log, (Requests{"windows?", "minimap in front?", "game in front?", "show minimap",
                           "hide prime-overlay"}));
  round({.main_visible = false, .game_in_front = true});
  // The desktop is still asked although the hidden dashboard already rules the overlays out.
  EXPECT_EQ(log, (Requests{"windows?", "minimap in front?", "game in front?", "hide minimap"}));
}

TEST_F(OverlayWatcherTest, EndsWhenAWindowIsGone) {
  round(game_and_flag);
  // Both overlays were shown the round before, yet no hide request is sent: the round stops at the
  // first query.
  EXPECT_EQ(round({.present = false, .game_in_front = true}), Requests{});
  EXPECT_TRUE(ended);
  EXPECT_EQ(log, Requests{"windows?"});
}

TEST_F(OverlayWatcherTest, RunReturnsOnceAWindowIsGone) {
  scene.present = false;
  // run() has to come back by itself here; if it kept on ticking, the test would hang.
  watcher.run();
  EXPECT_EQ(log, Requests{"windows?"});
}

}  // namespace
}  // namespace app
