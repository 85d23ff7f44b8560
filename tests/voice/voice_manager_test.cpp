/*
 * Drives a VoiceManager through its command functions and checks both the JSON answers and the
 * state left behind. The fixture hands the manager's push-to-talk observer a fake keyboard for
 * each reader it opens, so a test sets a binding, waits for that keyboard, presses keys and waits
 * for the shared flag to follow. Sessions are put straight into the manager's slot, without a
 * server or audio. The observer works on its own thread, which is why its effects are awaited with
 * eventually(). The last test does without the fixture and uses fake audio backends and slow
 * threads to check what destroying the manager waits for.
 */
#include "voice/manager/voice_manager.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>
#include <thread>

#include "fake_key_state.h"
#include "poison.h"
#include "fake_audio_backend.h"
#include "voice/audio/audio_engine.h"
#include "voice/shared/voice_shared.h"
#include "waiting.h"

namespace voice {

// The manager's own locks, for poisoning them.
class VoiceManagerLocks {
 public:
  // Gives the lock itself, not a guard, so that the lambda passed to poison() can take the guard.
  static auto& settings(VoiceManager& manager) { return manager.settings_; }
  static auto& ptt_observer(VoiceManager& manager) { return manager.ptt_observer_; }
};

namespace {

using test::eventually;
using test::poison;

// The manager's opener points back into the fixture and runs on observer threads. The mutex, the
// vectors and the availability flag are therefore declared before shared_manager: they exist
// before it and are destroyed after it.
class VoiceManagerTest : public ::testing::Test {
 protected:
  VoiceManagerTest()
      : shared_manager(std::make_shared<VoiceManager>(
            VoiceManagerOptions{.open_key_state = [this] { return open_keyboard(); }})),
        manager(*shared_manager) {}

  // Called on whichever thread opens a keyboard reader: the observer's own.
  Result<std::unique_ptr<platform::KeyStateSource>> open_keyboard() {
    std::lock_guard lock(opened_mutex);
    // Recorded before the availability check, so openings() counts failed attempts too, while
    // keyboards_opened() counts successes.
    opening_threads.push_back(std::this_thread::get_id());
    if (!keyboard_available) return ErrorText{"no keyboard here"};
    // Shared between the reader and the test, which can still press keys and read the poll count
    // after the observer has dropped its reader.
    auto keyboard = std::make_shared<test::FakeKeyboard>();
    keyboards.push_back(keyboard);
    return std::unique_ptr<platform::KeyStateSource>(std::make_unique<test::FakeKeyState>(keyboard));
  }
  std::size_t keyboards_opened() {
    std::lock_guard lock(opened_mutex);
    return keyboards.size();
  }
  std::size_t openings() {
    std::lock_guard lock(opened_mutex);
    return opening_threads.size();
  }
  // The n-th keyboard reader opened (from 1), once its observer has opened it.
  test::FakeKeyboard& keyboard(std::size_t n) {
    // The lock is not held while waiting, because the opener needs it to add the keyboard. After a
    // timeout the test goes on to at(), which throws instead of reading past the end.
    EXPECT_TRUE(eventually([&] { return keyboards_opened() >= n; })) << "keyboard " << n << " never opened";
    std::lock_guard lock(opened_mutex);
    // The reference outlives the lock: entries are never removed, and growing the vector moves the
    // pointers, not the keyboards.
    return *keyboards.at(n - 1);
  }
  // Tests that have already called shutdown() run it a second time here, so it must bear
  // repeating.
  ~VoiceManagerTest() override { manager.shutdown(); }

  // Runs a command task to its end on a private io_context.
  CommandAnswer run(asio::awaitable<CommandAnswer> task) {
    asio::io_context io;
    std::optional<CommandAnswer> answer;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, CommandAnswer result) {
      answer = std::move(result);
    });
    io.run();
    // No answer means that the io_context ran out of work before the task had finished.
    return answer.value_or(CommandAnswer(ErrorText{"task did not answer"}));
  }

