// The push-to-talk binding parser on any text the page may send: a blank text
// is no binding; otherwise one key per "+"-separated piece, each the key of
// that piece alone, or the refusal naming the first piece that is no key. A
// change of ASCII letter case changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/utf_text.h"
#include "voice/transmit/ptt_binding.h"

namespace {

constexpr std::string_view refusal = "Unsupported push-to-talk key: ";

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    out.push_back(platform::trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) return out;
    start = plus + 1;
  }
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto parsed = voice::parse_ptt_binding(text);
  const bool blank = platform::trim_white_space(text).empty();
  const std::vector<std::string_view> parts = pieces(text);

  if (parsed.ok()) {
    const auto& keys = parsed.value();
    fuzz::require(keys.has_value() != blank, "a blank text is exactly no binding");
    if (keys) {
      fuzz::require(keys->size() == parts.size(), "one key per piece");
      for (std::size_t i = 0; i < parts.size(); ++i) {
        fuzz::require(voice::parse_ptt_key(parts[i]) == (*keys)[i], "each key is its piece's");
        fuzz::require((*keys)[i] >= 0 && (*keys)[i] <= 0xFF, "a virtual-key code");
      }
    }
  } else {
    fuzz::require(!blank, "a blank text is no refusal");
    const std::string& error = parsed.error();
    fuzz::require(error.starts_with(refusal), "a refusal names the key");
    const std::string_view named = std::string_view(error).substr(refusal.size());
    std::size_t first_bad = 0;
    while (first_bad < parts.size() && voice::parse_ptt_key(parts[first_bad])) ++first_bad;
    fuzz::require(first_bad < parts.size() && parts[first_bad] == named, "the first piece that is no key");
  }

  const auto upper = voice::parse_ptt_binding(ascii_upper(text));
  fuzz::require(upper.ok() == parsed.ok(), "letter case changed the outcome");
  if (parsed.ok()) fuzz::require(upper.value() == parsed.value(), "letter case changed the keys");
  return 0;
}
