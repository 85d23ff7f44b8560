/*
 * Registers key combinations with the X server and reports their presses and releases from one
 * dedicated thread. The public calls only queue a task; the watcher thread runs it, changes the
 * grab list and calls the reply itself. Between tasks the same thread reads X events, matches them
 * against that list and calls the handler. The display connection and the grab list belong to that
 * thread and need no lock, while the mutex guards just the task queue and the stop flag.
 */
#include "shell/plugins/global_shortcut/global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/edge_failure.h"
#include "platform/wakeup.h"

namespace shell {
namespace {

// The modifiers a shortcut may name; the lock modifiers are ignored.
constexpr unsigned relevant_modifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

ShortcutResult done() { return {true, false, {}}; }
ShortcutResult failed(std::string error) { return {false, false, std::move(error)}; }

}  // namespace

std::string_view shortcut_state_name(ShortcutState state) {
    return state == ShortcutState::pressed ? "Pressed" : "Released";
}

// Owns the thread, the X connection and the grabs. post() may be called from other threads; the
// three shortcut operations must run as tasks on the watcher thread, because they touch its state
// without locking.
class GlobalShortcuts::Watcher {
public:
    Watcher(Handler handler, std::string display_name)
        : handler_(std::move(handler)), display_name_(std::move(display_name)) {
        // Started in the constructor's body, when the members declared after thread_ already have
        // their initial values; run() uses them at once.
        thread_ = std::thread([this] { run(); });
    }

    // Tasks queued before the stop flag still run and reply, since run() leaves its loop only when
    // the queue is empty. The join also keeps the raw Watcher pointers inside those tasks valid.
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.signal();
        thread_.join();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.signal();
    }

