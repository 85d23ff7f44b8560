#include "config/app_config.h"

#include <gtest/gtest.h>

namespace {

using config::LogicalSize;

TEST(AppConfig, PolicyTextIsComposedExactly) {
  EXPECT_EQ(config::content_security_policy(),
            "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src 'self' ipc: ipc://localhost " TARNWICK_API_ORIGIN);
}

TEST(AppConfig, WindowRecords) {
  const auto records = config::window_records();
  ASSERT_EQ(records.size(), 3u);
  const auto& main = records[0];
  const auto& minimap = records[1];
  const auto& overlay = records[2];

  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tarnwick Companion");
  EXPECT_TRUE(main.centered);
  EXPECT_FALSE(main.position);
  EXPECT_EQ(main.size.width, 1120);
  EXPECT_EQ(main.size.height, 760);
  EXPECT_EQ(main.min_size->width, 860);
  EXPECT_EQ(main.min_size->height, 600);
  EXPECT_FALSE(main.max_size);
  EXPECT_TRUE(main.visible && main.focus && main.decorations && main.shadow && main.resizable);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);

  EXPECT_EQ(minimap.label, "minimap");
  EXPECT_EQ(minimap.title, "Tarnwick Minimap");
  ASSERT_TRUE(minimap.position);
  EXPECT_EQ(minimap.position->x, 16);
  EXPECT_EQ(minimap.position->y, 16);
  EXPECT_FALSE(minimap.centered);
  EXPECT_EQ(minimap.size.width, 316);
  EXPECT_EQ(minimap.min_size->width, 220);
  EXPECT_EQ(minimap.max_size->height, 520);
  EXPECT_TRUE(minimap.visible && minimap.resizable && minimap.transparent && minimap.always_on_top &&
              minimap.skip_taskbar);
  EXPECT_FALSE(minimap.focus || minimap.decorations || minimap.shadow);

  EXPECT_EQ(overlay.label, "prime-overlay");
  EXPECT_EQ(overlay.title, "Tarnwick Prime Progress");
  EXPECT_FALSE(overlay.position);
  EXPECT_FALSE(overlay.centered);
  EXPECT_EQ(overlay.size.width, 340);
  EXPECT_EQ(overlay.size.height, 450);
  EXPECT_FALSE(overlay.min_size || overlay.max_size);
  EXPECT_FALSE(overlay.visible || overlay.resizable || overlay.focus || overlay.decorations);
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.skip_taskbar);

  for (const auto& record : records) {
    EXPECT_EQ(record.page, "index.html");
    EXPECT_TRUE(record.create_at_startup && record.focusable && record.maximizable && record.minimizable &&
                record.closable && record.drag_drop_enabled && record.autofill);
    EXPECT_FALSE(record.maximized || record.fullscreen || record.always_on_bottom || record.incognito ||
                 record.zoom_hotkeys_enabled || record.javascript_disabled || record.use_https_scheme);
    EXPECT_EQ(record.theme, "dark");
  }
}

