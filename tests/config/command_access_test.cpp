#include "config/command_access.h"

#include <gtest/gtest.h>

#include "allowed_keys_fixture.h"

#include <string>
#include <vector>

namespace config {
namespace {

constexpr const char* origin = "https://api.tarnwick.test:8443";

TEST(CommandAccessData, AllowsExactlyTheFixtureKeysInByteOrderWithOneGrantEach) {
    const auto data = build_command_access_data(origin);
    const auto expected = allowed_key_fixture();
    ASSERT_EQ(expected.size(), 105u);

    std::vector<std::string> keys;
    for (const auto& [key, grants] : data.allowed) {
        keys.push_back(key);
        ASSERT_EQ(grants.size(), 1u) << key;
        const auto& grant = grants.front();
        EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "minimap", "prime-overlay"}))
            << key;
        EXPECT_TRUE(grant.webviews.empty()) << key;
        EXPECT_EQ(grant.context.kind, ExecutionContext::Kind::local) << key;
        if (key.rfind("plugin:http|", 0) != 0) {
            EXPECT_FALSE(grant.scope.has_value()) << key;
        }
    }
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(data.denied.empty());
    EXPECT_FALSE(data.has_app_permissions);
}

TEST(CommandAccessData, HttpGrantsNameTheirOwnScopesAndAllScopesAdmitTheApiBase) {
    const auto data = build_command_access_data(origin);
    const std::vector<std::pair<std::string, std::uint64_t>> numbers = {
        {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3},
        {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};
    for (const auto& [command, number] : numbers) {
        EXPECT_EQ(data.allowed.at("plugin:http|" + command).front().scope, number) << command;
    }
    ASSERT_EQ(data.command_scopes.size(), 5u);
    for (const auto& [number, scope] : data.command_scopes) {
        EXPECT_EQ(scope.allow,
                  (std::vector<nlohmann::json>{
                      {{"url", "https://api.tarnwick.test:8443/garage-api/v1/**"}}}))
            << number;
        EXPECT_TRUE(scope.deny.empty());
    }
    ASSERT_EQ(data.namespace_scopes.size(), 1u);
    const auto& opener = data.namespace_scopes.at("opener");
    EXPECT_EQ(opener.allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                         {{"url", "tel:*"}},
                                                         {{"url", "http://*"}},
                                                         {{"url", "https://*"}}}));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(CommandAccessData, CompiledOriginIsTheBuildSetting) {
    EXPECT_EQ(compiled_api_origin(), TARNWICK_API_ORIGIN);
    const auto data = build_command_access_data();
    EXPECT_EQ(data.command_scopes.at(1).allow.front()["url"],
              std::string(TARNWICK_API_ORIGIN) + "/garage-api/v1/**");
}

struct AuthorityCase {
    const char* command;
    const char* label;
    PageOrigin origin;
    bool allowed;
    std::size_t scopes;
};

