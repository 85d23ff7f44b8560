// The URL opener's check on any text: only http, https, mailto and tel URLs
// without spaces or control characters are ever opened.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "scopes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(fuzz::text(data, size));
  const auto refusal = config::check_open_url(fuzz::opener_scopes(), url);
  if (refusal) {
    fuzz::require(*refusal == "Not allowed to open url " + url, "another refusal text");
    return 0;
  }
  const bool known_scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
                            url.rfind("mailto:", 0) == 0 || url.rfind("tel:", 0) == 0;
  fuzz::require(known_scheme, "a URL of another scheme would be opened");
  fuzz::require(std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }),
                "a URL with a space or control character would be opened");
  return 0;
}