  // Installs a session that looks connected but has no audio engine. It shares the manager's
  // push-to-talk flag, so voice_set_ptt shows in its status. The levels 0.5 and 0.25 are exact in
  // binary, which lets the tests compare the JSON as text. The slot must be free when this is
  // called.
  std::shared_ptr<VoiceShared> put_session() {
    auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "", manager.ptt_active(), nullptr);
    shared->set_status("connected", "Tarnwick proximity voice is active");
    shared->on_udp_active(true);
    shared->input_level = 0.5f;
    shared->output_level = 0.25f;
    VoiceSession session;
    session.shared = shared;
    // The temporary guard lives to the end of this statement, so the slot is locked during the
    // move and free again on return.
    manager.try_lock_session()->session() = std::move(session);
    return shared;
  }

  // Atomic because a test changes it while an observer thread may be reading it.
  std::atomic<bool> keyboard_available = true;
  // Guards keyboards and opening_threads, which observer threads extend while the test reads them.
  std::mutex opened_mutex;
  std::vector<std::shared_ptr<test::FakeKeyboard>> keyboards;
  std::vector<std::thread::id> opening_threads;
  std::shared_ptr<VoiceManager> shared_manager;
  VoiceManager& manager;
};

// Compared as text, so the order of the keys and the form of the numbers count as well.
const std::string default_settings_json =
    R"({"inputDevice":null,"outputDevice":null,"inputVolume":1.0,"outputVolume":1.0,)"
    R"("mode":"push_to_talk","activationThreshold":0.035})";

TEST_F(VoiceManagerTest, StartsWithDefaultsAndNoSession) {
  EXPECT_FALSE(manager.ptt_active()->load());
  EXPECT_EQ(voice_settings(manager).value(), default_settings_json);
  // Two optionals are nested here: an empty outer one means that the slot is held elsewhere, an
  // empty inner one that there is no session.
  auto slot = manager.try_lock_session();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(slot->session().has_value());
}

TEST_F(VoiceManagerTest, SetSettingsStoresTheNormalisedRecord) {
  // Each value but the device names is out of range or unknown: 3.0 is cut to 2.0, -1.0 raised to
  // 0.0 and 0.0 raised to 0.002. "OPEN_MIC" falls back to push_to_talk because mode names are
  // matched by case.
  VoiceSettings wild{"Mic", std::nullopt, 3.0f, -1.0f, "OPEN_MIC", 0.0f};
  EXPECT_EQ(run(voice_set_settings(shared_manager, wild)).value(), "null");
  EXPECT_EQ(voice_settings(manager).value(),
            R"({"inputDevice":"Mic","outputDevice":null,"inputVolume":2.0,"outputVolume":0.0,)"
            R"("mode":"push_to_talk","activationThreshold":0.002})");
}

TEST_F(VoiceManagerTest, SetSettingsAlsoReachesARunningSession) {
  const auto shared = put_session();
  VoiceSettings settings{std::nullopt, "Speakers", 0.5f, 9.0f, "open_mic", 0.1f};
  EXPECT_EQ(run(voice_set_settings(shared_manager, settings)).value(), "null");
  auto stored = shared->settings.read();
  EXPECT_EQ(*stored, normalise_settings(settings));
  // Pins a number, so the check does not rest on normalise_settings alone. Output goes up to 4.0,
  // where input stops at 2.0.
  EXPECT_EQ(stored->output_volume, 4.0f);
}

