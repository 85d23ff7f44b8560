/*
 * Pins down how a shortcut text becomes an X11 modifier mask and keysym, which error text comes
 * back when it does not, and the words used for the two shortcut states. The parsing tests run
 * tables of cases through parse_shortcut(), whose result holds either a key or an error.
 */
#include "shell/plugins/global_shortcut/global_shortcut.h"

#include <gtest/gtest.h>
// X headers after gtest: X.h defines None.
#include <X11/X.h>
#include <X11/keysym.h>

#include <vector>

namespace shell {
namespace {

TEST(ParseShortcut, ReadsModifiersAndOneKey) {
    // Covers letter case, spaces around parts, code names such as KeyM and Digit7, and three
    // spellings that give ControlMask. F24 shows that a modifier is not required.
    const std::vector<std::pair<const char*, ShortcutKey>> cases = {
        {"Alt+M", {Mod1Mask, XK_m}},
        {" alt + m ", {Mod1Mask, XK_m}},
        {"Alt+KeyM", {Mod1Mask, XK_m}},
        {"CommandOrControl+Shift+F5", {ControlMask | ShiftMask, XK_F5}},
        {"Ctrl+Digit7", {ControlMask, XK_7}},
        {"Super+Space", {Mod4Mask, XK_space}},
        {"Shift+ArrowLeft", {ShiftMask, XK_Left}},
        {"F24", {0, XK_F24}},
        {"control+alt+Delete", {ControlMask | Mod1Mask, XK_Delete}},
    };
    for (const auto& [text, key] : cases) {
        const auto parsed = parse_shortcut(text);
        // Stops here on failure, since the next line dereferences the key.
        ASSERT_TRUE(parsed.key.has_value()) << text << ": " << parsed.error;
        EXPECT_EQ(*parsed.key, key) << text;
    }
}

TEST(ParseShortcut, RefusesTextsThatNameNoSingleKey) {
    // Errors quote the whole shortcut as typed, but an unsupported key in lower case. F0 and F25
    // lie just outside the accepted function keys.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "Shortcut is empty"},
        {"  ", "Shortcut is empty"},
        {"Alt", "Shortcut Alt has no key"},
        {"Alt+", "Shortcut Alt+ has an empty part"},
        {"Alt++M", "Shortcut Alt++M has an empty part"},
        {"Alt+M+N", "Shortcut Alt+M+N names more than one key"},
        {"Alt+Nope", "Unsupported shortcut key: nope"},
        {"Alt+F25", "Unsupported shortcut key: f25"},
        {"Alt+F0", "Unsupported shortcut key: f0"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_shortcut(text);
        EXPECT_FALSE(parsed.key.has_value()) << text;
        EXPECT_EQ(parsed.error, error) << text;
    }
}

TEST(ParseShortcut, StateNamesAreThePagesWords) {
    EXPECT_EQ(shortcut_state_name(ShortcutState::pressed), "Pressed");
    EXPECT_EQ(shortcut_state_name(ShortcutState::released), "Released");
}

}  // namespace
}  // namespace shell
