#include "config/permission_catalog.h"

#include <gtest/gtest.h>

#include "allowed_keys_fixture.h"
#include "config/command_access.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace config {
namespace {

const PermissionCatalog& catalog() {
    static const PermissionCatalog built = build_permission_catalog();
    return built;
}

std::set<std::string> commands_of(const PermissionManifest& manifest) {
    std::set<std::string> commands;
    for (const auto& [identifier, entry] : manifest.permissions) {
        commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
        commands.insert(entry.denied_commands.begin(), entry.denied_commands.end());
    }
    return commands;
}

std::vector<std::string> keys_of(const std::vector<ScopedCommand>& commands) {
    std::vector<std::string> keys;
    for (const auto& c : commands) keys.push_back(command_key(c.plugin_namespace, c.command));
    return keys;
}

std::string dashed(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

TEST(PermissionCatalog, FourteenManifestsInByteOrderWithTheirCounts) {
    struct Row {
        const char* plugin_namespace;
        std::size_t commands;
        std::size_t entries;
        std::size_t default_members;
    };
    const std::vector<Row> rows = {
        {"core", 0, 0, 9},           {"core:app", 15, 30, 8},       {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},    {"core:menu", 22, 44, 22},     {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},     {"core:webview", 18, 36, 4},
        {"core:window", 78, 156, 28}, {"global-shortcut", 5, 10, 0}, {"http", 5, 10, 5},
        {"opener", 3, 7, 3},         {"window-state", 3, 6, 3},
    };
    ASSERT_EQ(catalog().manifests.size(), rows.size());
    std::size_t entries = 0;
    auto manifest = catalog().manifests.begin();
    for (const auto& row : rows) {
        ASSERT_EQ(manifest->first, row.plugin_namespace);
        const auto& m = manifest->second;
        EXPECT_EQ(commands_of(m).size(), row.commands) << row.plugin_namespace;
        EXPECT_EQ(m.permissions.size(), row.entries) << row.plugin_namespace;
        ASSERT_TRUE(m.default_group.has_value()) << row.plugin_namespace;
        EXPECT_EQ(m.default_group->identifier, "default");
        EXPECT_EQ(m.default_group->description, "");
        EXPECT_EQ(m.default_group->members.size(), row.default_members) << row.plugin_namespace;
        EXPECT_TRUE(m.groups.empty()) << row.plugin_namespace;
        EXPECT_FALSE(m.scope_schema.has_value()) << row.plugin_namespace;
        for (const auto& [identifier, entry] : m.permissions) {
            EXPECT_FALSE(entry.description || entry.platforms || entry.version) << identifier;
        }
        entries += m.permissions.size();
        ++manifest;
    }
    EXPECT_EQ(entries, 359u);
}

TEST(PermissionCatalog, EveryCommandHasOneAllowAndOneDenyEntryNamedByTheRule) {
    for (const auto& [plugin_namespace, manifest] : catalog().manifests) {
        bool deny_seen = false;
        for (const auto& [identifier, entry] : manifest.permissions) {
            EXPECT_EQ(entry.identifier, identifier);
            if (plugin_namespace == "opener" && identifier == "allow-default-urls") continue;
            const bool allow = identifier.starts_with("allow-");
            ASSERT_TRUE(allow || identifier.starts_with("deny-")) << identifier;
            EXPECT_FALSE(allow && deny_seen) << identifier << " after a deny entry";
            deny_seen = deny_seen || !allow;
            const auto& own_side = allow ? entry.allowed_commands : entry.denied_commands;
            const auto& other_side = allow ? entry.denied_commands : entry.allowed_commands;
            ASSERT_EQ(own_side.size(), 1u) << plugin_namespace << " " << identifier;
            EXPECT_TRUE(other_side.empty()) << identifier;
            EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + dashed(own_side.front()));
            EXPECT_FALSE(entry.allowed_scope || entry.denied_scope) << identifier;
        }
        for (const auto& command : commands_of(manifest)) {
            EXPECT_TRUE(manifest.permissions.contains("allow-" + dashed(command))) << command;
            EXPECT_TRUE(manifest.permissions.contains("deny-" + dashed(command))) << command;
        }
    }
}

TEST(PermissionCatalog, LookupsGoByNamespaceThenIdentifier) {
    struct Case {
        const char* plugin_namespace;
        const char* identifier;
        const char* allows;  // nullptr: the entry does not exist
        const char* denies;
    };
    const std::vector<Case> cases = {
        {"core:tray", "allow-set-icon-with-as-template", "set_icon_with_as_template", ""},
        {"core:tray", "deny-set-icon-with-as-template", "", "set_icon_with_as_template"},
        {"core:tray", "allow-set-show-menu-on-left-click", "set_show_menu_on_left_click", ""},
        {"core:window", "allow-set-visible-on-all-workspaces", "set_visible_on_all_workspaces", ""},
        {"core:window", "deny-set-visible-on-all-workspaces", "", "set_visible_on_all_workspaces"},
        {"core:window", "allow-center", "center", ""},
        {"core:window", "deny-title", "", "title"},
        {"core:menu", "allow-set-as-app-menu", "set_as_app_menu", ""},
        {"core:menu", "deny-set-as-app-menu", "", "set_as_app_menu"},
        {"core:webview", "allow-create-webview", "create_webview", ""},
        {"global-shortcut", "allow-register-all", "register_all", ""},
        {"core", "allow-new", nullptr, nullptr},
        {"core:image", "allow-set-icon", nullptr, nullptr},
        {"core:window", "allow-set_title", nullptr, nullptr},
        {"window", "allow-title", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto* entry = catalog().entry(c.plugin_namespace, c.identifier);
        if (!c.allows) {
            EXPECT_EQ(entry, nullptr) << c.plugin_namespace << " " << c.identifier;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.plugin_namespace << " " << c.identifier;
        const auto side = [](const char* text) {
            return *text ? std::vector<std::string>{text} : std::vector<std::string>{};
        };
        EXPECT_EQ(entry->allowed_commands, side(c.allows)) << c.identifier;
        EXPECT_EQ(entry->denied_commands, side(c.denies)) << c.identifier;
    }

    // One identifier, three entries: each namespace's own command.
    for (const auto* plugin_namespace : {"core:image", "core:menu", "core:tray"}) {
        const auto reached =
            expand_permission(catalog(), std::string(plugin_namespace) + ":allow-new");
        EXPECT_EQ(reached.allowed, (std::vector<ScopedCommand>{{plugin_namespace, "new"}}));
    }
    EXPECT_EQ(keys_of(expand_permission(catalog(), "allow-set-icon", "core:menu").allowed),
              std::vector<std::string>{"plugin:menu|set_icon"});
    EXPECT_EQ(keys_of(expand_permission(catalog(), "allow-set-icon", "core:tray").allowed),
              std::vector<std::string>{"plugin:tray|set_icon"});
}

TEST(PermissionCatalog, EntriesIterateInByteOrderAndGroupsKeepTheirOwn) {
    const auto identifiers = [](const char* plugin_namespace) {
        std::vector<std::string> out;
        for (const auto& [identifier, entry] : catalog().manifest(plugin_namespace)->permissions) {
            out.push_back(identifier);
        }
        return out;
    };
    EXPECT_EQ(identifiers("core:event"),
              (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen",
                                        "allow-unlisten", "deny-emit", "deny-emit-to",
                                        "deny-listen", "deny-unlisten"}));
    EXPECT_EQ(catalog().manifest("core:event")->default_group->members,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit",
                                        "allow-emit-to"}));
    EXPECT_EQ(identifiers("core:resources"),
              (std::vector<std::string>{"allow-close", "deny-close"}));