// The microphone may hand over in large blocks only while push-to-talk waits
// for the key; the press and every other mode bring it back at once.
TEST_F(VoiceManagerTest, TheMicrophoneIsRelaxedOnlyWhilePushToTalkWaitsForTheKey) {
  const auto shared = put_session();
  std::vector<CapturePace> paces;
  // No binding is set, so no observer thread runs and `paces` needs no lock.
  shared->set_capture_pacer([&paces](CapturePace pace) { paces.push_back(pace); });
  const auto mode = [&](const char* name) {
    VoiceSettings settings;
    settings.mode = name;
    EXPECT_EQ(run(voice_set_settings(shared_manager, settings)).value(), "null");
  };
  voice_set_ptt(manager, true);
  voice_set_ptt(manager, true);
  voice_set_ptt(manager, false);
  mode("open_mic");
  voice_set_ptt(manager, true);
  voice_set_ptt(manager, false);
  mode("voice_activation");
  mode("push_to_talk");
  // A poisoned copy of the settings counts as push-to-talk, the default.
  voice_set_ptt(manager, true);
  test::poison([&] { return shared->settings.write(); });
  voice_set_ptt(manager, false);
  // In order: relaxed on setting the pacer, prompt on the press, relaxed on the release, prompt
  // for open_mic, relaxed on the return to push_to_talk, then prompt and relaxed for the last
  // press and release. The repeated press, the key changes in open_mic and the step to
  // voice_activation add nothing, as the pace stays the same.
  EXPECT_EQ(paces, (std::vector<CapturePace>{CapturePace::relaxed, CapturePace::prompt, CapturePace::relaxed,
                                             CapturePace::prompt, CapturePace::relaxed, CapturePace::prompt,
                                             CapturePace::relaxed}));
  // Once the streams are gone nothing is told any more.
  shared->set_capture_pacer(nullptr);
  // A press in push-to-talk would add an eighth entry if the pacer were still set. Clearing it
  // also matters because it refers to the local `paces`, which ends before the session does.
  voice_set_ptt(manager, true);
  EXPECT_EQ(paces.size(), 7u);
}

TEST_F(VoiceManagerTest, SetSettingsStoresAtOnceAndWaitsForTheSlot) {
  asio::io_context io;
  std::optional<CommandAnswer> answer;
  auto held = manager.try_lock_session();
  ASSERT_TRUE(held.has_value());
  VoiceSettings settings;
  settings.mode = "voice_activation";
  asio::co_spawn(io, voice_set_settings(shared_manager, settings),
                 [&](std::exception_ptr, CommandAnswer result) { answer = std::move(result); });
  // Long enough for the task to store the settings and reach its wait for the slot, which this
  // test holds.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(manager.settings().mode, "voice_activation");
  held.reset();
  // An io_context that has run out of work stays stopped, and run_for would then return at once
  // without this.
  io.restart();
  io.run_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value(), "null");
}

TEST_F(VoiceManagerTest, StatusWithoutASessionIsOffWhateverTheFlag) {
  EXPECT_EQ(voice_set_ptt(manager, true).value(), "null");
  EXPECT_TRUE(manager.ptt_active()->load());
  // The flag is up, yet pttActive is false: without a session the answer is fixed and does not
  // look at the flag.
  EXPECT_EQ(run(voice_status(shared_manager)).value(),
            R"({"state":"disconnected","detail":"Voice is off","inputLevel":0.0,)"
            R"("outputLevel":0.0,"udpActive":false,"pttActive":false})");
  EXPECT_EQ(voice_set_ptt(manager, false).value(), "null");
  EXPECT_FALSE(manager.ptt_active()->load());
}

TEST_F(VoiceManagerTest, StatusOfARunningSession) {
  put_session();
  voice_set_ptt(manager, true);
  EXPECT_EQ(run(voice_status(shared_manager)).value(),
            R"({"state":"connected","detail":"Tarnwick proximity voice is active",)"
            R"("inputLevel":0.5,"outputLevel":0.25,"udpActive":true,"pttActive":true})");
}

TEST_F(VoiceManagerTest, PttBindingDrivesTheFlag) {
  EXPECT_EQ(voice_set_ptt_binding(manager, "control+KeyV").value(), "null");
  // The local name hides the fixture's method, hence `this->`.
  auto& keyboard = this->keyboard(1);
  // 17 stands for control and 86 for KeyV. Both must be down to raise the flag, and releasing
  // either one is enough to clear it.
  keyboard.press(17);
  keyboard.press(86);
  EXPECT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));
  keyboard.release(17);
  EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); }));

  // While a binding is set, voice_set_ptt lasts only until the next poll.
  voice_set_ptt(manager, true);
  EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); }));
}

TEST_F(VoiceManagerTest, ANewBindingStopsTheOldObserver) {
  ASSERT_EQ(voice_set_ptt_binding(manager, "shift").value(), "null");
  auto& first = keyboard(1);
  // Stays down for the rest of the test, so an old observer that survived the new binding would
  // keep raising the flag.
  first.press(16);
  ASSERT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));

  ASSERT_EQ(voice_set_ptt_binding(manager, "F5").value(), "null");
  auto& second = keyboard(2);
  const int polls = first.polls.load();
  // The old observer may poll once more; its last act clears the flag.
  EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_LE(first.polls.load(), polls + 1);
  EXPECT_FALSE(manager.ptt_active()->load());  // shift alone no longer counts

  // 116 stands for F5. It is pressed on the second keyboard, which shows that the new observer
  // reads through its own reader.
  second.press(116);
  EXPECT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));
}

