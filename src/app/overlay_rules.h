#pragma once

#include <string>
#include <string_view>

#include "platform/x11_desktop.h"


namespace app {

// The text without its White_Space characters (U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000); every other character stays, in order.
std::string strip_whitespace(std::string_view text);

// Whether a window title names the game: without white space it is exactly
// the seven ASCII letters "theisle", in any mix of upper and lower case.
bool is_game_title(std::string_view title);

// Whether this window is the game's, judged by its title; false when the
// title cannot be read or is empty.
bool window_is_game(platform::X11Desktop& desktop, platform::WindowId window);

// Whether the foreground window is the game's, judged by its title. Every
// failure (no foreground window, unreadable or empty title) answers false.
bool game_is_foreground(platform::X11Desktop& desktop);

}  // namespace app