    // Runs on the watcher thread.
    ShortcutResult register_shortcut(const std::string& text) {
        if (!display_) return failed(open_error_);
        const auto parsed = parse_shortcut(text);
        if (!parsed.key) return failed(parsed.error);
        if (find(*parsed.key)) return failed("Shortcut " + text + " is already registered");
        // Grabs work on keycodes, not keysyms, so the key is looked up in the current keyboard
        // mapping; 0 means that no key produces it.
        const KeyCode code = XKeysymToKeycode(display_, parsed.key->keysym);
        if (code == 0) return failed("Shortcut " + text + " names a key this keyboard does not have");

        auto* connection = XGetXCBConnection(display_);
        std::vector<std::pair<unsigned, xcb_void_cookie_t>> cookies;
        // The server matches a grab's modifiers exactly, so Alt+M alone would not fire with Caps
        // Lock on. One grab is made per lock state: with Num Lock on Mod2, Alt (8) becomes 8, 10,
        // 24 and 26.
        for (const auto variant : lock_variants()) {
            const auto modifiers = static_cast<std::uint16_t>(parsed.key->modifiers | variant);
            cookies.emplace_back(modifiers,
                                 xcb_grab_key_checked(connection, 0, root_, modifiers, code,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool held_elsewhere = false;
        std::vector<unsigned> granted;
        // All requests are sent before the first check, so the checks do not cost a full round
        // trip for each variant. A checked request also returns its error here instead of passing
        // it to Xlib's error handler, which by default ends the program.
        for (const auto& [modifiers, cookie] : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                held_elsewhere = true;
                std::free(error);
            } else {
                granted.push_back(modifiers);
            }
        }
        if (held_elsewhere) {
            // A shortcut is held in all its lock variants or in none: one refusal gives back those
            // that were granted.
            for (const auto modifiers : granted) {
                xcb_ungrab_key(connection, code, root_, static_cast<std::uint16_t>(modifiers));
            }
            xcb_flush(connection);
            return failed("Failed to register shortcut " + text + ": another application holds it");
        }
        grabs_.push_back({text, *parsed.key, code, false});
        return done();
    }

    ShortcutResult unregister_shortcut(const std::string& text) {
        if (!display_) return failed(open_error_);
        const auto parsed = parse_shortcut(text);
        if (!parsed.key) return failed(parsed.error);
        auto* grab = find(*parsed.key);
        if (!grab) return failed("Shortcut " + text + " is not registered");
        ungrab(*grab);
        // find() returned a pointer into the vector, so its distance from data() is the index to
        // erase. The pointer must not be used after this.
        grabs_.erase(grabs_.begin() + (grab - grabs_.data()));
        return done();
    }

    ShortcutResult is_registered(const std::string& text) {
        if (!display_) return failed(open_error_);
        const auto parsed = parse_shortcut(text);
        if (!parsed.key) return failed(parsed.error);
        return {true, find(*parsed.key) != nullptr, {}};
    }

private:
    // One registered shortcut. The text is kept as first given, because the handler receives it;
    // `down` is true between the reported press and its release.
    struct Grab {
        std::string text;
        ShortcutKey key;
        KeyCode code;
        bool down;
    };

    void run() {
        pthread_setname_np(pthread_self(), "global-shortcut");
        display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
        if (display_) {
            root_ = DefaultRootWindow(display_);
            numlock_mask_ = find_numlock_mask();
            Bool supported = False;
            // With detectable autorepeat the server sends repeated presses without releases in
            // between, and `down` filters those. If it is not supported, is_repeat() has to
            // recognise the pairs.
            XkbSetDetectableAutoRepeat(display_, True, &supported);
            detectable_repeat_ = supported == True;
        } else {
            open_error_ = "Global shortcuts are unavailable: cannot open the X display";
        }
        while (true) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                tasks.swap(tasks_);
                // Stopping counts only once the queue is empty, and both are read under one lock,
                // so a task posted before the stop is not dropped.
                if (tasks.empty() && stopping_) break;
            }
            for (auto& task : tasks) platform::run_guarded("global-shortcut", task);
            // Without a display the loop goes on serving tasks, so that each call still gets its
            // error reply.
            if (!display_) {
                wake_.wait();
                continue;
            }
            // Events are drained after the tasks and before sleeping. Waiting for a reply in a
            // task can already have read events from the socket into the queue, and the descriptor
            // would not wake the thread for those.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                platform::run_guarded("global-shortcut event", [&] { handle(event); });
            }
            wake_.wait(ConnectionNumber(display_));
        }
        if (display_) {
            for (auto& grab : grabs_) ungrab(grab);
            XCloseDisplay(display_);
        }
    }

    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> variants = {0, LockMask};
        if (numlock_mask_ != 0) {
            variants.push_back(numlock_mask_);
            variants.push_back(numlock_mask_ | LockMask);
        }
        return variants;
    }

    unsigned find_numlock_mask() {
        unsigned mask = 0;
        const KeyCode numlock = XKeysymToKeycode(display_, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return 0;
        // The map is eight rows of max_keypermod keycodes, one row per modifier bit. Num Lock
        // found in row 4 gives 1 << 4, which is Mod2Mask; 0 means that it is bound to no modifier.
        // Empty slots hold 0, so a missing Num Lock key must not be searched for.
        for (int modifier = 0; modifier < 8 && numlock != 0; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[modifier * map->max_keypermod + i] == numlock) mask = 1u << modifier;
            }
        }
        XFreeModifiermap(map);
        return mask;
    }

    // The pointer stays valid until grabs_ next changes.
    Grab* find(const ShortcutKey& key) {
        const auto found = std::find_if(grabs_.begin(), grabs_.end(),
                                        [&](const Grab& grab) { return grab.key == key; });
        return found == grabs_.end() ? nullptr : &*found;
    }

    void ungrab(const Grab& grab) {
        for (const auto variant : lock_variants()) XUngrabKey(display_, grab.code, grab.key.modifiers | variant, root_);
        XFlush(display_);
    }

    void handle(const XEvent& event) {
        if (event.type == KeyPress) {
            // Caps Lock, Num Lock and the mouse button bits are masked out, so that the state
            // compares equal to the parsed modifiers.
            const auto modifiers = event.xkey.state & relevant_modifiers;
            for (auto& grab : grabs_) {
                if (grab.code != event.xkey.keycode || grab.key.modifiers != modifiers) continue;
                if (grab.down) return;  // autorepeat of a held key
                grab.down = true;
                // Calling out while iterating is sound because a handler that registers or
                // unregisters only queues a task, which leaves grabs_ alone until this loop is
                // over.
                handler_(grab.text, ShortcutState::pressed);
                return;
            }
        } else if (event.type == KeyRelease) {
            if (!detectable_repeat_ && is_repeat(event)) return;
            // Matched by key alone: the modifiers may be let go first.
            for (auto& grab : grabs_) {
                if (grab.code != event.xkey.keycode || !grab.down) continue;
                grab.down = false;
                handler_(grab.text, ShortcutState::released);
            }
        }
    }

    // Without detectable autorepeat a held key sends release+press pairs
    // with one time stamp; swallow such a pair.
    bool is_repeat(const XEvent& release) {
        // Looks only at what has already arrived and does not block, as XPeekEvent would on an
        // empty queue.
        if (XEventsQueued(display_, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(display_, &next);
        if (next.type != KeyPress || next.xkey.keycode != release.xkey.keycode ||
            next.xkey.time != release.xkey.time) {
            return false;
        }
        // Takes the matching press off the queue; the release is dropped by the caller, so the key
        // stays down without a report.
        XNextEvent(display_, &next);
        return true;
    }

    Handler handler_;
    const std::string display_name_;
    const platform::Wakeup wake_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;

    // Watcher-thread state.
    Display* display_ = nullptr;
    Window root_ = 0;
    unsigned numlock_mask_ = 0;
    bool detectable_repeat_ = false;
    std::string open_error_;
    std::vector<Grab> grabs_;
};

GlobalShortcuts::GlobalShortcuts(Handler handler, std::string display_name)
    : watcher_(std::make_unique<Watcher>(std::move(handler), std::move(display_name))) {}

// Defined here, where Watcher is complete, as unique_ptr needs that to delete it.
GlobalShortcuts::~GlobalShortcuts() = default;

void GlobalShortcuts::register_shortcut(std::string shortcut, Reply reply) {
    watcher_->post([w = watcher_.get(), shortcut = std::move(shortcut), reply = std::move(reply)] {
        reply(w->register_shortcut(shortcut));
    });
}

void GlobalShortcuts::unregister_shortcut(std::string shortcut, Reply reply) {
    watcher_->post([w = watcher_.get(), shortcut = std::move(shortcut), reply = std::move(reply)] {
        reply(w->unregister_shortcut(shortcut));
    });
}

void GlobalShortcuts::is_registered(std::string shortcut, Reply reply) {
    watcher_->post([w = watcher_.get(), shortcut = std::move(shortcut), reply = std::move(reply)] {
        reply(w->is_registered(shortcut));
    });
}

}  // namespace shell
