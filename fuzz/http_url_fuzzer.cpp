// URL normalisation and the scope check (with its percent decoding of path
// segments) on any text: a URL admitted is an http(s) URL of the scope's
// origin under its path, without user info or dot segments, and reads the
// same when checked again.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "scopes.h"

namespace {

// Percent-decoding as a server would read a path segment.
std::string decoded(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(fuzz::text(data, size));
  const auto check = config::check_http_url(fuzz::http_scopes(), url);
  if (!check.url) {
    fuzz::require(check.refusal == "url not allowed on the configured scope: " + url, "another refusal text");
    return 0;
  }
  const auto& admitted = *check.url;
  fuzz::require(admitted.origin == "http://127.0.0.1:47800", "another origin admitted");
  fuzz::require(admitted.text.rfind("http://127.0.0.1:47800/garage-api/v1/", 0) == 0, "another path admitted");
  fuzz::require(admitted.text.find('#') == std::string::npos, "a fragment is sent");
  const auto path_end = admitted.text.find('?');
  const std::string path = admitted.text.substr(0, path_end);
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = decoded(path.substr(start, end - start));
    fuzz::require(segment != "." && segment != "..", "a dot segment admitted");
    start = end + 1;
  }
  const auto again = config::check_http_url(fuzz::http_scopes(), admitted.text);
  fuzz::require(again.url && again.url->text == admitted.text, "the admitted URL changes when read again");
  return 0;
}
