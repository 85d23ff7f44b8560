// The embedded asset lookup on any request path a page can ask for: it
// serves exactly one of the table's files, decoded whole (a path that names
// none gets the page), and never anything else.

#include <cstdint>
#include <string>

#include "config/embedded_assets.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::EmbeddedAssetTable table = config::EmbeddedAssetTable::compiled_in();
  const std::string path(fuzz::text(data, size));
  const auto asset = table.resolve(path);
  fuzz::require(asset.has_value(), "a request answered with nothing (the page is always there)");
  const auto exact = table.get(asset->path);
  fuzz::require(exact.has_value(), "served a path the table does not hold");
  fuzz::require(exact->bytes == asset->bytes, "the same file decoded differently");
  const bool named = asset->path == path || asset->path == path + ".html" ||
                     (asset->path.size() >= 11 && asset->path.substr(asset->path.size() - 11) == "/index.html");
  fuzz::require(named, "served a file the path does not name");
  return 0;
}
