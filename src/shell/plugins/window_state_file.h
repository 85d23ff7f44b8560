#pragma once
// The window-geometry file ".window-state.json": one JSON object keyed by
// window label, each entry with the ten keys width, height, x, y, prev_x,
// prev_y, maximized, visible, decorated and fullscreen. Reading and writing
// its text; no GTK, so it can be tested and fuzzed alone.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int prev_x = 0;
  int prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

// What a file held. Entries are kept as they stood, also those of windows
// this program does not have, so writing the file back loses none of them.
struct WindowStateFile {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  std::map<std::string, WindowGeometry> windows;  // the entries that read as geometry
  std::set<std::string> unreadable;               // labels whose entry does not
  // Why the file as a whole could not be used (then it holds no entry).
  std::optional<std::string> damage;
};

WindowStateFile read_window_state(std::string_view text);

nlohmann::ordered_json geometry_to_json(const WindowGeometry& geometry);

// The file's new text: the entries read before, each window of `current`
// written over its own.
std::string window_state_text(const WindowStateFile& before, const std::map<std::string, WindowGeometry>& current);

// Whether writing `current` over `before` would drop something of the file
// that could not be read: then the old file is kept aside first.
bool writing_loses_damaged_state(const WindowStateFile& before,
                                 const std::map<std::string, WindowGeometry>& current);

// The window that restore_state {label} names; nothing when the label is not a text.
std::optional<std::string> restore_state_label(const nlohmann::ordered_json& args);

}  // namespace shell
