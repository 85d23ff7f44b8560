/*
 * Turns the constant tables of catalog_data into a catalog of permissions and default groups, and
 * answers lookups on it. Expansion splits a reference into namespace and identifier, then walks
 * groups depth first down to single commands, noting names it cannot find and groups that contain
 * themselves. The lookups return pointers into the catalog, null when absent, so a result is good
 * only while the catalog lives unchanged.
 */
#include "config/permission_catalog.h"

#include "config/permission_catalog_data.h"

#include <algorithm>

namespace config {
namespace {

constexpr std::string_view default_group_identifier = "default";

// "allow-" or "deny-" and the command with every "_" made "-".
std::string entry_identifier(std::string_view prefix, std::string_view command) {
    std::string out(prefix);
    out.append(command);
    // Only the identifier is rewritten; the entry's command list keeps the underscores.
    // "fetch_read_body" is thus found under "allow-fetch-read-body".
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(prefix.size()), out.end(), '_', '-');
    return out;
}

std::vector<nlohmann::json> url_scope(std::span<const std::string_view> patterns) {
    std::vector<nlohmann::json> values;
    // The single pair inside the outer braces makes an object, {"url": "tel:*"}, not a two-element
    // array.
    for (const auto pattern : patterns) values.push_back({{"url", pattern}});
    return values;
}

PermissionManifest build_manifest(const catalog_data::ManifestSource& source) {
    PermissionManifest manifest;
    // Set even when there are no members, so "global-shortcut:default" expands to nothing instead
    // of being reported as unresolved.
    manifest.default_group =
        PermissionGroup{std::string(default_group_identifier), "",
                        std::vector<std::string>(source.default_members.begin(),
                                                 source.default_members.end())};
    // Creates the entry or returns the one already there, keeping its identifier equal to the map
    // key. The key is copied before the string is moved from.
    const auto add = [&](std::string identifier) -> PermissionEntry& {
        auto& entry = manifest.permissions[identifier];
        entry.identifier = std::move(identifier);
        return entry;
    };
    for (const auto command : source.commands) {
        add(entry_identifier("allow-", command)).allowed_commands.emplace_back(command);
        add(entry_identifier("deny-", command)).denied_commands.emplace_back(command);
    }
    for (const auto& extra : source.scope_only_entries) {
        add(std::string(extra.identifier)).allowed_scope = url_scope(extra.allowed_urls);
    }
    return manifest;
}

struct Reference {
    std::string_view plugin_namespace;
    std::string_view identifier;
};

Reference split_reference(std::string_view reference, std::string_view home_namespace) {
    // Split at the last colon because namespaces contain colons themselves:
    // "core:window:allow-title" gives "core:window" and "allow-title".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {home_namespace, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// A bare identifier with no namespace to look in is reported as written.
std::string qualified(const Reference& reference) {
    if (reference.plugin_namespace.empty()) return std::string(reference.identifier);
    return std::string(reference.plugin_namespace) + ":" + std::string(reference.identifier);
}

void append_commands(std::vector<ScopedCommand>& out, std::string_view plugin_namespace,
                     const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
        out.push_back({std::string(plugin_namespace), command});
    }
}

void expand_into(const PermissionCatalog& catalog, const Reference& reference,
                 std::vector<std::string>& open_groups, PermissionExpansion& out) {
    // A permission wins over a group of the same name. A scope-only entry adds no commands but
    // still counts as found.
    if (const auto* entry = catalog.entry(reference.plugin_namespace, reference.identifier)) {
        append_commands(out.allowed, reference.plugin_namespace, entry->allowed_commands);
        append_commands(out.denied, reference.plugin_namespace, entry->denied_commands);
        return;
    }
    const auto* group = catalog.group(reference.plugin_namespace, reference.identifier);
    if (!group) {
        out.unresolved.push_back(qualified(reference));
        return;
    }
    auto name = qualified(reference);
    // open_groups is the path from the starting group down to here, not everything visited. A
    // group already on its own path is recorded and not entered again, which ends the recursion.
    if (std::find(open_groups.begin(), open_groups.end(), name) != open_groups.end()) {
        out.cyclic.push_back(std::move(name));
        return;
    }
    open_groups.push_back(std::move(name));
    for (const auto& member : group->members) {
        // A bare member is looked up in this group's namespace, not in the home namespace of the
        // original call.
        expand_into(catalog, split_reference(member, reference.plugin_namespace), open_groups, out);
    }
    // Off the path, the group may be reached again through another branch without counting as
    // cyclic; its commands are then listed twice, as duplicates are kept.
    open_groups.pop_back();
}

}  // namespace

const PermissionManifest* PermissionCatalog::manifest(std::string_view plugin_namespace) const {
    const auto found = manifests.find(plugin_namespace);
    return found == manifests.end() ? nullptr : &found->second;
}

const PermissionEntry* PermissionCatalog::entry(std::string_view plugin_namespace,
                                                std::string_view identifier) const {
    const auto* owner = manifest(plugin_namespace);
    if (!owner) return nullptr;
    const auto found = owner->permissions.find(identifier);
    return found == owner->permissions.end() ? nullptr : &found->second;
}

const PermissionGroup* PermissionCatalog::group(std::string_view plugin_namespace,
                                                std::string_view identifier) const {
    const auto* owner = manifest(plugin_namespace);
    if (!owner) return nullptr;
    // The default group is held apart from the map and wins over a group of the same name there.
    if (owner->default_group && owner->default_group->identifier == identifier) {
        return &*owner->default_group;
    }
    const auto found = owner->groups.find(identifier);
    return found == owner->groups.end() ? nullptr : &found->second;
}

PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    for (const auto& source : catalog_data::manifest_sources()) {
        catalog.manifests.emplace(std::string(source.plugin_namespace), build_manifest(source));
    }
    return catalog;
}

std::vector<nlohmann::json> opener_default_url_scope() {
    return url_scope(catalog_data::opener_default_urls());
}

PermissionExpansion expand_permission(const PermissionCatalog& catalog,
                                      std::string_view reference,
                                      std::string_view home_namespace) {
    PermissionExpansion out;
    std::vector<std::string> open_groups;
    expand_into(catalog, split_reference(reference, home_namespace), open_groups, out);
    return out;
}

std::string command_key(std::string_view plugin_namespace, std::string_view command) {
    constexpr std::string_view core_prefix = "core:";
    // "core:window" and "title" give "plugin:window|title", while plain "core" lacks the colon and
    // stays whole. substr clips on a shorter name, so no length check is needed.
    if (plugin_namespace.substr(0, core_prefix.size()) == core_prefix) {
        plugin_namespace.remove_prefix(core_prefix.size());
    }
    return "plugin:" + std::string(plugin_namespace) + "|" + std::string(command);
}

}  // namespace config
