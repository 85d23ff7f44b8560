#include "config/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha256_base64(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return reinterpret_cast<char*>(out);
}

const config::EmbeddedAssetTable& table() {
  static const auto compiled = config::EmbeddedAssetTable::compiled_in();
  return compiled;
}

TEST(EmbeddedAssets, EveryEntryDecodesToTheBuiltFile) {
  const fs::path root = TARNWICK_SOURCE_DIR;
  ASSERT_FALSE(table().entries().empty());
  for (const auto& entry : table().entries()) {
    const std::string path(entry.path);
    const std::string tiles = "/map-packs/gateway-v0.21.772/tiles/";
    fs::path source = path.starts_with(tiles)         ? fs::path(TARNWICK_MAP_TILES_DIR) / path.substr(tiles.size())
                      : path.starts_with("/map-packs/") ? root / path.substr(1)
                                                        : root / "frontend/dist" / path.substr(1);
    auto decoded = table().get(path);
    ASSERT_TRUE(decoded) << path;
    EXPECT_EQ(as_text(decoded->bytes), read_file(source)) << path;
    EXPECT_LT(entry.stored.size(), decoded->bytes.size() + 64) << path;
  }
}

TEST(EmbeddedAssets, PageReferencesTheEmbeddedScriptAndStylesheet) {
  auto page = table().get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  const std::string html = as_text(page->bytes);
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(html, script, std::regex(R"re(<script type="module" crossorigin src="(/assets/index-[^"]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"re(<link rel="stylesheet" crossorigin href="(/assets/index-[^"]+\.css)")re")));
  auto js = table().get(script[1].str());
  auto css = table().get(style[1].str());
  ASSERT_TRUE(js);
  ASSERT_TRUE(css);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the page must hold no inline script";

  // The script hash the policy carries is the decoded script's real digest.
  const std::string expected = "'sha256-" + sha256_base64(as_text(js->bytes)) + "'";
  ASSERT_EQ(table().global_script_hashes().size(), 1u);
  EXPECT_EQ(table().global_script_hashes()[0], expected);
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(table().csp_hashes("/index.html"), std::vector<std::string>{expected});
}

// The seven files of the page and the pack, and beside them only the tiles
// cut from the basemap: 256-pixel tiles counted from the top left corner for
// every zoom from 0 down to -6, each level half the size of the one above.
TEST(EmbeddedAssets, TheSevenFilesAndTheBasemapTiles) {
  const std::string pack = "/map-packs/gateway-v0.21.772/";
  std::set<std::string> fixed;
  std::map<int, std::set<std::pair<int, int>>> tiles;
  const std::regex tile_path(R"re(/map-packs/gateway-v0\.21\.772/tiles/(-?[0-9]+)/([0-9]+)/([0-9]+)\.webp)re");
  for (const auto& entry : table().entries()) {
    const std::string path(entry.path);
    std::smatch match;
    if (std::regex_match(path, match, tile_path)) {
      EXPECT_EQ(entry.content_type, "image/webp") << path;
      tiles[std::stoi(match[1])].insert({std::stoi(match[2]), std::stoi(match[3])});
    } else {
      fixed.insert(std::regex_replace(path, std::regex(R"re(/assets/index-[^.]+\.)re"), "/assets/index-HASH."));
    }
  }
  EXPECT_EQ(fixed, (std::set<std::string>{"/index.html", "/app-icon.svg", "/assets/index-HASH.js", "/assets/index-HASH.css",
                                          pack + "manifest.json", pack + "layers.json", pack + "basemap.webp"}));
  int width = 7800, height = 7817;
  std::size_t total = 0;
  for (int zoom = 0; zoom >= -6; --zoom) {
    std::set<std::pair<int, int>> expected;
    for (int x = 0; x * 256 < width; ++x)
      for (int y = 0; y * 256 < height; ++y) expected.insert({x, y});
    EXPECT_EQ(tiles[zoom], expected) << "zoom " << zoom;
    total += expected.size();
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  EXPECT_EQ(tiles.size(), 7u);
  EXPECT_EQ(total, 1303u);
}

TEST(EmbeddedAssets, ContentTypesOfTheFixedPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/app-icon.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : cases) {
    auto asset = table().get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->content_type, type) << path;
  }
}

TEST(EmbeddedAssets, UnknownRootAndWrongCasePathsFallBackToThePage) {
  for (const char* path : {"/", "", "/no/such/file.js", "/Index.html", "/INDEX.HTML", "/app-icon.SVG"}) {
    auto asset = table().resolve(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, "/index.html") << path;
  }
  EXPECT_FALSE(table().get("/Index.html")) << "paths are compared with their letter case";
  EXPECT_EQ(table().resolve("/app-icon.svg")->path, "/app-icon.svg");
}

// A small table of our own shows the lookup order and what happens to broken streams.
TEST(EmbeddedAssets, FallbackOrderAndBrokenStreams) {
  // Brotli streams of "page", "about", "docs" and a truncated one.
  static const std::uint8_t page[] = {0x8f, 0x01, 0x80, 0x70, 0x61, 0x67, 0x65, 0x03};
  static const std::uint8_t about[] = {0x0f, 0x02, 0x80, 0x61, 0x62, 0x6f, 0x75, 0x74, 0x03};
  static const std::uint8_t docs[] = {0x8f, 0x01, 0x80, 0x64, 0x6f, 0x63, 0x73, 0x03};
  static const std::uint8_t broken[] = {0x8f, 0x01, 0x80, 0x64};
  config::EmbeddedAssetTable own({{"/index.html", "text/html", page},
                                  {"/about.html", "text/html", about},
                                  {"/docs/index.html", "text/html", docs},
                                  {"/broken.js", "text/javascript", broken}},
                                 {}, {{"/index.html", {}}});
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "about"}, {"/docs", "docs"}, {"/docs/", "docs"}, {"/broken.js", "page"}, {"/missing", "page"},
  };
  for (const auto& [request, body] : cases) {
    auto asset = own.resolve(request);
    ASSERT_TRUE(asset) << request;
    EXPECT_EQ(as_text(asset->bytes), body) << request;
  }
  EXPECT_FALSE(own.get("/broken.js")) << "a stream that does not decode counts as missing";
  EXPECT_TRUE(own.csp_hashes("/about.html").empty());
}

}  // namespace
