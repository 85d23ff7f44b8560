#pragma once
// The front end's files, compiled into the program as raw brotli streams.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct EmbeddedAsset {
  std::string_view path;          // absolute request path, compared exactly
  std::string_view content_type;
  std::span<const std::uint8_t> stored;  // one raw brotli stream
};

struct DecodedAsset {
  std::string path;  // the path that was served (after fallbacks)
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable(std::vector<EmbeddedAsset> entries, std::vector<std::string> global_script_hashes,
                     std::map<std::string, std::vector<std::string>> page_hashes);

  // The table the build compiled into this program.
  static EmbeddedAssetTable compiled_in();

  // Decodes the entry stored under exactly `path`; a missing path or a stream
  // that does not decode gives nothing. Decodes on every call.
  std::optional<DecodedAsset> get(std::string_view path) const;

  // What the shell serves for a request path: the path itself, then with
  // ".html", then with "/index.html" appended, and otherwise the page.
  std::optional<DecodedAsset> resolve(std::string_view path) const;

  // The hashes the shell adds to a page's script-src: the global script
  // hashes followed by the page's own.
  std::vector<std::string> csp_hashes(std::string_view page_path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }
  const std::vector<std::string>& global_script_hashes() const { return global_script_hashes_; }

 private:
  std::vector<EmbeddedAsset> entries_;
  std::map<std::string_view, std::size_t> index_;
  std::vector<std::string> global_script_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// Decodes one raw brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

}  // namespace config
