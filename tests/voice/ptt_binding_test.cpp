#include "voice/transmit/ptt_binding.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "fake_key_state.h"
#include "waiting.h"

namespace voice {
namespace {

using Keys = std::vector<VirtualKey>;
using test::eventually;

TEST(PttKeyNames, Table) {
  struct Case {
    const char* piece;
    std::optional<VirtualKey> code;
  };
  const Case cases[] = {
      {"alt", 18},        {"tab", 9},         {"end", 35},         {"ctrl", 17},
      {"control", 17},    {"meta", 91},       {"super", 91},       {"windows", 91},
      {"home", 36},       {"shift", 16},      {"space", 32},       {"enter", 13},
      {"escape", 27},     {"insert", 45},     {"delete", 46},      {"pageup", 33},
      {"pagedown", 34},   {"capslock", 20},   {"backspace", 8},    {"arrowleft", 37},
      {"arrowup", 38},    {"arrowright", 39}, {"arrowdown", 40},   {"CONTROL", 17},
      {"PageUp", 33},     {"ArrowLeft", 37},  {"keyv", 86},        {"KeyV", 86},
      {"KEYA", 65},       {"Key1", 49},       {"key;", 59},        {"Digit5", 53},
      {"digit0", 48},     {"DigitA", 97},     {"f1", 112},         {"F24", 135},
      {"F05", 116},       {"f+5", 116},       {"f0012", 123},      {"f25", std::nullopt},
      {"f0", std::nullopt}, {"f-1", std::nullopt}, {"f", std::nullopt},
      {"f+", std::nullopt}, {"f+-5", std::nullopt}, {"f 5", std::nullopt},
      {"f5x", std::nullopt}, {"f99999999999", std::nullopt}, {"key", std::nullopt},
      {"keyab", std::nullopt}, {"digit", std::nullopt}, {"digit12", std::nullopt},
      {"hyper", std::nullopt}, {"", std::nullopt}, {"ctr l", std::nullopt},
      {"\xC4\xB0" "nsert", std::nullopt},  // dotted capital I is not an ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ptt_key(c.piece), c.code) << c.piece;
}

TEST(PttBindingText, SplitsAtPlusSignsAndTrimsEachPiece) {
  struct Case {
    const char* text;
    std::optional<Keys> keys;
  };
  const Case cases[] = {
      {"control+KeyV", Keys{17, 86}},
      {" Control + keyv ", Keys{17, 86}},
      {"CTRL+SHIFT+Digit5", Keys{17, 16, 53}},
      {"F24", Keys{135}},
      {"alt\t+\xC2\xA0" "F05", Keys{18, 116}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\xE3\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ptt_binding(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.keys) << c.text;
  }
}

TEST(PttBindingText, NamesTheFirstPieceThatIsNoKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"control+", "Unsupported push-to-talk key: "},
      {"control++KeyV", "Unsupported push-to-talk key: "},
      {"+KeyV", "Unsupported push-to-talk key: "},
      {"F25", "Unsupported push-to-talk key: F25"},
      {"Ctrl + F0 + Hyper", "Unsupported push-to-talk key: F0"},
      {"f-1", "Unsupported push-to-talk key: f-1"},
      // The plus sign of "f+5" splits the text like any other.
      {"f+5", "Unsupported push-to-talk key: f"},
      {"control+ Mouse4 ", "Unsupported push-to-talk key: Mouse4"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ptt_binding(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

bool thread_named(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string thread_name;
    if (std::getline(comm, thread_name) && thread_name == name) found = true;
  }
  closedir(tasks);
  return found;
}

TEST(PttObserverThread, FollowsTheKeysAndClearsTheFlagWhenStopped) {
  auto keyboard = std::make_shared<test::FakeKeyboard>();
  auto ptt_active = std::make_shared<PttFlag>();
  ThreadSet threads;
  auto observer = PttObserver::start(
      Keys{17, 86},
      [keyboard]() -> Result<std::unique_ptr<platform::KeyStateSource>> {
        return std::unique_ptr<platform::KeyStateSource>(std::make_unique<test::FakeKeyState>(keyboard));
      },
      ptt_active, threads);
  ASSERT_TRUE(observer.ok()) << observer.error();
  EXPECT_TRUE(eventually([&] { return thread_named("tarnwick-ptt-ob"); }));

  keyboard->press(86);  // only the second key
  const int polls = keyboard->polls.load();
  ASSERT_TRUE(eventually([&] { return keyboard->polls.load() > polls + 2; }));
  EXPECT_FALSE(ptt_active->load());

  keyboard->press(17);
  EXPECT_TRUE(eventually([&] { return ptt_active->load(); }));
  keyboard->release(86);
  EXPECT_TRUE(eventually([&] { return !ptt_active->load(); }));

  // A value written from elsewhere lasts only until the next poll.
  ptt_active->store(true);
  EXPECT_TRUE(eventually([&] { return !ptt_active->load(); }));

  keyboard->press(86);
  ASSERT_TRUE(eventually([&] { return ptt_active->load(); }));
  observer.value().stop();
  EXPECT_TRUE(eventually([&] { return !ptt_active->load(); }));
  const int after_stop = keyboard->polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(keyboard->polls.load(), after_stop);
  EXPECT_FALSE(ptt_active->load());
}

}  // namespace
}  // namespace voice
