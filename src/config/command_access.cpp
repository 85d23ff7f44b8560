/*
 * Decides which commands a window's page may call and which URLs those calls may reach. The grant
 * table is turned into a map keyed by full command name, with URL scopes attached;
 * CommandAuthority::check looks a call up there and hands back the scopes that apply.
 * check_http_url and check_open_url then test a URL against such scopes, the first on a normalised
 * form, the second on the text as given. In both, one matching deny entry outweighs every allow
 * entry.
 */
#include "config/command_access.h"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#ifndef TARNWICK_API_ORIGIN
#error "TARNWICK_API_ORIGIN must be defined by the build"
#endif

namespace config {
namespace {

struct PluginCommands {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The commands each window may call, by plug-in: the default groups of the
// shell's core plug-ins, of http, opener and window-state, and three
// global-shortcut commands granted one by one.
const std::vector<PluginCommands>& granted_commands() {
    // Built at the first call and kept until exit; the string views point at literals, which live
    // as long.
    static const std::vector<PluginCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "shell_version", "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window-state", {"filename", "restore_state", "save_window_state"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    return table;
}

// Scope numbers follow the order of the http default group.
constexpr std::array<std::string_view, 5> http_scope_order = {
    "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};

// Full names read "plugin:http|fetch". The prefix also tells plug-in calls from the program's own
// commands in check.
constexpr std::string_view plugin_prefix = "plugin:";

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An empty pattern list matches nothing. The label is copied because fnmatch needs a terminated
// string, which a string_view does not promise.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    const std::string text(label);
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    });
}

bool grant_admits(const CommandGrant& grant, std::string_view label, PageOrigin origin) {
    // The shell serves no remote pages, so only local grants can admit a call.
    if (grant.context.kind != ExecutionContext::Kind::local || origin != PageOrigin::ours) {
        return false;
    }
    // Both lists are tested against the same label, and a match in either is enough.
    return label_matches(grant.windows, label) || label_matches(grant.webviews, label);
}

// Answers the first grant in list order that admits the call, so a later grant's scope has no say.
// The pointer leads into the table and is valid only while that entry stays unchanged.
const CommandGrant* find_grant(const std::map<std::string, std::vector<CommandGrant>>& table,
                               std::string_view command, std::string_view label,
                               PageOrigin origin) {
    const auto found = table.find(std::string(command));
    if (found == table.end()) return nullptr;
    for (const auto& grant : found->second) {
        if (grant_admits(grant, label, origin)) return &grant;
    }
    return nullptr;
}

// The command must start with plugin_prefix, as check makes sure. "plugin:http|fetch" gives
// "http"; without a bar the whole remainder is the name.
std::string plugin_name(std::string_view command) {
    const auto rest = command.substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    return std::string(bar == std::string_view::npos ? rest : rest.substr(0, bar));
}

// --- URL patterns -----------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // Doubles as the test for an accepted scheme: pattern and URL parsing both refuse a scheme
    // that has no port here.
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// A scope pattern split for comparison with a NormalisedHttpUrl: scheme and host are in lower case
// and the port is filled in, while the path keeps its case and begins with a slash.
struct HttpPattern {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

// Patterns are our own data ("https://host:port/path/**"), so a plain split
// is enough; a host may itself be a glob, which a URL parser would refuse.
std::optional<HttpPattern> parse_http_pattern(std::string_view pattern) {
    const auto sep = pattern.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    HttpPattern out;
    out.scheme = lower(pattern.substr(0, sep));
    const auto port = default_port(out.scheme);
    if (!port) return std::nullopt;
    auto rest = pattern.substr(sep + 3);
    const auto slash = rest.find('/');
    // When there is no slash, npos as the length takes the whole rest as the authority.
    const auto authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A colon separates a port only after any closing bracket: in "[::1]" the last colon belongs
    // to the address, in "[::1]:8080" it starts the port.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const auto digits = authority.substr(colon + 1);
        // Five digits at most keep stoul from overflowing; the range test below then catches 65536
        // to 99999.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const auto value = std::stoul(std::string(digits));
        if (value == 0 || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
        out.host = lower(authority.substr(0, colon));
    } else {
        out.port = *port;
        out.host = lower(authority);
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

// An entry without a text "url", or with a pattern that does not parse, matches nothing. Scheme
// and port must be equal, while host and path may be globs.
bool http_pattern_matches(const nlohmann::json& value, const NormalisedHttpUrl& url,
                          std::string_view path) {
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return false;
    const auto pattern = parse_http_pattern(value["url"].get<std::string>());
    return pattern && pattern->scheme == url.scheme && pattern->port == url.port &&
           glob_match(pattern->host, url.host) && glob_match(pattern->path, path);
}

// The loop goes on after an allow match because a later scope may still deny. An empty list of
// scopes admits nothing.
template <typename Match>
bool scopes_admit(const std::vector<ScopeGrant>& scopes, Match&& match) {
    bool admitted = false;
    for (const auto& scope : scopes) {
        for (const auto& value : scope.deny) {
            if (match(value)) return false;
        }
        admitted = admitted || std::any_of(scope.allow.begin(), scope.allow.end(), match);
    }
    return admitted;
}

// Answers -1 for a character that is not a hex digit, which percent_decode tests for before it
// combines two values.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once only: "%2e%2e" becomes "..", but "%252e" becomes "%2e". A percent sign without two
// hex digits after it is copied unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A path that a server could resolve to somewhere else than it reads:
// dot segments (also percent-encoded) and backslashes.
bool path_is_plain(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        // The last segment ends at path.size(), which puts start one past it and ends the loop.
        // "/a/%2e%2e" is cut into an empty segment, "a" and "%2e%2e"; the last decodes to ".." and
        // refuses the path.
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = percent_decode(path.substr(start, end - start));
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos ||
            segment.find('\0') != std::string::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Ties the handle's release to scope, so the early returns below need no clean-up of their own.
struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Answers nullopt both for a part the URL lacks and for a failed read. The text is copied out
// because curl's buffer has to be given back with curl_free.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

// Answers the normalised URL together with its path, which keeps its case and percent escapes for
// the pattern match. The rebuilt text comes from the same curl handle that the checks read, so
// what was checked and what is handed on come from one parse.
std::optional<std::pair<NormalisedHttpUrl, std::string>> normalise_http_url(std::string_view text) {
    if (std::any_of(text.begin(), text.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return std::nullopt;
    }
    CurlUrl handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string input(text);
    // CURLU_PATH_AS_IS keeps dot segments in place; without it curl would resolve them and
    // path_is_plain would not see them. With no scheme-guessing flag, a URL lacking a scheme fails
    // here.
    if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        return std::nullopt;
    }
    if (url_part(handle.get(), CURLUPART_USER) || url_part(handle.get(), CURLUPART_PASSWORD) ||
        url_part(handle.get(), CURLUPART_OPTIONS)) {
        return std::nullopt;
    }
    NormalisedHttpUrl url;
    const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    const auto host = url_part(handle.get(), CURLUPART_HOST);
    const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto path = url_part(handle.get(), CURLUPART_PATH);
    if (!scheme || !host || !port || !path || host->empty()) return std::nullopt;
    url.scheme = lower(*scheme);
    url.host = lower(*host);
    if (!default_port(url.scheme)) return std::nullopt;
    const auto port_value = std::stoul(*port);
    if (port_value == 0 || port_value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(port_value);
    if (!path_is_plain(*path)) return std::nullopt;
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0);
    const auto rebuilt = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!rebuilt) return std::nullopt;
    url.text = *rebuilt;
    url.origin = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
    return std::make_pair(std::move(url), *path);
}

// Called without flags, fnmatch lets a star run across slashes, unlike glob_match, where a single
// star stops at one.
bool opener_pattern_matches(const nlohmann::json& value, std::string_view url) {
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return false;
    const auto pattern = value["url"].get<std::string>();
    return fnmatch(pattern.c_str(), std::string(url).c_str(), 0) == 0;
}

bool opener_scheme_allowed(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = url.substr(0, colon);
    if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
    if (scheme != "http" && scheme != "https") return false;
    CurlUrl handle(curl_url());
    const std::string input(url);
    return handle && curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), 0) == CURLUE_OK &&
           url_part(handle.get(), CURLUPART_HOST).has_value();
}

}  // namespace

std::string_view compiled_api_origin() { return TARNWICK_API_ORIGIN; }

// Every listed command starts with one grant for the three windows and no scope number; the second
// loop then numbers the five http commands 1 to 5.
CommandAccessData build_command_access_data(std::string_view api_origin) {
    CommandAccessData data;
    const CommandGrant grant{{"main", "minimap", "prime-overlay"}, {}, {}, std::nullopt};
    for (const auto& plugin : granted_commands()) {
        for (const auto command : plugin.commands) {
            auto key = std::string(plugin_prefix) + std::string(plugin.plugin) + "|" +
                       std::string(command);
            data.allowed[key] = {grant};
        }
    }
    for (std::size_t i = 0; i < http_scope_order.size(); ++i) {
        const auto number = static_cast<std::uint64_t>(i + 1);
        const auto key = "plugin:http|" + std::string(http_scope_order[i]);
        // at throws when the grant table lacks a command named in http_scope_order, so the two
        // lists have to change together.
        data.allowed.at(key).front().scope = number;
        // The five scopes hold the same pattern. Below the origin, "/garage-api/v1/a/b" matches
        // it, but "/garage-api/v2/a" does not, nor does "/garage-api/v1" without its closing
        // slash.
        data.command_scopes[number] = ScopeGrant{
            {nlohmann::json{{"url", std::string(api_origin) + "/garage-api/v1/**"}}}, {}};
    }
    // Keyed by plug-in name, so check adds this scope to whichever opener command is called.
    data.namespace_scopes["opener"] = ScopeGrant{opener_default_url_scope(), {}};
    // While this is false, check admits our own pages' commands outside the plug-ins without
    // looking for a grant.
    data.has_app_permissions = false;
    return data;
}

CommandAuthority::CommandAuthority(CommandAccessData data, PermissionCatalog catalog)
    : data_(std::move(data)), catalog_(std::move(catalog)) {}

// A default decision admits the call with no scopes. Otherwise the command needs an allowed grant
// and no denied one, and the answer lists the command's own scope before its plug-in's. Being
// admitted here settles the command only; its URL is tested separately against those scopes.
AccessDecision CommandAuthority::check(std::string_view command, std::string_view window_label,
                                       PageOrigin origin) const {
    const auto refuse = [&] {
        return AccessDecision{"Command " + std::string(command) + " not allowed by ACL", {}};
    };
    // substr shortens the length to what is there, so a command shorter than the prefix simply
    // compares unequal.
    const bool is_plugin = command.substr(0, plugin_prefix.size()) == plugin_prefix;
    if (!is_plugin && !data_.has_app_permissions && origin == PageOrigin::ours) {
        return {};
    }
    // Looked up before the allowed table, so a denial wins when both hold a grant for the call.
    if (find_grant(data_.denied, command, window_label, origin)) return refuse();
    const auto* grant = find_grant(data_.allowed, command, window_label, origin);
    if (!grant) return refuse();

    AccessDecision decision;
    if (grant->scope) {
        const auto scope = data_.command_scopes.find(*grant->scope);
        if (scope != data_.command_scopes.end()) decision.scopes.push_back(scope->second);
    }
    if (is_plugin) {
        const auto scope = data_.namespace_scopes.find(plugin_name(command));
        if (scope != data_.namespace_scopes.end()) decision.scopes.push_back(scope->second);
    }
    return decision;
}

// Sets either url or refusal. The url is the normalised form that the patterns were tested on, not
// the caller's text.
HttpScopeCheck check_http_url(const std::vector<ScopeGrant>& scopes, std::string_view url) {
    HttpScopeCheck result;
    const auto parsed = normalise_http_url(url);
    if (parsed && scopes_admit(scopes, [&](const nlohmann::json& value) {
            return http_pattern_matches(value, parsed->first, parsed->second);
        })) {
        result.url = parsed->first;
    } else {
        result.refusal = "url not allowed on the configured scope: " + std::string(url);
    }
    return result;
}

// Answers nullopt when the URL may be opened. The character and scheme tests apply even where a
// scope pattern would match.
std::optional<std::string> check_open_url(const std::vector<ScopeGrant>& scopes,
                                          std::string_view url) {
    const bool clean = std::none_of(url.begin(), url.end(),
                                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    if (clean && opener_scheme_allowed(url) &&
        scopes_admit(scopes, [&](const nlohmann::json& value) {
            return opener_pattern_matches(value, url);
        })) {
        return std::nullopt;
    }
    return "Not allowed to open url " + std::string(url);
}

// Runs the pattern as a small automaton over the text, keeping the set of
// pattern positions reached so far: time grows with the product of the two
// lengths, never with the number of ways the stars could split the text.
bool glob_match(std::string_view pattern, std::string_view text) {
    enum class Kind { literal, star, globstar };
    struct Token {
        Kind kind;
        char literal;
    };
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Pairs are taken from the left, so "***" becomes a globstar followed by a star.
        if (pattern.substr(i, 2) == "**") {
            tokens.push_back({Kind::globstar, 0});
            ++i;
        } else if (pattern[i] == '*') {
            tokens.push_back({Kind::star, 0});
        } else {
            tokens.push_back({Kind::literal, pattern[i]});
        }
    }
    // reached[i]: the first i tokens match the text read so far. A star may
    // match nothing, so reaching it also reaches the token after it.
    const std::size_t count = tokens.size();
    std::vector<char> reached(count + 1, 0);
    std::vector<char> next(count + 1, 0);
    const auto skip_empty_stars = [&](std::vector<char>& states) {
        // Going upwards lets one pass carry a mark over a whole run of stars, because the position
        // set here is looked at on the next turn.
        for (std::size_t i = 0; i < count; ++i) {
            if (states[i] && tokens[i].kind != Kind::literal) states[i + 1] = 1;
        }
    };
    reached[0] = 1;
    skip_empty_stars(reached);
    for (const char c : text) {
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        // For "a*" and "ab", the positions start as {0}, become {1, 2} after "a" and stay {1, 2}
        // after "b"; 2 is the end of the pattern, so the text matches.
        for (std::size_t i = 0; i < count; ++i) {
            if (!reached[i]) continue;
            const Token& token = tokens[i];
            const bool literal = token.kind == Kind::literal;
            if (literal ? token.literal == c : token.kind == Kind::globstar || c != '/') {
                // A literal moves one position on. A star stays, ready to take more, and
                // skip_empty_stars adds the step past it.
                next[literal ? i + 1 : i] = 1;
                alive = true;
            }
        }
        // With no position left, no later character can bring the match back.
        if (!alive) return false;
        skip_empty_stars(next);
        reached.swap(next);
    }
    // Only the position after the last token counts, so the pattern must cover the whole text. An
    // empty pattern matches only an empty text.
    return reached[count] != 0;
}

}  // namespace config
