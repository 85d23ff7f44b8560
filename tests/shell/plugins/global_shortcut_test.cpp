// Global shortcuts against a real X server (run under tests/support/with-x11);
// key events come from XTest, as a keyboard would send them.
#include "shell/plugins/global_shortcut/global_shortcut.h"

#include <gtest/gtest.h>
// X headers after gtest: X.h defines None.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// Stands in the namespace of ShortcutState, outside the unnamed one, because GoogleTest finds it
// by argument-dependent lookup. Failed comparisons of events then print state names.
void PrintTo(ShortcutState state, std::ostream* out) { *out << shortcut_state_name(state); }

namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::string, ShortcutState>;

// Collects shortcut events under a mutex, so the handler may run on another thread than the test.
// The handler keeps a pointer to this object, which must therefore outlive the GlobalShortcuts it
// is given to.
class EventLog {
public:
    GlobalShortcuts::Handler handler() {
        return [this](const std::string& shortcut, ShortcutState state) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(shortcut, state);
            changed_.notify_all();
        };
    }
    // Waits until `count` events arrived (or 3 s), then a little longer so
    // that any extra event would show.
    std::vector<Event> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The count is a minimum, and a timeout is not reported here: the caller sees it as a list
        // that is too short. A test that expects no event asks for 1 and sits out the full 3 s.
        changed_.wait_for(lock, 3s, [&] { return events_.size() >= count; });
        // The lock is released for the extra wait, or the handler could not add the surplus events
        // this pause is meant to catch.
        lock.unlock();
        std::this_thread::sleep_for(300ms);
        lock.lock();
        auto out = events_;
        // Emptying the log lets the next call on the same fixture start from nothing.
        events_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Turns a call that answers through a callback into one that returns its result. The promise is
// shared because std::function needs a copyable callback, and because an answer after the 10 s
// timeout must still find a promise to fill.
ShortcutResult wait(const std::function<void(GlobalShortcuts::Reply)>& start) {
    auto promise = std::make_shared<std::promise<ShortcutResult>>();
    auto future = promise->get_future();
    start([promise](ShortcutResult result) { promise->set_value(std::move(result)); });
    if (future.wait_for(10s) != std::future_status::ready) return {false, false, "test: no answer"};
    return future.get();
}

ShortcutResult register_on(GlobalShortcuts& shortcuts, const std::string& text) {
    return wait([&](auto reply) { shortcuts.register_shortcut(text, reply); });
}
ShortcutResult unregister_on(GlobalShortcuts& shortcuts, const std::string& text) {
    return wait([&](auto reply) { shortcuts.unregister_shortcut(text, reply); });
}
ShortcutResult registered_on(GlobalShortcuts& shortcuts, const std::string& text) {
    return wait([&](auto reply) { shortcuts.is_registered(text, reply); });
}

// A keyboard made of XTest requests on a connection of its own.
class FakeKeyboard {
public:
    FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
    ~FakeKeyboard() {
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ != nullptr; }
    void down(KeySym key) { send(key, True); }
    void up(KeySym key) { send(key, False); }
    void tap(KeySym key) {
        down(key);
        up(key);
    }
    // Extra presses come without releases between them. With extra_presses = 5 the server gets six
    // presses of M and one release.
    void press_alt_m(std::chrono::milliseconds hold = 0ms, int extra_presses = 0) {
        down(XK_Alt_L);
        down(XK_m);
        for (int i = 0; i < extra_presses; ++i) down(XK_m);  // what a held key repeats
        std::this_thread::sleep_for(hold);
        up(XK_m);
        up(XK_Alt_L);
    }
    // Asks the server for the locked modifiers, which stay set after the key is up, and not for
    // those merely held down.
    bool locked(unsigned mask) {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & mask) != 0;
    }

private:
    void send(KeySym key, Bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), press, CurrentTime);
        // XSync flushes the request and waits until the server has processed it. Otherwise events
        // could linger in Xlib's buffer and the hold time would not fall between press and
        // release.
        XSync(display_, False);
    }
    Display* display_;
};

const Event pressed{"Alt+M", ShortcutState::pressed};
const Event released{"Alt+M", ShortcutState::released};

// The log is declared before the shortcuts, so it is built first and destroyed last, and the
// handler never points to a dead log. A failed assertion in SetUp keeps the test body from
// running.
class GlobalShortcutX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyboard_.ready()) << "no X display";
        ASSERT_TRUE(register_on(shortcuts_, "Alt+M").ok);
    }
    EventLog log_;
    GlobalShortcuts shortcuts_{log_.handler()};
    FakeKeyboard keyboard_;
};

