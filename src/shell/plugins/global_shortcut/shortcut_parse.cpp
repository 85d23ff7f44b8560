/*
 * Translates a shortcut text into an X modifier mask and one keysym, using only tables and string
 * handling. parse_shortcut cuts the text at each plus sign, normalises every part and tries it
 * first as a modifier, then as a key. The first part that fits neither, or breaks the rule of
 * exactly one key, ends the parse with an error text.
 */
#include "shell/plugins/global_shortcut/shortcut_parse.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace shell {
namespace {

// The casts to unsigned char matter: isspace and tolower are undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<unsigned> modifier_mask(const std::string& name) {
    static const std::map<std::string, unsigned> masks = {
        {"alt", Mod1Mask}, {"option", Mod1Mask},
        {"ctrl", ControlMask}, {"control", ControlMask},
        {"commandorcontrol", ControlMask}, {"cmdorctrl", ControlMask},
        {"commandorctrl", ControlMask}, {"cmdorcontrol", ControlMask},
        {"shift", ShiftMask},
        {"super", Mod4Mask}, {"meta", Mod4Mask}, {"cmd", Mod4Mask}, {"command", Mod4Mask},
        {"win", Mod4Mask}, {"windows", Mod4Mask}};
    const auto found = masks.find(name);
    if (found == masks.end()) return std::nullopt;
    return found->second;
}

// Expects a lowercase, trimmed name. The table is tried first, then the prefixed forms: "keym"
// becomes "m", "digit5" becomes "5" and "numpad7" gives XK_KP_0 + 7. Letters map to the lowercase
// keysym, with Shift left to the modifier mask.
std::optional<KeySym> key_symbol(const std::string& name) {
    static const std::map<std::string, KeySym> named = {
        {"space", XK_space}, {"enter", XK_Return}, {"return", XK_Return}, {"tab", XK_Tab},
        {"escape", XK_Escape}, {"esc", XK_Escape}, {"backspace", XK_BackSpace},
        {"delete", XK_Delete}, {"del", XK_Delete}, {"insert", XK_Insert}, {"home", XK_Home},
        {"end", XK_End}, {"pageup", XK_Prior}, {"pagedown", XK_Next},
        {"up", XK_Up}, {"arrowup", XK_Up}, {"down", XK_Down}, {"arrowdown", XK_Down},
        {"left", XK_Left}, {"arrowleft", XK_Left}, {"right", XK_Right}, {"arrowright", XK_Right},
        {"minus", XK_minus}, {"equal", XK_equal}, {"comma", XK_comma}, {"period", XK_period},
        {"slash", XK_slash}, {"backslash", XK_backslash}, {"semicolon", XK_semicolon},
        {"quote", XK_apostrophe}, {"backquote", XK_grave}, {"bracketleft", XK_bracketleft},
        {"bracketright", XK_bracketright}, {"printscreen", XK_Print}, {"pause", XK_Pause}};
    if (const auto found = named.find(name); found != named.end()) return found->second;

    auto single = name;
    if (single.size() == 4 && single.rfind("key", 0) == 0) single = single.substr(3);
    if (single.size() == 6 && single.rfind("digit", 0) == 0) single = single.substr(5);
    if (single.size() == 7 && single.rfind("numpad", 0) == 0 && std::isdigit(static_cast<unsigned char>(single[6]))) {
        return XK_KP_0 + static_cast<KeySym>(single[6] - '0');
    }
    if (single.size() == 1) {
        const char c = single.front();
        if (c >= 'a' && c <= 'z') return XK_a + static_cast<KeySym>(c - 'a');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<KeySym>(c - '0');
    }
    // At most two digits reach stoi, so it cannot overflow. "f5" gives XK_F1 + 4; "f0" and "f25"
    // fail the range check, and a lone "f" was already taken as a letter.
    if (name.size() >= 2 && name.size() <= 3 && name.front() == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const int number = std::stoi(name.substr(1));
        if (number >= 1 && number <= 24) return XK_F1 + static_cast<KeySym>(number - 1);
    }
    return std::nullopt;
}

}  // namespace

ShortcutParse parse_shortcut(std::string_view text) {
    if (lower_trimmed(text).empty()) return {std::nullopt, "Shortcut is empty"};
    ShortcutKey key;
    bool has_key = false;
    std::size_t start = 0;
    // The comparison includes the end, so a trailing plus is noticed: in "Alt+" the second part
    // starts at 4, equal to the size, and is empty. After a normal last part, start is size + 1
    // and the loop ends.
    while (start <= text.size()) {
        const auto end = std::min(text.find('+', start), text.size());
        const auto part = lower_trimmed(text.substr(start, end - start));
        start = end + 1;
        if (part.empty()) {
            return {std::nullopt, "Shortcut " + std::string(text) + " has an empty part"};
        }
        if (const auto mask = modifier_mask(part)) {
            // Parts may come in any order, and a repeated modifier changes nothing: "M+Alt" equals
            // "Alt+M".
            key.modifiers |= *mask;
            continue;
        }
        const auto symbol = key_symbol(part);
        if (!symbol) return {std::nullopt, "Unsupported shortcut key: " + part};
        if (has_key) return {std::nullopt, "Shortcut " + std::string(text) + " names more than one key"};
        key.keysym = *symbol;
        has_key = true;
    }
    // Reached when the text names modifiers alone, such as "Ctrl+Shift".
    if (!has_key) return {std::nullopt, "Shortcut " + std::string(text) + " has no key"};
    return {key, {}};
}

}  // namespace shell
