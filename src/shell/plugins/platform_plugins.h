#pragma once
// The shell's plug-ins that reach outside the page: the HTTP bridge, the URL
// opener and global shortcuts. Each carries out its script commands through
// its engine, off the GTK thread; answers travel back through the caller's
// responder, which delivers them on the main thread.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace platform {
class SerialWorker;
}

namespace shell {

class HttpBridge;
class GlobalShortcuts;
struct ShortcutOwners;

// Commands fetch, fetch_send, fetch_read_body, fetch_cancel and
// fetch_cancel_body (shapes in http_bridge.h), each within the URL scopes
// that its grant carries.
class HttpPlugin : public Plugin {
 public:
  HttpPlugin();
  ~HttpPlugin() override;
  std::string name() const override { return "http"; }
  bool handle(const AppHandle& app, const std::string& command, Invocation& call) override;

 private:
  std::unique_ptr<HttpBridge> bridge_;
};

// Command open_url {url}: opens an admitted URL in the desktop's default
// handler. With links opened on click, every page also gets the click
// script that hands links meant for elsewhere to open_url.
class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(bool open_links_on_click = true);
  ~OpenerPlugin() override;
  std::string name() const override { return "opener"; }
  bool handle(const AppHandle& app, const std::string& command, Invocation& call) override;
  std::vector<std::string> page_scripts() const override;
  // Links followed out of our pages open in the default browser, on the
  // launcher's thread.
  bool open_link(const std::string& uri) override;

 private:
  bool open_links_on_click_;
  std::unique_ptr<platform::SerialWorker> launcher_;
};

// Commands register {shortcuts: [text]} (or {shortcut: text}), unregister
// (same arguments) and is_registered {shortcut}. Each press and release of a
// registered shortcut reaches the page of the window that registered it as
// the event "global-shortcut" with the payload {shortcut, state}, state
// "Pressed" or "Released".
class GlobalShortcutPlugin : public Plugin {
 public:
  static constexpr const char* kEvent = "global-shortcut";

  GlobalShortcutPlugin();
  ~GlobalShortcutPlugin() override;
  std::string name() const override { return "global-shortcut"; }
  void initialise(const AppHandle& app) override;
  bool handle(const AppHandle& app, const std::string& command, Invocation& call) override;
  // The shortcuts a page registered go with it, so its successor can
  // register them again.
  void page_replaced(const AppHandle& app, const std::string& label) override;

 private:
  // Which window registered each shortcut, shared with the engine's thread.
  std::shared_ptr<ShortcutOwners> owners_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

}  // namespace shell