TEST_F(VoiceManagerTest, ClearingOrFailingBindingsLeaveNoObserver) {
  struct Case {
    std::optional<std::string> shortcut;
    std::string answer;  // "null" or the error text
  };
  // A missing, empty or blank shortcut clears the binding and is no error. In the other two the
  // part after the plus is not a known key, and the error text repeats that part, even when it is
  // empty.
  const Case cases[] = {
      {std::nullopt, "null"},
      {"", "null"},
      {"  \t ", "null"},
      {"control+", "Unsupported push-to-talk key: "},
      {"control+Hyper", "Unsupported push-to-talk key: Hyper"},
  };
  std::size_t bound = 0;
  for (const auto& c : cases) {
    // Each round starts from a working observer with its key held down, so the flag can fall only
    // because that observer ends.
    ASSERT_EQ(voice_set_ptt_binding(manager, "space").value(), "null");
    auto& keyboard = this->keyboard(++bound);
    keyboard.press(32);
    ASSERT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));

    // A refused shortcut must stop the running observer just as a clearing one does; the old
    // binding is not kept.
    const auto answer = voice_set_ptt_binding(manager, c.shortcut);
    EXPECT_EQ(answer.ok() ? answer.value() : answer.error(), c.answer);
    const int polls = keyboard.polls.load();
    EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_LE(keyboard.polls.load(), polls + 1);
    EXPECT_FALSE(manager.ptt_active()->load());
  }
  // The five "space" bindings opened one keyboard each, so anything above five would come from a
  // case.
  EXPECT_EQ(keyboards_opened(), std::size(cases));  // failures opened no keyboard
}

// The keyboard reader opens an X connection: never on the caller's thread
// (the GTK thread, for the command), always on the observer's own.
TEST_F(VoiceManagerTest, BindingChangesOpenNoKeyboardReaderOnTheCallersThread) {
  std::size_t bound = 0;
  for (const char* binding : {"ctrl", "shift+F2", "KeyV"}) {
    ASSERT_EQ(voice_set_ptt_binding(manager, binding).value(), "null");
    // Waiting here makes sure that each observer has opened its reader before the next binding
    // replaces it; otherwise fewer than three openings might be recorded.
    keyboard(++bound);
  }
  // From here on keyboard() must not be called, as it takes the same mutex.
  std::lock_guard lock(opened_mutex);
  ASSERT_EQ(opening_threads.size(), 3u);
  // Compares with the test's thread alone, because the id of an ended observer thread may be given
  // to a later one.
  for (const auto& thread : opening_threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// A keyboard that cannot be read yet leaves the keys up, and the observer
// tries again until it can.
TEST_F(VoiceManagerTest, AnUnreadableKeyboardIsRetriedByTheObserver) {
  keyboard_available = false;
  // The answer is "null" even with no keyboard: opening happens later on the observer's thread, so
  // a failure cannot reach the caller.
  EXPECT_EQ(voice_set_ptt_binding(manager, "ctrl").value(), "null");
  ASSERT_TRUE(eventually([&] { return openings() >= 1; }));
  voice_set_ptt(manager, true);
  EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); })) << "no reader: the keys count as up";
  keyboard_available = true;
  auto& keyboard = this->keyboard(1);
  // At least one failed attempt and the one that succeeded. The failed ones added no keyboard,
  // which is why the first to open is number 1.
  EXPECT_GE(openings(), 2u);
  keyboard.press(17);
  EXPECT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));
}

