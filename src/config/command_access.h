// Which plug-in commands the pages of the companion's windows may call, the
// scopes that travel with them, and the authority that decides each call.
#pragma once

#include "config/permission_catalog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Where a grant admits the calling page from: pages served from our own
// embedded assets (local), or a remote page matching a URL pattern.
struct ExecutionContext {
    enum class Kind { local, remote };
    Kind kind = Kind::local;
    std::string remote_url_pattern;  // only for remote
};

struct CommandGrant {
    std::vector<std::string> windows;   // window-label glob patterns
    std::vector<std::string> webviews;  // web-view-label glob patterns
    ExecutionContext context;
    std::optional<std::uint64_t> scope;  // key of CommandAccessData::command_scopes
};

// Scope values handed to a plug-in with a call: JSON objects such as
// {"url": "https://example.org/api/**"}.
struct ScopeGrant {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandAccessData {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeGrant> command_scopes;
    std::map<std::string, ScopeGrant> namespace_scopes;
    bool has_app_permissions = false;
};

// The back-end origin compiled into the program ("scheme://host:port").
std::string_view compiled_api_origin();

// The program's grants: every window may call the same 105 plug-in commands
// from our own pages; the HTTP bridge may reach `api_origin` + "/garage-api/v1/**".
CommandAccessData build_command_access_data(std::string_view api_origin);
inline CommandAccessData build_command_access_data() {
    return build_command_access_data(compiled_api_origin());
}

enum class PageOrigin { ours, foreign };

// The outcome of one page call. When allowed, `scopes` holds the grant's
// command scope (if any) and the namespace scope (if any), in that order.
struct AccessDecision {
    std::optional<std::string> refusal;
    std::vector<ScopeGrant> scopes;
    bool allowed() const { return !refusal.has_value(); }
};

// Decides page calls from the grants alone. The permission catalog is held
// beside them, read-only; no call is decided from it.
class CommandAuthority {
public:
    CommandAuthority(CommandAccessData data, PermissionCatalog catalog);

    // `command` is either a native command name ("voice_status") or a
    // plug-in command "plugin:NAME|COMMAND". Refusal text:
    // "Command <command> not allowed by ACL".
    AccessDecision check(std::string_view command, std::string_view window_label,
                         PageOrigin origin) const;

    const CommandAccessData& data() const { return data_; }
    const PermissionCatalog& catalog() const { return catalog_; }

private:
    CommandAccessData data_;
    PermissionCatalog catalog_;
};

// An HTTP(S) URL parsed and normalised the way it will be sent.
struct NormalisedHttpUrl {
    std::string text;    // the URL to hand to the transfer (no fragment)
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::uint16_t port = 0;  // effective port (default filled in)
    std::string origin;  // scheme://host:port
};

struct HttpScopeCheck {
    std::optional<NormalisedHttpUrl> url;  // set when admitted
    std::string refusal;                   // "url not allowed on the configured scope: <url>"
};

// Admits `url` when it parses as http/https without user info, has no "."
// or ".." path segment (also when percent-encoded), matches an allow
// pattern of `scopes` and no deny pattern.
HttpScopeCheck check_http_url(const std::vector<ScopeGrant>& scopes, std::string_view url);

// The URL opener: nullopt when `url` may be opened, else
// "Not allowed to open url <url>". Only http, https, mailto and tel URLs
// that match an allow pattern (and no deny pattern) of `scopes` pass.
std::optional<std::string> check_open_url(const std::vector<ScopeGrant>& scopes,
                                          std::string_view url);

// Glob with "*" matching within one "/"-separated segment and "**" across
// segments; used for URL paths and hosts.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace config
