// The permissions every plug-in namespace of the shell knows: which commands
// each permission allows or denies, and the namespace's default group. The
// shell's command-access authority holds this catalog beside the grants; the
// grants themselves (command_access.h) are written out, not derived from it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One permission: "allow-<command>" or "deny-<command>", or a scope-only
// entry such as the opener's "allow-default-urls".
struct PermissionEntry {
    std::string identifier;  // equal to its key in PermissionManifest::permissions
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;  // positive when present
};

// A named list of permissions. A member is an identifier of the group's own
// namespace ("allow-fetch") or "NAMESPACE:IDENTIFIER" ("core:window:default").
struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // kept in the order written
};

// The permissions of one namespace. Maps are ordered by the bytes of the key.
struct PermissionManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, PermissionEntry, std::less<>> permissions;
    std::map<std::string, PermissionGroup, std::less<>> groups;  // besides the default group
    std::optional<nlohmann::json> scope_schema;
};

struct PermissionCatalog {
    std::map<std::string, PermissionManifest, std::less<>> manifests;  // by namespace

    const PermissionManifest* manifest(std::string_view plugin_namespace) const;
    const PermissionEntry* entry(std::string_view plugin_namespace,
                                 std::string_view identifier) const;
    // The default group answers to its own identifier, like any other group.
    const PermissionGroup* group(std::string_view plugin_namespace,
                                 std::string_view identifier) const;
};

// The fourteen manifests of the shell's core plug-ins and of the four
// plug-ins the companion adds.
PermissionCatalog build_permission_catalog();

// The URL patterns the opener may open, as scope values ({"url": "mailto:*"}, ...).
std::vector<nlohmann::json> opener_default_url_scope();

struct ScopedCommand {
    std::string plugin_namespace;
    std::string command;
    bool operator==(const ScopedCommand&) const = default;
};

// What a permission or group grants once every group in it is opened up.
struct PermissionExpansion {
    std::vector<ScopedCommand> allowed;  // in the order the members reach them
    std::vector<ScopedCommand> denied;
    // Members that name nothing, and groups that include themselves, each
    // as "NAMESPACE:IDENTIFIER". Expansion goes on past them.
    std::vector<std::string> unresolved;
    std::vector<std::string> cyclic;
};

// `reference` is "NAMESPACE:IDENTIFIER", split at the last ':' ("http:default",
// "core:window:allow-title"), or a bare identifier of `home_namespace`.
PermissionExpansion expand_permission(const PermissionCatalog& catalog,
                                      std::string_view reference,
                                      std::string_view home_namespace = {});

// The command-access key of a namespace's command: "plugin:", the plug-in
// name ("core:" dropped, other namespaces as they are), "|" and the command.
std::string command_key(std::string_view plugin_namespace, std::string_view command);

}  // namespace config
