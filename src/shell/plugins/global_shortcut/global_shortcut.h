// System-wide key combinations on X11: passive key grabs on the root window
// of our own X connection, watched by our own thread. Each physical press of
// a registered combination gives one "Pressed" and one "Released", however
// long the key is held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugins/global_shortcut/shortcut_parse.h"

namespace shell {

enum class ShortcutState { pressed, released };

// "Pressed" or "Released", as the page receives it.
std::string_view shortcut_state_name(ShortcutState state);

struct ShortcutResult {
    bool ok = false;
    bool registered = false;  // is_registered's answer
    std::string error;
};

class GlobalShortcuts {
public:
    // Called on the shortcut thread with the text the shortcut was registered under.
    using Handler = std::function<void(const std::string& shortcut, ShortcutState state)>;
    using Reply = std::function<void(ShortcutResult)>;

    // Opens its own connection to `display_name` (the default display when
    // empty) on its own thread. If the display cannot be opened, every call
    // answers "Global shortcuts are unavailable: cannot open the X display".
    explicit GlobalShortcuts(Handler handler, std::string display_name = {});
    // Releases every grab and closes the connection.
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // All callable from any thread, answered in call order; each reply runs
    // once, on the shortcut thread.
    // Fails when the text does not parse, the combination is already
    // registered here, or another X client holds the grab.
    void register_shortcut(std::string shortcut, Reply reply);
    // Fails when the text does not parse or the combination is not registered.
    void unregister_shortcut(std::string shortcut, Reply reply);
    void is_registered(std::string shortcut, Reply reply);

private:
    class Watcher;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace shell
