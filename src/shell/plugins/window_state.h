#pragma once
// Window-geometry persistence: every window's size, position, maximized,
// visible, decorated and fullscreen states are saved to ".window-state.json"
// in the app data folder when the program ends, and restored when the window
// is created at the next start.

#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "shell/shell.h"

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
};

// The file's form: one object keyed by window label, each with the ten keys
// width, height, x, y, prev_x, prev_y, maximized, visible, decorated, fullscreen.
nlohmann::ordered_json geometry_to_json(const std::map<std::string, WindowGeometry>& windows);
// Entries that are not objects with all ten keys of the right types are left out.
std::map<std::string, WindowGeometry> geometry_from_json(const nlohmann::json& file);

class WindowStatePlugin : public Plugin {
 public:
  static constexpr const char* kFileName = ".window-state.json";

  std::string name() const override { return "window-state"; }
  void initialise(const AppHandle& app) override;
  void window_created(const AppHandle& app, const Window& window, WindowStartState& start) override;
  void exiting(const AppHandle& app) override;
  bool handle(const AppHandle& app, const std::string& command, Invocation& call) override;

 private:
  // Writes every window's current geometry; the error text when it cannot.
  std::optional<std::string> save() const;
  void restore(const AppHandle& app, Invocation& call) const;

  std::string path_;
  std::map<std::string, WindowGeometry> saved_;
  // Kept current from window events, so a window already destroyed at exit
  // (the dashboard, when its close ends the program) is still saved.
  std::map<std::string, WindowGeometry> current_;
};

}  // namespace shell
