/*
 * Supplies the fixed name tables from which the permission catalog is built. For each plug-in, one
 * array lists its commands and, where it has defaults, another lists the members of its default
 * group; the sources table joins them under a namespace, and the functions at the end hand out
 * views of the data. Commands are written with underscores but members are permission identifiers
 * with hyphens, so "emit_to" is matched by "allow-emit-to". A member that matches no command,
 * scope-only entry or group is reported as unresolved when its group is expanded.
 */
#include "config/permission_catalog_data.h"

#include <array>

namespace config::catalog_data {
namespace {

using Names = std::string_view;

// The umbrella namespace has no commands; its default group opens the
// default groups of the core plug-ins.
constexpr std::array<Names, 9> core_default = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"};

// The written size must equal the number of names. One name too many does not compile; one too few
// leaves an empty name at the end, from which build_manifest would make entries called "allow-"
// and "deny-". The same holds for the other command lists.
constexpr std::array<Names, 15> app_commands = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
    "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows",
    "version"};
// Eight of the fifteen commands. Hiding and showing the app, its theme, dock visibility, the
// default window icon and the data-store commands have permissions too, but must be referenced one
// by one.
constexpr std::array<Names, 8> app_default = {
    "allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"};

// Each command yields an allow and a deny entry, so these four names make eight permissions.
constexpr std::array<Names, 4> event_commands = {"emit", "emit_to", "listen", "unlisten"};
// The order here is the order in which expansion lists the commands: listen, unlisten, emit,
// emit_to.
constexpr std::array<Names, 4> event_default = {
    "allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

// "new" is also a command of the menu and tray namespaces. command_key keeps them apart, as in
// "plugin:image|new" and "plugin:menu|new".
constexpr std::array<Names, 5> image_commands = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<Names, 5> image_default = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

// Order carries no meaning in a command list, since the entries go into a map sorted by
// identifier. Names must be unique within it: a repeat would land on the same entry and append the
// command a second time.
constexpr std::array<Names, 22> menu_commands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::array<Names, 22> menu_default = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled",
    "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"};

constexpr std::array<Names, 8> path_commands = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory"};
constexpr std::array<Names, 8> path_default = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
    "allow-extname", "allow-basename", "allow-is-absolute"};

// This "close" is separate from the one in core:window: "allow-close" is a default member here but
// not in window_default.
constexpr std::array<Names, 1> resources_commands = {"close"};
constexpr std::array<Names, 1> resources_default = {"allow-close"};

constexpr std::array<Names, 12> tray_commands = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible"};
// All twelve commands are members. A command added to the list above stays outside the default
// group until its identifier is added here as well.
constexpr std::array<Names, 12> tray_default = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click"};

// The "webview_" in a name is part of the command and stays in the identifier: "webview_size" is
// granted by "allow-webview-size".
constexpr std::array<Names, 18> webview_commands = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
    "webview_size"};
// Only the queries and the developer tools; creating or changing web views
// from a page stays off.
constexpr std::array<Names, 4> webview_default = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};

// The fifty names absent from window_default still get their allow and deny entries, so one of
// them can be referenced singly, as in "core:window:allow-set-title".
constexpr std::array<Names, 78> window_commands = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen",
    "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
    "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
    "unminimize"};
// The queries and internal_toggle_maximize: windows are shown, hidden, placed
// and closed by the native side, never by a page.
constexpr std::array<Names, 28> window_default = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
    "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
    "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
    "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
    "allow-internal-toggle-maximize"};

constexpr std::array<Names, 5> global_shortcut_commands = {
    "is_registered", "register", "register_all", "unregister", "unregister_all"};

constexpr std::array<Names, 5> http_commands = {
    "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"};
constexpr std::array<Names, 5> http_default = {
    "allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
    "allow-fetch-cancel-body"};

constexpr std::array<Names, 3> opener_commands = {"open_path", "open_url", "reveal_item_in_dir"};
// open_path has its permissions but is not a member. The third member names the scope-only entry
// below, not a command, so "opener:default" expands to two allowed commands, open_url and
// reveal_item_in_dir.
constexpr std::array<Names, 3> opener_default = {
    "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
// Shared by the scope-only entry and opener_default_urls(), so the scope in the catalog and the
// one from opener_default_url_scope() cannot drift apart.
constexpr std::array<Names, 4> opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
// Filed under this identifier as written, with no deny counterpart. An identifier equal to one
// derived from a command would put the scope on that command's entry.
constexpr std::array<ScopeOnlyEntry, 1> opener_scope_entries = {
    ScopeOnlyEntry{"allow-default-urls", opener_urls}};

constexpr std::array<Names, 3> window_state_commands = {
    "filename", "restore_state", "save_window_state"};
constexpr std::array<Names, 3> window_state_default = {
    "allow-filename", "allow-restore-state", "allow-save-window-state"};

// Each row gives namespace, commands, default members and scope-only entries. Namespaces must be
// unique, because the catalog keeps only the first of two equal ones. Expanding "core:default"
// passes through the nine groups of core_default to 92 allowed commands: path 8, event 4, window
// 28, webview 4, app 8, image 5, resources 1, menu 22 and tray 12.
constexpr std::array<ManifestSource, 14> sources = {
    ManifestSource{"core", {}, core_default, {}},
    ManifestSource{"core:app", app_commands, app_default, {}},
    ManifestSource{"core:event", event_commands, event_default, {}},
    ManifestSource{"core:image", image_commands, image_default, {}},
    ManifestSource{"core:menu", menu_commands, menu_default, {}},
    ManifestSource{"core:path", path_commands, path_default, {}},
    ManifestSource{"core:resources", resources_commands, resources_default, {}},
    ManifestSource{"core:tray", tray_commands, tray_default, {}},
    ManifestSource{"core:webview", webview_commands, webview_default, {}},
    ManifestSource{"core:window", window_commands, window_default, {}},
    // An empty default group: its commands are granted one by one.
    ManifestSource{"global-shortcut", global_shortcut_commands, {}, {}},
    ManifestSource{"http", http_commands, http_default, {}},
    ManifestSource{"opener", opener_commands, opener_default, opener_scope_entries},
    ManifestSource{"window-state", window_state_commands, window_state_default, {}},
};

}  // namespace

// The rows only view the arrays above; all of them are constants with static storage, so the span
// stays good for the whole run.
std::span<const ManifestSource> manifest_sources() { return sources; }

std::span<const std::string_view> opener_default_urls() { return opener_urls; }

}  // namespace config::catalog_data