    const auto window = identifiers("core:window");
    const auto at = [&](const char* identifier) {
        return std::find(window.begin(), window.end(), identifier) - window.begin();
    };
    EXPECT_LT(at("allow-set-max-size"), at("allow-set-maximizable"));
    EXPECT_LT(at("allow-set-maximizable"), static_cast<std::ptrdiff_t>(window.size()));

    EXPECT_EQ(catalog().manifest("core")->default_group->members.at(2), "core:window:default");
    EXPECT_EQ(catalog().group("core:window", "default"),
              &*catalog().manifest("core:window")->default_group);
}

TEST(PermissionCatalog, LongestIdentifiersAreTiedAtThirtyFive) {
    std::size_t longest = 0;
    std::vector<std::string> holders;
    for (const auto& [plugin_namespace, manifest] : catalog().manifests) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            if (identifier.size() > longest) holders.clear();
            longest = std::max(longest, identifier.size());
            if (identifier.size() == longest) {
                holders.push_back(plugin_namespace + ":" + identifier);
            }
        }
    }
    EXPECT_EQ(longest, 35u);
    EXPECT_EQ(holders,
              (std::vector<std::string>{"core:menu:allow-set-as-windows-menu-for-nsapp",
                                        "core:window:allow-set-visible-on-all-workspaces"}));
}

