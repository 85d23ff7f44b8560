// The HTTP bridge's readers of what comes from outside: a page's fetch
// request and the header lines of a server's answer; and the form in which a
// response body goes back to the page. No libcurl, so they can be tested
// and fuzzed alone.
#pragma once

#include "config/command_access.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestSpec {
    std::string method;  // upper case
    config::NormalisedHttpUrl url;
    HttpHeaderList headers;
    std::optional<std::string> body;
};

// Reads fetch's arguments {clientConfig: {method, url, headers, data}}: a
// method token, a URL the scopes admit, [name, value] header pairs without
// line breaks (those that decide how the request travels are the bridge's),
// and data as text or a list of bytes. Nothing and `error` set on bad input.
std::optional<HttpRequestSpec> parse_request(const nlohmann::json& args,
                                             const std::vector<config::ScopeGrant>& scopes,
                                             std::string& error);

// What the header lines of one answer said: the reason text of its status
// line and its headers, in order.
struct HttpResponseHead {
    std::string status_text;
    HttpHeaderList headers;
};

// Takes one header line as it arrived (line break included). A status line
// starts a new head: after "100 Continue" or a redirect only the last counts.
void read_header_line(std::string_view line, HttpResponseHead& head);

// A response body as the page receives it: the text itself when it is
// UTF-8, else the list of its bytes.
nlohmann::json body_for_page(std::string body);

std::string lower_ascii(std::string_view text);

}  // namespace shell
