// The HTTP bridge's reader of a page's fetch request on any arguments: a
// request it accepts has a method token, a URL inside the scope that reads
// the same when checked again, and headers that cannot split the request.

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "fuzz_support.h"
#include "scopes.h"
#include "shell/page_message.h"
#include "shell/plugins/http/http_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = shell::parse_page_message(fuzz::text(data, size));
  if (!message) return 0;
  // The bridge takes its arguments as the library's default JSON type.
  const nlohmann::json args = nlohmann::json::parse(message.value().args.dump());
  std::string error;
  const auto spec = shell::parse_request(args, fuzz::http_scopes(), error);
  if (!spec) {
    fuzz::require(!error.empty(), "a refusal without a text");
    return 0;
  }
  fuzz::require(!spec->method.empty(), "no method");
  fuzz::require(std::none_of(spec->method.begin(), spec->method.end(),
                             [](unsigned char c) { return std::islower(c) || c <= ' ' || c >= 0x7f; }),
                "a method that is not an upper-case token");
  const auto again = config::check_http_url(fuzz::http_scopes(), spec->url.text);
  fuzz::require(again.url.has_value(), "the URL sent is not inside the scope");
  fuzz::require(again.url->text == spec->url.text, "the URL sent changes when read again");
  for (const auto& [name, value] : spec->headers) {
    fuzz::require(!name.empty() && name.find_first_of(":\r\n \t") == std::string::npos, "a header name that splits");
    fuzz::require(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "a header value that splits");
    const auto lower = shell::lower_ascii(name);
    fuzz::require(lower != "host" && lower != "content-length" && lower != "transfer-encoding",
                  "a header the bridge keeps for itself");
  }
  return 0;
}