TEST(PermissionCatalog, OnlyTheOpenerDefaultUrlsCarryAScope) {
    const auto* urls = catalog().entry("opener", "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->allowed_commands.empty());
    EXPECT_TRUE(urls->denied_commands.empty());
    EXPECT_FALSE(urls->denied_scope.has_value());
    const std::vector<nlohmann::json> patterns = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(urls->allowed_scope, patterns);
    EXPECT_EQ(urls->allowed_scope,
              build_command_access_data("https://api.test").namespace_scopes.at("opener").allow);
}

TEST(PermissionExpansion, CoreDefaultOpensTheNineDefaultGroupsInMemberOrder) {
    const auto reached = expand_permission(catalog(), "core:default");
    EXPECT_TRUE(reached.denied.empty());
    EXPECT_TRUE(reached.unresolved.empty());
    EXPECT_TRUE(reached.cyclic.empty());
    EXPECT_EQ(reached.allowed.size(), 64u + 28u);

    std::vector<std::pair<std::string, std::size_t>> runs;
    for (const auto& c : reached.allowed) {
        if (runs.empty() || runs.back().first != c.plugin_namespace) {
            runs.emplace_back(c.plugin_namespace, 0);
        }
        ++runs.back().second;
    }
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::size_t>>{
                        {"core:path", 8},
                        {"core:event", 4},
                        {"core:window", 28},
                        {"core:webview", 4},
                        {"core:app", 8},
                        {"core:image", 5},
                        {"core:resources", 1},
                        {"core:menu", 22},
                        {"core:tray", 12}}));
    EXPECT_EQ(reached.allowed.front(), (ScopedCommand{"core:path", "resolve_directory"}));
    EXPECT_EQ(reached.allowed.back(), (ScopedCommand{"core:tray", "set_show_menu_on_left_click"}));
}

TEST(PermissionExpansion, TheFiveGrantsYieldExactlyTheAllowedKeys) {
    const std::vector<std::string> grants = {
        "core:default", "http:default", "opener:default", "window-state:default",
        "global-shortcut:allow-is-registered", "global-shortcut:allow-register",
        "global-shortcut:allow-unregister"};
    std::vector<std::string> keys;
    for (const auto& grant : grants) {
        const auto reached = expand_permission(catalog(), grant);
        EXPECT_TRUE(reached.denied.empty()) << grant;
        EXPECT_TRUE(reached.unresolved.empty()) << grant;
        const auto granted = keys_of(reached.allowed);
        keys.insert(keys.end(), granted.begin(), granted.end());
    }
    std::sort(keys.begin(), keys.end());
    const auto expected = allowed_key_fixture();
    ASSERT_EQ(expected.size(), 105u);
    EXPECT_EQ(keys, expected);
    // The empty default group leaves the two bulk commands to no one.
    EXPECT_TRUE(expand_permission(catalog(), "global-shortcut:default").allowed.empty());
    for (const char* never : {"plugin:global-shortcut|register_all",
                              "plugin:global-shortcut|unregister_all"}) {
        EXPECT_EQ(std::count(keys.begin(), keys.end(), never), 0) << never;
    }
}

