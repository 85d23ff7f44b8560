// The constant lists the permission catalog is built from. Only
// permission_catalog.cpp reads them.
#pragma once

#include <span>
#include <string_view>

namespace config::catalog_data {

// An entry that carries URL patterns and no command.
struct ScopeOnlyEntry {
    std::string_view identifier;
    std::span<const std::string_view> allowed_urls;
};

struct ManifestSource {
    std::string_view plugin_namespace;
    // Each command gets its "allow-" and "deny-" entry.
    std::span<const std::string_view> commands;
    std::span<const std::string_view> default_members;  // in their stored order
    std::span<const ScopeOnlyEntry> scope_only_entries;
};

// In the order the manifests are built.
std::span<const ManifestSource> manifest_sources();

std::span<const std::string_view> opener_default_urls();

}  // namespace config::catalog_data
