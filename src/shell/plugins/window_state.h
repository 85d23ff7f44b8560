#pragma once
// Window-geometry persistence: every window's size, position, maximized,
// visible, decorated and fullscreen states are saved to ".window-state.json"
// in the app data folder when the program ends, and restored when the window
// is created at the next start.
//
// The file never stops the program: one that cannot be read counts as
// absent (and is logged), and is kept as ".window-state.json.bad" before a
// new one is written over it. Entries of windows this program does not have
// are written back as they stood.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "shell/plugins/window_state_file.h"
#include "shell/shell.h"

namespace shell {

class WindowStatePlugin : public Plugin {
 public:
  static constexpr const char* kFileName = ".window-state.json";

  // Windows in `always_shown` are shown at start whatever the file says of
  // their visibility (a window that ends the program when closed must never
  // start hidden).
  explicit WindowStatePlugin(std::set<std::string> always_shown = {});

  std::string name() const override { return "window-state"; }
  void initialise(const AppHandle& app) override;
  void window_created(const AppHandle& app, const Window& window, WindowStartState& start) override;
  void exiting(const AppHandle& app) override;
  bool handle(const AppHandle& app, const std::string& command, Invocation& call) override;

 private:
  // Writes every window's current geometry; the error text when it cannot.
  std::optional<std::string> save();
  void restore(const AppHandle& app, Invocation& call) const;
  bool shown(const std::string& label, const WindowGeometry& geometry) const;

  std::set<std::string> always_shown_;
  std::string path_;
  WindowStateFile saved_;
  // Kept current from window events, so a window already destroyed at exit
  // (the dashboard, when its close ends the program) is still saved.
  std::map<std::string, WindowGeometry> current_;
};

}  // namespace shell