TEST_F(GlobalShortcutX11Test, OnePressGivesOnePressedThenOneReleased) {
    keyboard_.press_alt_m();
    EXPECT_EQ(log_.wait_for(2), (std::vector<Event>{pressed, released}));

    // Letting go of Alt before M still ends the press.
    keyboard_.down(XK_Alt_L);
    keyboard_.down(XK_m);
    keyboard_.up(XK_Alt_L);
    keyboard_.up(XK_m);
    EXPECT_EQ(log_.wait_for(2), (std::vector<Event>{pressed, released}));

    // M alone or with other modifiers is not the shortcut.
    keyboard_.tap(XK_m);
    keyboard_.down(XK_Control_L);
    keyboard_.down(XK_Alt_L);
    keyboard_.tap(XK_m);
    keyboard_.up(XK_Alt_L);
    keyboard_.up(XK_Control_L);
    EXPECT_TRUE(log_.wait_for(1).empty());
}

TEST_F(GlobalShortcutX11Test, AHeldKeyThatRepeatsStillGivesOnePressAndOneRelease) {
    keyboard_.press_alt_m(1500ms, 5);
    EXPECT_EQ(log_.wait_for(2), (std::vector<Event>{pressed, released}));
}

TEST_F(GlobalShortcutX11Test, WorksWithCapsLockAndNumLockOn) {
    // Num Lock sits on Mod2 only by the usual keyboard mapping, so the assertion after the tap
    // checks that the lock really took effect.
    for (const auto& [lock_key, mask] : {std::pair{XK_Caps_Lock, LockMask}, std::pair{XK_Num_Lock, Mod2Mask}}) {
        keyboard_.tap(lock_key);
        ASSERT_TRUE(keyboard_.locked(mask));
        keyboard_.press_alt_m();
        EXPECT_EQ(log_.wait_for(2), (std::vector<Event>{pressed, released})) << lock_key;
        // A second tap turns the lock off again. It is state of the X server, not of this fixture,
        // and would otherwise carry over into the next round and later tests.
        keyboard_.tap(lock_key);
        ASSERT_FALSE(keyboard_.locked(mask));
    }
}

TEST_F(GlobalShortcutX11Test, RegistrationStateFollowsRegisterAndUnregister) {
    // Other spellings, "alt + m" and "ALT+KeyM", mean the same shortcut as "Alt+M", while the
    // error text quotes the spelling of the call.
    EXPECT_TRUE(registered_on(shortcuts_, "alt + m").registered);
    EXPECT_FALSE(registered_on(shortcuts_, "Alt+N").registered);
    const auto twice = register_on(shortcuts_, "ALT+KeyM");
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.error, "Shortcut ALT+KeyM is already registered");
    EXPECT_FALSE(unregister_on(shortcuts_, "Alt+N").ok);
    EXPECT_FALSE(register_on(shortcuts_, "Alt+Nope").ok);

    ASSERT_TRUE(unregister_on(shortcuts_, "Alt+M").ok);
    EXPECT_FALSE(registered_on(shortcuts_, "Alt+M").registered);
    // The keys are pressed again after unregistering because the answer to is_registered alone
    // would not show that events have stopped.
    keyboard_.press_alt_m();
    EXPECT_TRUE(log_.wait_for(1).empty());

    ASSERT_TRUE(register_on(shortcuts_, "Alt+M").ok);
    keyboard_.press_alt_m();
    EXPECT_EQ(log_.wait_for(2), (std::vector<Event>{pressed, released}));
}

TEST(GlobalShortcutConflict, AGrabHeldByAnotherClientIsARegistrationError) {
    EventLog first_log;
    EventLog second_log;
    // Held by pointer so that the test can destroy it midway and free the grab while the second
    // instance lives on.
    auto holder = std::make_unique<GlobalShortcuts>(first_log.handler());
    ASSERT_TRUE(register_on(*holder, "Ctrl+Shift+F5").ok);

    GlobalShortcuts late(second_log.handler());
    const auto refused = register_on(late, "Ctrl+Shift+F5");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Failed to register shortcut Ctrl+Shift+F5: another application holds it");
    // A refused registration must leave no entry behind, or the retry below would fail as already
    // registered.
    EXPECT_FALSE(registered_on(late, "Ctrl+Shift+F5").registered);

    holder.reset();  // the other client lets go
    EXPECT_TRUE(register_on(late, "Ctrl+Shift+F5").ok);
}

TEST(GlobalShortcutDisplay, AnUnreachableDisplayAnswersEveryCallWithAnError) {
    EventLog log;
    // The second argument names the display to open. Construction goes through even so, and the
    // failure comes back as the answer to each call.
    GlobalShortcuts shortcuts(log.handler(), ":987");
    const auto result = register_on(shortcuts, "Alt+M");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Global shortcuts are unavailable: cannot open the X display");
    EXPECT_FALSE(registered_on(shortcuts, "Alt+M").ok);
}

}  // namespace
}  // namespace shell
