#pragma once
// The configuration compiled into the program: package information, the three
// window records, the content-security policy, and the application context
// that the shell is started with.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_access.h"
#include "config/embedded_assets.h"

namespace config {

inline constexpr std::string_view kProductName = "Tarnwick Companion";
inline constexpr std::string_view kVersion = "0.3.61";
inline constexpr std::string_view kApplicationIdentifier = "com.tarnwick.companion";

// The back end's origin (scheme, host and port), chosen when the program is built.
std::string_view api_origin();

struct LogicalPosition {
  int x = 0;
  int y = 0;
};

struct LogicalSize {
  int width = 0;
  int height = 0;
};

// One window's compiled-in configuration. Positions and sizes are logical pixels.
struct WindowRecord {
  std::string label;
  std::string title;
  std::string page = "index.html";
  bool create_at_startup = true;
  std::optional<LogicalPosition> position;
  bool centered = false;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  std::string theme = "dark";
  bool drag_drop_enabled = true;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool autofill = true;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // "MAJOR.MINOR.PATCH" with decimal numbers and nothing else.
  static std::optional<SemanticVersion> parse(std::string_view text);
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecurityConfig {
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool shell_may_add_csp_hashes = true;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::string> extra_response_headers;
};

struct DevServerUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

struct BuildConfig {
  DevServerUrl dev_url;
  std::string frontend_dist;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowRecord> windows;
  SecurityConfig security;
  bool tray_icon = false;
  bool inject_global_script_library = false;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, straight alpha
};

// The brand icon rendered at 32 x 32 by the build.
extern const std::array<std::uint8_t, 4096> kDefaultWindowIconRgba;

struct ApplicationContext {
  Config config;
  EmbeddedAssetTable assets;
  WindowIcon default_window_icon;
  PackageInfo package_info;
  // Decides every plug-in call a page makes; built once, never changed.
  std::shared_ptr<const CommandAuthority> command_authority;
};

// The policy text sent with every page (before the shell adds its hashes).
std::string content_security_policy();

// The three window records, in the order the shell creates them.
std::vector<WindowRecord> window_records();

// Assembles the application context; fails only if a compiled-in text does
// not parse (the dev-server address or the version), which the fixed texts
// never do. The failure is a description of what did not parse.
struct ContextResult {
  std::optional<ApplicationContext> context;
  std::string error;
};
ContextResult build_application_context(EmbeddedAssetTable assets);

}  // namespace config