TEST(CommandAuthority, DecidesByKeyLabelAndOrigin) {
    const CommandAuthority authority(build_command_access_data(origin), build_permission_catalog());
    const std::vector<AuthorityCase> cases = {
        {"plugin:window|inner_size", "main", PageOrigin::ours, true, 0},
        {"plugin:window|inner_size", "minimap", PageOrigin::ours, true, 0},
        {"plugin:window|inner_size", "prime-overlay", PageOrigin::ours, true, 0},
        {"plugin:http|fetch", "minimap", PageOrigin::ours, true, 1},
        {"plugin:http|fetch_cancel_body", "prime-overlay", PageOrigin::ours, true, 1},
        {"plugin:opener|open_url", "main", PageOrigin::ours, true, 1},
        {"plugin:event|listen", "main", PageOrigin::ours, true, 0},
        {"plugin:global-shortcut|register", "main", PageOrigin::ours, true, 0},
        {"plugin:window-state|filename", "main", PageOrigin::ours, true, 0},
        // never granted
        {"plugin:window|set_position", "main", PageOrigin::ours, false, 0},
        {"plugin:window|show", "minimap", PageOrigin::ours, false, 0},
        {"plugin:window|close", "main", PageOrigin::ours, false, 0},
        {"plugin:window|destroy", "main", PageOrigin::ours, false, 0},
        {"plugin:window|start_dragging", "prime-overlay", PageOrigin::ours, false, 0},
        {"plugin:webview|create_webview", "main", PageOrigin::ours, false, 0},
        {"plugin:app|app_hide", "main", PageOrigin::ours, false, 0},
        {"plugin:opener|open_path", "main", PageOrigin::ours, false, 0},
        {"plugin:global-shortcut|register_all", "main", PageOrigin::ours, false, 0},
        {"plugin:http", "main", PageOrigin::ours, false, 0},
        // other labels, including glob-looking ones, and foreign pages
        {"plugin:http|fetch", "settings", PageOrigin::ours, false, 0},
        {"plugin:http|fetch", "*", PageOrigin::ours, false, 0},
        {"plugin:http|fetch", "Main", PageOrigin::ours, false, 0},
        {"plugin:http|fetch", "main", PageOrigin::foreign, false, 0},
        // native commands: ours in any window, never from a foreign page
        {"raise_dashboard", "main", PageOrigin::ours, true, 0},
        {"voice_status", "prime-overlay", PageOrigin::ours, true, 0},
        {"raise_dashboard", "main", PageOrigin::foreign, false, 0},
    };
    for (const auto& c : cases) {
        const auto decision = authority.check(c.command, c.label, c.origin);
        EXPECT_EQ(decision.allowed(), c.allowed) << c.command << " in " << c.label;
        if (c.allowed) {
            EXPECT_EQ(decision.scopes.size(), c.scopes) << c.command;
        } else {
            EXPECT_EQ(decision.refusal, "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

TEST(CommandAuthority, ExplicitDenialWinsOverGrant) {
    auto data = build_command_access_data(origin);
    data.denied["plugin:http|fetch"] = {CommandGrant{{"mini*"}, {}, {}, std::nullopt}};
    const CommandAuthority authority(std::move(data), build_permission_catalog());
    EXPECT_FALSE(authority.check("plugin:http|fetch", "minimap", PageOrigin::ours).allowed());
    EXPECT_TRUE(authority.check("plugin:http|fetch", "main", PageOrigin::ours).allowed());
}

TEST(HttpScope, AdmitsOnlyPlainUrlsUnderTheApiBase) {
    const auto data = build_command_access_data("http://127.0.0.1:47800");
    const std::vector<ScopeGrant> scopes = {data.command_scopes.at(1)};
    struct Case {
        const char* url;
        const char* sent;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47800/garage-api/v1/companion/state",
         "http://127.0.0.1:47800/garage-api/v1/companion/state"},
        {"http://127.0.0.1:47800/garage-api/v1/companion/pair/status?pair_id=a%26b%20c&secret=x%2Fy%3Fz",
         "http://127.0.0.1:47800/garage-api/v1/companion/pair/status?pair_id=a%26b%20c&secret=x%2Fy%3Fz"},
        {"http://127.0.0.1:47800/garage-api/v1/companion/inbox/a%2Fb/claim-storage",
         "http://127.0.0.1:47800/garage-api/v1/companion/inbox/a%2Fb/claim-storage"},
        {"HTTP://127.0.0.1:47800/garage-api/v1/x#frag", "http://127.0.0.1:47800/garage-api/v1/x"},
        {"http://127.0.0.1:47801/garage-api/v1/companion/state", nullptr},
        {"http://127.0.0.1/garage-api/v1/companion/state", nullptr},
        {"https://127.0.0.1:47800/garage-api/v1/companion/state", nullptr},
        {"http://localhost:47800/garage-api/v1/companion/state", nullptr},
        {"http://evil.test/garage-api/v1/companion/state", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1x", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/../admin", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/./state", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/%2e%2e/admin", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/%2E./admin", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/a\\..\\b", nullptr},
        {"http://user:pw@127.0.0.1:47800/garage-api/v1/companion/state", nullptr},
        {"http://user@127.0.0.1:47800/garage-api/v1/companion/state", nullptr},
        {"http://127.0.0.1:47800@evil.test/garage-api/v1/x", nullptr},
        {"http://127.0.0.1:47800/garage-api/v1/a b", nullptr},
        {"file:///etc/passwd", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = check_http_url(scopes, c.url);
        if (c.sent) {
            ASSERT_TRUE(result.url.has_value()) << c.url << ": " << result.refusal;
            EXPECT_EQ(result.url->text, c.sent);
            EXPECT_EQ(result.url->origin, "http://127.0.0.1:47800");
        } else {
            EXPECT_FALSE(result.url.has_value()) << c.url;
            EXPECT_EQ(result.refusal,
                      std::string("url not allowed on the configured scope: ") + c.url);
        }
    }
}

TEST(HttpScope, DenyValuesAndDefaultPortsAreHonoured) {
    const std::vector<ScopeGrant> scopes = {
        {{{{"url", "https://api.test/v1/**"}}}, {{{"url", "https://api.test/v1/secret/*"}}}}};
    EXPECT_TRUE(check_http_url(scopes, "https://api.test:443/v1/a/b").url);
    EXPECT_TRUE(check_http_url(scopes, "https://API.test/v1/secret/a/b").url);
    EXPECT_FALSE(check_http_url(scopes, "https://api.test/v1/secret/a").url);
    EXPECT_FALSE(check_http_url({}, "https://api.test/v1/a").url);
}

TEST(OpenerScope, OpensOnlyTheFourSchemes) {
    const auto data = build_command_access_data(origin);
    const std::vector<ScopeGrant> scopes = {data.namespace_scopes.at("opener")};
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://tarnwick.test/pair?code=AB12", true},
        {"http://example.org/", true},
        {"mailto:someone@example.org", true},
        {"tel:+441234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"HTTPS://example.org/", false},
        {"https://", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n", false},
        {"ftp://example.org/", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        const auto refusal = check_open_url(scopes, url);
        EXPECT_EQ(!refusal.has_value(), allowed) << url;
        if (!allowed) {
            EXPECT_EQ(refusal, std::string("Not allowed to open url ") + url);
        }
    }
}

TEST(GlobMatch, SingleStarStaysInOneSegmentAndDoubleStarCrossesThem) {
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"/a/**", "/a/b/c", true},
        {"/a/**", "/a/", true},
        {"/a/**", "/a", false},
        {"/a/*/c", "/a/b/c", true},
        {"/a/*/c", "/a//c", true},
        {"/a/*", "/a/b/c", false},
        {"*.test", "api.test", true},
        {"*.test", "a/b.test", false},
        {"**.test", "a/b.test", true},
        {"***", "a/b", true},
        {"a**b*c", "a/x/b/c", false},
        {"a**b*c", "a/x/byc", true},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"/garage-api/v1/**", "/garage-api/v1/companion/state", true},
        {"/garage-api/v1/**", "/garage-api/v1x/state", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " against " << c.text;
    }
}

TEST(GlobMatch, ManyStarsThatCannotMatchAnswerAtOnce) {
    // Trying every way the stars could split the text would take longer than
    // any run of this test: over 10^20 ways here.
    const std::string text(400, 'a');
    EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_FALSE(glob_match("**a**a**a**a**a**a**a**a**a**a**a**a**a**a**a**a**b", text));
    EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

}  // namespace
}  // namespace config