TEST(AppConfig, SemanticVersionParsing) {
  const std::pair<const char*, std::optional<config::SemanticVersion>> cases[] = {
      {"0.3.61", config::SemanticVersion{0, 3, 61}},
      {"10.0.1", config::SemanticVersion{10, 0, 1}},
      {"0.3", std::nullopt},
      {"0.3.61.0", std::nullopt},
      {"0.3.x", std::nullopt},
      {"", std::nullopt},
      {"-1.2.3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(config::SemanticVersion::parse(text), expected) << text;
}

TEST(AppConfig, ContextCarriesConfigurationPackageAndIcon) {
  auto result = config::build_application_context(config::EmbeddedAssetTable({}, {}, {}));
  ASSERT_TRUE(result.context) << result.error;
  const auto& context = *result.context;
  EXPECT_EQ(context.config.product_name, "Tarnwick Companion");
  EXPECT_EQ(context.config.version, "0.3.61");
  EXPECT_EQ(context.config.identifier, "com.tarnwick.companion");
  EXPECT_EQ(context.config.windows.size(), 3u);
  EXPECT_EQ(context.config.security.content_security_policy, config::content_security_policy());
  EXPECT_FALSE(context.config.tray_icon);
  EXPECT_FALSE(context.config.inject_global_script_library);
  EXPECT_EQ(context.config.build.dev_url.host, "localhost");
  EXPECT_EQ(context.config.build.dev_url.port, 1420);
  EXPECT_EQ(context.config.bundle_icons.size(), 5u);
  EXPECT_EQ(context.package_info.name, "Tarnwick Companion");
  EXPECT_EQ(context.package_info.version, (config::SemanticVersion{0, 3, 61}));
  EXPECT_EQ(context.package_info.authors, "Tarnwick");
  EXPECT_EQ(context.package_info.package_name, "tarnwick-companion");
  EXPECT_EQ(context.package_info.description,
            "Tarnwick's installable map, storage, and proximity-voice companion for The Isle: Evrima");
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

// The context carries the compiled-in grants: every window of ours gets the
// same plug-in commands, the HTTP bridge's scope is the compiled-in API base.
TEST(AppConfig, ContextCarriesTheCommandAuthority) {
  auto built = config::build_application_context(config::EmbeddedAssetTable::compiled_in());
  ASSERT_TRUE(built.context) << built.error;
  const auto& authority = built.context->command_authority;
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(authority->data().allowed.size(), 105u);
  for (const char* label : {"main", "minimap", "prime-overlay"}) {
    const auto fetch = authority->check("plugin:http|fetch", label, config::PageOrigin::ours);
    ASSERT_TRUE(fetch.allowed()) << label;
    const auto admitted = config::check_http_url(fetch.scopes, TARNWICK_API_ORIGIN "/garage-api/v1/companion/state");
    EXPECT_TRUE(admitted.url.has_value()) << label;
    EXPECT_FALSE(config::check_http_url(fetch.scopes, TARNWICK_API_ORIGIN "/elsewhere").url.has_value());
    EXPECT_EQ(authority->check("plugin:window|close", label, config::PageOrigin::ours).refusal,
              "Command plugin:window|close not allowed by ACL");
  }
  EXPECT_FALSE(authority->check("plugin:http|fetch", "other", config::PageOrigin::ours).allowed());
  EXPECT_FALSE(authority->check("plugin:http|fetch", "main", config::PageOrigin::foreign).allowed());
}

TEST(AppConfig, ContextHandsTheAuthorityTheFourteenManifests) {
  auto built = config::build_application_context(config::EmbeddedAssetTable({}, {}, {}));
  ASSERT_TRUE(built.context) << built.error;
  const auto& catalog = built.context->command_authority->catalog();
  std::vector<std::string> namespaces;
  std::size_t entries = 0;
  for (const auto& [name, manifest] : catalog.manifests) {
    namespaces.push_back(name);
    entries += manifest.permissions.size();
  }
  EXPECT_EQ(namespaces, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                                  "core:path", "core:resources", "core:tray", "core:webview",
                                                  "core:window", "global-shortcut", "http", "opener",
                                                  "window-state"}));
  EXPECT_EQ(entries, 359u);
  EXPECT_EQ(config::expand_permission(catalog, "core:default").allowed.size(), 92u);
}

TEST(AppConfig, WindowIconShowsTheBrandDesign) {
  const auto& rgba = config::kDefaultWindowIconRgba;
  auto pixel = [&](int x, int y) {
    const auto* p = &rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "the corners fade to transparent";
  EXPECT_EQ(pixel(2, 16), (std::array<int, 4>{9, 8, 8, 255})) << "the square's dark fill";
  // The middle stroke runs from (17,4) to (13,26) at 32 pixels; its centre is red.
  EXPECT_EQ(pixel(15, 15), (std::array<int, 4>{211, 74, 62, 255}));
  int partial = 0;
  for (int x = 0; x < 32; ++x) {
    const int alpha = pixel(x, 0)[3];
    partial += alpha > 0 && alpha < 255;
  }
  EXPECT_GT(partial, 0) << "the rounded corners are smoothed";
}

}  // namespace
