/*
 * Answers requests for embedded files by trying a few candidate paths against an exact-path index,
 * then decompressing the stored stream afresh into bytes the caller owns. The table only views the
 * path and stream bytes, so their storage must outlive it.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

namespace config {

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<EmbeddedAsset> entries,
                                       std::vector<std::string> global_script_hashes,
                                       std::map<std::string, std::vector<std::string>> page_hashes)
    : entries_(std::move(entries)),
      global_script_hashes_(std::move(global_script_hashes)),
      page_hashes_(std::move(page_hashes)) {
  // When two entries share a path, emplace keeps the first and the later one is not served.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].path, i);
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // The floor keeps the doubling below from sticking at zero on empty input. With 3000 stored
  // bytes that unpack to 10000, the buffer grows 3000, 6000, 12000.
  std::vector<std::uint8_t> out(stored.size() < 1024 ? 1024 : stored.size());
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t total_out = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (total_out == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - total_out;
    // Computed again on each pass, because resize may have moved the buffer.
    std::uint8_t* next_out = out.data() + total_out;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, &total_out);
  }
  // All input was offered at once, so a truncated stream ends the loop asking for more and is
  // refused below.
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream mean the stored data is not one stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(total_out);
  return out;
}

std::optional<DecodedAsset> EmbeddedAssetTable::get(std::string_view path) const {
  auto found = index_.find(path);
  if (found == index_.end()) return std::nullopt;
  const EmbeddedAsset& entry = entries_[found->second];
  auto bytes = brotli_decode(entry.stored);
  if (!bytes) return std::nullopt;
  return DecodedAsset{std::string(entry.path), std::string(entry.content_type), std::move(*bytes)};
}

std::optional<DecodedAsset> EmbeddedAssetTable::resolve(std::string_view path) const {
  std::string request(path);
  std::string trimmed = request;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // "/a/" tries "/a/", "/a/.html" and "/a/index.html". A candidate that fails to decode is passed
  // over like a missing one.
  for (const std::string& candidate : {request, request + ".html", trimmed + "/index.html"}) {
    if (auto asset = get(candidate)) return asset;
  }
  return get("/index.html");
}

std::vector<std::string> EmbeddedAssetTable::csp_hashes(std::string_view page_path) const {
  std::vector<std::string> hashes = global_script_hashes_;
  // Exact lookup, without the fallbacks of resolve; an unknown page gets the global hashes alone.
  if (auto page = page_hashes_.find(std::string(page_path)); page != page_hashes_.end()) {
    hashes.insert(hashes.end(), page->second.begin(), page->second.end());
  }
  return hashes;
}

}  // namespace config
