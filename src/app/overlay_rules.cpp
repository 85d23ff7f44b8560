/*
 * Decides whether a window is the game's by reducing its title to bare letters and comparing that
 * with a fixed lower-case name.
 */
#include "app/overlay_rules.h"

#include <algorithm>

#include "platform/utf_text.h"

namespace app {
namespace {

constexpr std::string_view game_name = "theisle";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string strip_whitespace(std::string_view text) {
  std::u32string kept = platform::decode_utf8_lossy(text);
  std::erase_if(kept, platform::is_white_space);
  return platform::encode_utf8(kept);
}

bool is_game_title(std::string_view title) {
  const std::string cleaned = strip_whitespace(title);
  // Sizes are compared first because std::equal would otherwise read past the shorter name. " The
  // Isle " becomes "TheIsle", 7 bytes, and matches; "The Isle 2" leaves 8 and fails.
  return cleaned.size() == game_name.size() &&
         std::equal(cleaned.begin(), cleaned.end(), game_name.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

bool window_is_game(platform::X11Desktop& desktop, platform::WindowId window) {
  const auto title = desktop.window_title(window);
  return title && !title->empty() && is_game_title(*title);
}

bool game_is_foreground(platform::X11Desktop& desktop) {
  const auto window = desktop.foreground_window();
  return window && window_is_game(desktop, *window);
}

}  // namespace app
