// Reading a shortcut text such as "Alt+M" or "CommandOrControl+Shift+F5";
// no X connection, so it can be tested and fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A parsed shortcut text such as "Alt+M" or "CommandOrControl+Shift+F5":
// X modifier mask (ShiftMask, ControlMask, Mod1Mask, Mod4Mask) and keysym.
struct ShortcutKey {
    unsigned modifiers = 0;
    unsigned long keysym = 0;
    bool operator==(const ShortcutKey&) const = default;
};

struct ShortcutParse {
    std::optional<ShortcutKey> key;
    std::string error;  // set when key is empty
};

// Parts are split at "+", trimmed and compared without regard to case.
ShortcutParse parse_shortcut(std::string_view text);

}  // namespace shell