TEST_F(VoiceManagerTest, ShutdownStopsTheObserverAndATakeableSession) {
  ASSERT_EQ(voice_set_ptt_binding(manager, "alt").value(), "null");
  keyboard(1).press(18);
  ASSERT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));
  const auto shared = put_session();

  manager.shutdown();
  // Kept by the test, so the flag that tells the session's threads to end can still be read after
  // the session has left the slot.
  EXPECT_TRUE(shared->stopped.load());
  EXPECT_FALSE(manager.try_lock_session()->session().has_value());
  // The alt key is still down, so a flag that falls and stays down shows that the observer has
  // ended.
  EXPECT_TRUE(eventually([&] { return !manager.ptt_active()->load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(manager.ptt_active()->load());
}

TEST_F(VoiceManagerTest, ShutdownLeavesASessionWhoseSlotIsHeld) {
  const auto shared = put_session();
  voice_set_ptt(manager, true);
  {
    auto held = manager.try_lock_session();
    ASSERT_TRUE(held.has_value());
    // This thread holds the slot itself, so a shutdown() that waited for it would never return.
    manager.shutdown();
    // No binding was set, so there is no observer to clear the flag: shutdown() does it itself.
    EXPECT_FALSE(manager.ptt_active()->load());
    EXPECT_FALSE(shared->stopped.load());
    EXPECT_TRUE(held->session().has_value());
  }
}

TEST_F(VoiceManagerTest, APoisonedStatusLockShowsTheStateAsUnavailable) {
  const auto shared = put_session();
  voice_set_ptt(manager, true);
  poison([&] { return shared->status.lock(); });
  // Only what lies behind the status lock is lost: udpActive falls back to false although
  // put_session made it true, while the levels and the push-to-talk flag still come through.
  EXPECT_EQ(run(voice_status(shared_manager)).value(),
            R"({"state":"error","detail":"Voice state unavailable","inputLevel":0.5,)"
            R"("outputLevel":0.25,"udpActive":false,"pttActive":true})");
  // Status changes are dropped while it is poisoned.
  shared->set_status("connected", "again");
  EXPECT_NE(run(voice_status(shared_manager)).value().find("Voice state unavailable"), std::string::npos);
}

TEST_F(VoiceManagerTest, PoisonedSettingsLocks) {
  VoiceSettings open_mic;
  open_mic.mode = "open_mic";

  // The session's copy poisoned: the manager's copy is stored first.
  const auto shared = put_session();
  // This case has to come first, since the manager's own lock stays poisoned once the second half
  // has begun.
  poison([&] { return shared->settings.write(); });
  const auto session_poisoned = run(voice_set_settings(shared_manager, open_mic));
  ASSERT_FALSE(session_poisoned.ok());
  EXPECT_EQ(session_poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(manager.settings().mode, "open_mic");

  // The manager's copy poisoned: nothing stored anywhere, defaults read.
  poison([&] { return VoiceManagerLocks::settings(manager).write(); });
  // open_mic was stored just above, yet the read gives the defaults and not the last good value.
  EXPECT_EQ(voice_settings(manager).value(), default_settings_json);
  VoiceSettings quiet;
  quiet.input_volume = 0.25f;
  const auto manager_poisoned = run(voice_set_settings(shared_manager, quiet));
  ASSERT_FALSE(manager_poisoned.ok());
  EXPECT_EQ(manager_poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(manager.settings(), VoiceSettings{});
}

TEST_F(VoiceManagerTest, APoisonedObserverSlot) {
  ASSERT_EQ(voice_set_ptt_binding(manager, "space").value(), "null");
  auto& first = keyboard(1);
  first.press(32);
  ASSERT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));
  poison([&] { return VoiceManagerLocks::ptt_observer(manager).lock(); });

  // Stopping leaves the observer in the slot running: it goes on polling and
  // sets the flag again after it was cleared.
  manager.stop_ptt_observer();
  const int polls = first.polls.load();
  // More than two further polls, because a stopped observer may still add one, as the tests above
  // allow.
  EXPECT_TRUE(eventually([&] { return first.polls.load() > polls + 2; }));
  EXPECT_TRUE(eventually([&] { return manager.ptt_active()->load(); }));

  // A new binding cannot keep its observer: it answers the text and stops it,
  // before or just after the observer opened its keyboard reader.
  const auto answer = voice_set_ptt_binding(manager, "shift");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // The pause above lets a late opening show up, so the count is settled: the first keyboard and
  // at most one from the refused binding.
  ASSERT_LE(keyboards_opened(), 2u);
  if (keyboards_opened() == 2) {
    auto& second = keyboard(2);
    // Two readings 40 ms apart: at most one more poll means that the refused observer has stopped.
    const int second_polls = second.polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_LE(second.polls.load(), second_polls + 1);
  }
}

// The manager's end waits for every thread that it and its session started:
// the push-to-talk observer, a device listing that outlasted its answer, and
// the session's audio engine and proximity thread. Each of them uses what
// the test owns until its last moment.
TEST(VoiceManagerEnd, WaitsForTheThreadsOfItsCommandsAndOfItsSession) {
  using namespace std::chrono_literals;
  FakeAudioScript devices;
  devices.devices = {FakeDevice::microphone("TestMic"), FakeDevice::speaker("Speakers")};
  devices.default_capture = 0;
  devices.default_render = 1;
  // Copied before the delay is set, so the audio engine's own backend, made from `devices`, stays
  // fast.
  FakeAudioScript slow_listing = devices;
  slow_listing.list_delay = 1200ms;  // two listings: 2.4 s
  auto listing = std::make_shared<FakeAudioBackend>(slow_listing);
  auto engine_audio = std::make_shared<FakeAudioBackend>(devices);
  auto keyboard = std::make_shared<test::FakeKeyboard>();
  std::atomic<bool> opener_entered = false;
  std::atomic<bool> opener_returned = false;
  std::atomic<bool> falloff_returned = false;
  asio::io_context io;
  auto manager = std::make_shared<VoiceManager>(VoiceManagerOptions{
      .open_key_state = [&opener_entered, &opener_returned,
                         keyboard]() -> Result<std::unique_ptr<platform::KeyStateSource>> {
        opener_entered = true;
        // Holds the observer inside the opener while the manager is destroyed, so opener_returned
        // is true at the end only if the destruction waited.
        std::this_thread::sleep_for(300ms);
        opener_returned = true;
        return std::unique_ptr<platform::KeyStateSource>(std::make_unique<test::FakeKeyState>(keyboard));
      },
      .audio_backend = listing});

  std::optional<CommandAnswer> listed;
  asio::co_spawn(io, voice_devices(manager), [&](std::exception_ptr, CommandAnswer answer) { listed = answer; });
  while (!listed) io.run_one();
  ASSERT_EQ(listed->ok() ? listed->value() : listed->error(), "Audio devices did not answer in time");

  auto shared = VoiceShared::create(VoiceSettings{}, VoiceCredentials{}, "fp", manager->ptt_active(),
                                    manager->threads(), [&falloff_returned](std::string, auto self) {
                                      while (!self->stopped.load()) std::this_thread::sleep_for(5ms);
                                      // The test never sets `stopped` itself; the manager's end
                                      // has to. The extra 100 ms then separate asking this thread
                                      // to stop from waiting for it.
                                      std::this_thread::sleep_for(100ms);
                                      falloff_returned = true;
                                    });
  // The engine's threads go into the manager's own set, as the proximity thread's do, which is how
  // its end can wait for them.
  auto engine = start_audio_engine(engine_audio, shared, *manager->threads());
  ASSERT_TRUE(engine.ok()) << engine.error();
  *shared->own_alias.lock() = "VC-me";
  shared->start_falloff();
  VoiceSession session;
  session.audio = std::move(engine).value();
  session.shared = shared;
  manager->try_lock_session()->session() = std::move(session);
  ASSERT_EQ(voice_set_ptt_binding(*manager, "CapsLock").value(), "null");
  ASSERT_TRUE(test::eventually([&] { return opener_entered.load(); }));

  // This must drop the last share of the manager, or reset() would return without destroying it.
  // The checks below follow at once, with no eventually(), because the waiting has to happen in
  // here.
  manager.reset();
  EXPECT_TRUE(opener_returned) << "the observer";
  EXPECT_TRUE(falloff_returned) << "the proximity thread";
  // Closing the host is the last event of a listing, so finding it here shows that the thread ran
  // to its end.
  EXPECT_EQ(listing->events().back(), "close host") << "the listing";
  EXPECT_EQ(engine_audio->events().back(), "close host") << "the audio engine";
}

}  // namespace
}  // namespace voice
