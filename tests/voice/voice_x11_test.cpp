#include "voice/manager/voice_manager.h"

#include <gtest/gtest.h>

// After the voice headers: Xlib defines Status, which protobuf declares.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

#include "x11_probe.h"

namespace voice {
namespace {

// How often the thread of this process with this (system) name has gone to
// sleep by itself; nullopt while there is no such thread.
std::optional<long> sleeps_of_thread(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<long> sleeps;
  while (dirent* entry = readdir(tasks)) {
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps = std::stol(line.substr(line.find(':') + 1));
    }
  }
  closedir(tasks);
  return sleeps;
}

TEST(PttObserverOnX11, HeldCombinationSetsTheFlagAndANewBindingStopsTheOldOne) {
  Display* client = XOpenDisplay(nullptr);
  ASSERT_NE(client, nullptr);
  VoiceManager manager;
  const auto flag = [&] { return manager.ptt_active()->load(); };
  const auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return x11_probe::wait_until(done, limit);
  };

  ASSERT_EQ(voice_set_ptt_binding(manager, "control+KeyV").value(), "null");
  x11_probe::fake_key(client, XK_Control_L, true);
  x11_probe::fake_key(client, XK_v, true);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), flag));
  x11_probe::fake_key(client, XK_v, false);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] { return !flag(); }));

  ASSERT_EQ(voice_set_ptt_binding(manager, "F8").value(), "null");
  x11_probe::fake_key(client, XK_v, true);  // the old combination again
  EXPECT_FALSE(within(std::chrono::milliseconds(300), flag));
  x11_probe::fake_key(client, XK_F8, true);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), flag));

  manager.shutdown();
  EXPECT_FALSE(flag());
  for (auto keysym : {XK_F8, XK_v, XK_Control_L}) x11_probe::fake_key(client, keysym, false);
  XCloseDisplay(client);
}

// The observer sleeps while no key changes, yet a value written by
// voice_set_ptt is undone at once and a stop ends the thread at once.
TEST(PttObserverOnX11, SleepsUntilAKeyChangesAndStillAnswersSetPttAndStop) {
  Display* client = XOpenDisplay(nullptr);
  ASSERT_NE(client, nullptr);
  VoiceManager manager;
  const auto flag = [&] { return manager.ptt_active()->load(); };
  const std::string thread = "tarnwick-ptt-ob";
  ASSERT_EQ(voice_set_ptt_binding(manager, "F9").value(), "null");
  ASSERT_TRUE(x11_probe::wait_until([&] { return sleeps_of_thread(thread).has_value(); },
                                    std::chrono::milliseconds(2000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past its start

  const long before = sleeps_of_thread(thread).value_or(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Polling every 8 ms would have slept about 60 times.
  EXPECT_LE(sleeps_of_thread(thread).value_or(0) - before, 3);

  ASSERT_EQ(voice_set_ptt(manager, true).value(), "null");
  EXPECT_TRUE(x11_probe::wait_until([&] { return !flag(); }, std::chrono::milliseconds(1000)));

  x11_probe::fake_key(client, XK_F9, true);
  EXPECT_TRUE(x11_probe::wait_until(flag, std::chrono::milliseconds(2000)));
  x11_probe::fake_key(client, XK_F9, false);
  EXPECT_TRUE(x11_probe::wait_until([&] { return !flag(); }, std::chrono::milliseconds(2000)));

  manager.shutdown();
  EXPECT_TRUE(x11_probe::wait_until([&] { return !sleeps_of_thread(thread).has_value(); },
                                    std::chrono::milliseconds(1000)));
  EXPECT_FALSE(flag());
  XCloseDisplay(client);
}

}  // namespace
}  // namespace voice