TEST(PermissionExpansion, DefaultGroupsResolveWholeAndGrantNoDenial) {
    std::set<std::string> reached;
    for (const auto& [plugin_namespace, manifest] : catalog().manifests) {
        const auto expansion = expand_permission(catalog(), plugin_namespace + ":default");
        EXPECT_TRUE(expansion.unresolved.empty()) << plugin_namespace;
        EXPECT_TRUE(expansion.cyclic.empty()) << plugin_namespace;
        EXPECT_TRUE(expansion.denied.empty()) << plugin_namespace;
        for (const auto& member : manifest.default_group->members) {
            EXPECT_FALSE(member.starts_with("deny-")) << plugin_namespace << " " << member;
        }
        const auto keys = keys_of(expansion.allowed);
        reached.insert(keys.begin(), keys.end());
    }
    ASSERT_NE(catalog().entry("core:webview", "allow-create-webview"), nullptr);
    for (const char* unreached : {"plugin:webview|create_webview", "plugin:opener|open_path",
                                  "plugin:window|set_position", "plugin:app|app_hide"}) {
        EXPECT_FALSE(reached.contains(unreached)) << unreached;
    }
}

TEST(PermissionExpansion, MembersThatNameNothingAreReportedAndTheRestStillExpands) {
    auto broken = build_permission_catalog();
    broken.manifests.at("http").groups["loop"] = PermissionGroup{
        "loop",
        "",
        {"allow-fetch", "core:nowhere:default", "loop", "allow-nothing", "http:default"}};
    const auto reached = expand_permission(broken, "http:loop");
    EXPECT_EQ(reached.unresolved,
              (std::vector<std::string>{"core:nowhere:default", "http:allow-nothing"}));
    EXPECT_EQ(reached.cyclic, std::vector<std::string>{"http:loop"});
    EXPECT_EQ(reached.allowed.size(), 1u + 5u);
    EXPECT_EQ(expand_permission(broken, "allow-fetch").unresolved,
              std::vector<std::string>{"allow-fetch"});
    EXPECT_EQ(expand_permission(broken, "allow-fetch", "http").allowed,
              (std::vector<ScopedCommand>{{"http", "fetch"}}));
}

TEST(PermissionExpansion, AGroupReachedTwiceIsNoCycleButARingIs) {
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> groups;  // added to the http namespace
        std::vector<std::string> cyclic;
        std::size_t allowed;
    };
    const std::vector<Case> cases = {
        // top reaches bottom through left and through right.
        {"diamond",
         {{"top", {"left", "right"}}, {"left", {"bottom"}}, {"right", {"bottom"}}, {"bottom", {"allow-fetch"}}},
         {},
         2},
        {"ring of three",
         {{"top", {"left"}}, {"left", {"right"}}, {"right", {"allow-fetch", "top"}}},
         {"http:top"},
         1},
    };
    for (const auto& c : cases) {
        auto fixture = build_permission_catalog();
        for (const auto& [identifier, members] : c.groups) {
            fixture.manifests.at("http").groups[identifier] = PermissionGroup{identifier, "", members};
        }
        const auto reached = expand_permission(fixture, "http:top");
        EXPECT_EQ(reached.cyclic, c.cyclic) << c.name;
        EXPECT_TRUE(reached.unresolved.empty()) << c.name;
        EXPECT_EQ(keys_of(reached.allowed), std::vector<std::string>(c.allowed, "plugin:http|fetch")) << c.name;
    }
}

}  // namespace
}  // namespace config
