/*
 * Checks what a page asks for, gathers what a server's header lines say, and shapes a body as JSON
 * for the way back. The functions keep no state of their own: parse_request fills a local spec and
 * hands it out only once the method, URL, headers and data have all passed, in that order, so the
 * first fault decides the error text. read_header_line builds its result across calls in the
 * caller's head, so the lines must come in order of arrival.
 */
#include "shell/plugins/http/http_messages.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/utf_text.h"

namespace shell {
namespace {

// An empty text is no token. Spaces, colons and line breaks are outside the set, so a header name
// that passes cannot end early or begin another line.
bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A line break would let a value start a header line of its own, and a NUL would cut it short
// wherever it is read as a C string. An empty value passes.
bool is_header_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return c == '\r' || c == '\n' || c == '\0';
    });
}

// Headers that decide where and how the request travels belong to the bridge.
bool is_reserved_header(std::string_view lower_name) {
    // The entries are lower case and compared exactly, so the caller must lower the name first:
    // "Host" itself would not match.
    static constexpr std::array<std::string_view, 10> reserved = {
        "host", "content-length", "transfer-encoding", "connection", "keep-alive",
        "upgrade", "te", "trailer", "expect", "proxy-authorization"};
    return std::find(reserved.begin(), reserved.end(), lower_name) != reserved.end();
}

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<HttpRequestSpec> parse_request(const nlohmann::json& args,
                                             const std::vector<config::ScopeGrant>& scopes,
                                             std::string& error) {
    // The key is looked for before it is indexed, because operator[] on a const json object must
    // not be given a missing key.
    if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object()) {
        error = "fetch needs a clientConfig object";
        return std::nullopt;
    }
    const auto& config = args["clientConfig"];
    HttpRequestSpec spec;
    // Only a missing key becomes GET; an explicit null stays null and is refused below.
    const auto method = config.value("method", nlohmann::json("GET"));
    if (!method.is_string() || !is_token(method.get<std::string>())) {
        error = "invalid HTTP method";
        return std::nullopt;
    }
    spec.method = method.get<std::string>();
    std::transform(spec.method.begin(), spec.method.end(), spec.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!config.contains("url") || !config["url"].is_string()) {
        error = "fetch needs a url text";
        return std::nullopt;
    }
    auto check = config::check_http_url(scopes, config["url"].get<std::string>());
    if (!check.url) {
        error = std::move(check.refusal);
        return std::nullopt;
    }
    // The spec keeps the URL the check handed back, not the page's own text, so later steps work
    // from the form that passed.
    spec.url = std::move(*check.url);

    const auto headers = config.value("headers", nlohmann::json::array());
    if (!headers.is_array() && !headers.is_null()) {
        error = "headers must be a list of [name, value] pairs";
        return std::nullopt;
    }
    // An explicit null counts as no headers, just like a missing key.
    for (const auto& pair : headers.is_null() ? nlohmann::json::array() : headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            error = "headers must be a list of [name, value] pairs";
            return std::nullopt;
        }
        const auto name = pair[0].get<std::string>();
        const auto value = pair[1].get<std::string>();
        if (!is_token(name) || !is_header_value(value)) {
            error = "invalid header " + name;
            return std::nullopt;
        }
        if (is_reserved_header(lower_ascii(name))) {
            error = "header not allowed: " + name;
            return std::nullopt;
        }
        spec.headers.emplace_back(name, value);
    }

    // Missing or null data leaves the body unset, while "" and [] give a body that is present but
    // empty.
    const auto data = config.value("data", nlohmann::json());
    if (data.is_string()) {
        spec.body = data.get<std::string>();
    } else if (data.is_array()) {
        std::string bytes;
        for (const auto& byte : data) {
            // The type test must come first, since get throws on a text. 255 passes; 256, -1 and
            // 1.0 do not. An unsigned number too large for long long turns negative and is refused
            // too.
            if (!byte.is_number_integer() || byte.get<long long>() < 0 || byte.get<long long>() > 255) {
                error = "data must be a text or a list of bytes";
                return std::nullopt;
            }
            bytes.push_back(static_cast<char>(byte.get<int>()));
        }
        spec.body = std::move(bytes);
    } else if (!data.is_null()) {
        error = "data must be a text or a list of bytes";
        return std::nullopt;
    }
    return spec;
}

void read_header_line(std::string_view line, HttpResponseHead& head) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        head.headers.clear();
        const auto first = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 on, "Not
        // Found", is kept. "HTTP/2 200" has no second space and gives an empty text.
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        head.status_text = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
        return;
    }
    const auto colon = line.find(':');
    // This also passes over the blank line that ends a head.
    if (colon == std::string_view::npos) return;
    // Only the first colon splits, so "Host: a:80" gives the value "a:80".
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

nlohmann::json body_for_page(std::string body) {
    // Text travels as one JSON string; a list with one element per byte is
    // many times larger to build, send and read.
    if (platform::is_valid_utf8(body)) return nlohmann::json(std::move(body));
    // nlohmann's dump by default throws on a string that is not UTF-8, so such bytes have to
    // travel as numbers.
    auto bytes = nlohmann::json::array();
    auto& list = bytes.get_ref<nlohmann::json::array_t&>();
    list.reserve(body.size());
    // Read as unsigned char, the byte 0xFF becomes 255 and not -1, the range parse_request accepts
    // for data.
    for (const unsigned char byte : body) list.emplace_back(byte);
    return bytes;
}

}  // namespace shell
