/*
 * Assembles the application context from compiled-in constants, the caller's assets and the
 * command access data. The configuration is filled first, and the command authority is built only
 * once the development-server address and the version have both parsed. The parsing helpers answer
 * nullopt for malformed text, which the assembly turns into an error text.
 */
#include "config/app_config.h"

#include <charconv>

namespace config {

namespace {

constexpr std::string_view kDevServerUrl = "http://localhost:1420";

// Accepts digits only, over the whole text: from_chars takes no spaces or plus sign, nor a minus
// sign for an unsigned type. "61x" fails because its end is not reached, and a value beyond 64
// bits is an error.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DevServerUrl> parse_dev_server_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  DevServerUrl url{std::string(text.substr(0, scheme_end)), {}, 0};
  std::string_view rest = text.substr(scheme_end + 3);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last colon is taken, so that "[::1]:1420" keeps the colons of its host.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  url.host = std::string(rest.substr(0, colon));
  const auto port = parse_decimal(rest.substr(colon + 1));
  // Checked before the narrowing cast, which would turn 65536 into 0.
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  url.port = static_cast<std::uint16_t>(*port);
  return url;
}

WindowRecord main_window() {
  WindowRecord w;
  w.label = "main";
  w.title = "Tarnwick Companion";
  w.centered = true;
  w.size = {1120, 760};
  w.min_size = LogicalSize{860, 600};
  return w;
}

// Stays resizable by default, between 220 and 520 logical pixels a side.
WindowRecord minimap_window() {
  WindowRecord w;
  w.label = "minimap";
  w.title = "Tarnwick Minimap";
  w.position = LogicalPosition{16, 16};
  w.size = {316, 316};
  w.min_size = LogicalSize{220, 220};
  w.max_size = LogicalSize{520, 520};
  w.focus = false;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

// Has no position here because the set-up hook computes one from the dashboard's monitor. It
// starts hidden until the overlay watcher shows it.
WindowRecord prime_overlay_window() {
  WindowRecord w;
  w.label = "prime-overlay";
  w.title = "Tarnwick Prime Progress";
  w.size = {340, 450};
  w.resizable = false;
  w.visible = false;
  w.focus = false;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

}  // namespace

std::string_view api_origin() { return TARNWICK_API_ORIGIN; }

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  const auto first = text.find('.');
  // Without a first dot npos is passed on, since npos + 1 would wrap to 0 and search from the
  // start again.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_decimal(text.substr(0, first));
  auto minor = parse_decimal(text.substr(first + 1, second - first - 1));
  auto patch = parse_decimal(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

// The back end's origin has to come last: the text ends inside connect-src, so the origin extends
// that directive.
std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; connect-src 'self' ipc: ipc://localhost " +
         std::string(api_origin());
}

std::vector<WindowRecord> window_records() { return {main_window(), minimap_window(), prime_overlay_window()}; }

ContextResult build_application_context(EmbeddedAssetTable assets) {
  Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kApplicationIdentifier);
  config.windows = window_records();
  config.security.content_security_policy = content_security_policy();

  const auto dev_url = parse_dev_server_url(kDevServerUrl);
  if (!dev_url) return {std::nullopt, "the development-server address does not parse"};
  config.build = {*dev_url, "../dist"};
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  const auto version = SemanticVersion::parse(kVersion);
  if (!version) return {std::nullopt, "the version does not parse"};
  PackageInfo package{std::string(kProductName), *version, "Tarnwick",
                      "Tarnwick's installable map, storage, and proximity-voice companion for The Isle: Evrima",
                      "tarnwick-companion"};

  auto catalog = build_permission_catalog();
  auto access = build_command_access_data(api_origin());
  auto authority = std::make_shared<const CommandAuthority>(std::move(access), std::move(catalog));
  // The icon only views the static pixel array; 32 x 32 pixels of 4 bytes make its 4096 bytes.
  WindowIcon icon{32, 32, kDefaultWindowIconRgba};
  return {ApplicationContext{std::move(config), std::move(assets), icon, std::move(package), std::move(authority)},
          {}};
}

}  // namespace config
