// The HTTP bridge's reader of a server's header lines, and the form in which
// a body goes to the page, on any bytes: header names and values come out
// trimmed and whole, and a body goes as text exactly when the JSON writer
// takes it as UTF-8, byte for byte either way.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/plugins/http/http_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text(data, size);

  // The bytes as header lines, each as libcurl hands it over (with its break).
  shell::HttpResponseHead head;
  for (std::size_t start = 0; start < bytes.size();) {
    const auto end = bytes.find('\n', start);
    const auto line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start + 1);
    shell::read_header_line(line, head);
    start += line.size();
  }
  for (const auto& [name, value] : head.headers) {
    fuzz::require(name.find(':') == std::string::npos, "a colon inside a header name");
    fuzz::require(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                                    value.back() != '\t'),
                  "an untrimmed header value");
    fuzz::require(value.find('\n') == std::string::npos, "a line break inside a header value");
  }
  fuzz::require(head.status_text.find('\n') == std::string::npos, "a line break inside the status text");

  const nlohmann::json body = shell::body_for_page(std::string(bytes));
  bool writer_takes_it = true;
  try {
    (void)nlohmann::json(std::string(bytes)).dump();
  } catch (const nlohmann::json::type_error&) {
    writer_takes_it = false;
  }
  fuzz::require(body.is_string() == writer_takes_it, "text and bytes told apart unlike the JSON writer");
  if (body.is_string()) {
    fuzz::require(body.get_ref<const std::string&>() == bytes, "the text differs from the body");
  } else {
    fuzz::require(body.size() == bytes.size(), "a byte list of another length");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      fuzz::require(body[i].get<int>() == static_cast<unsigned char>(bytes[i]), "another byte in the list");
    }
  }
  return 0;
}
