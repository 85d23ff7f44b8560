// Build step: cuts a map pack's basemap into a pyramid of WebP tiles.
//
//   map_tiles PACK_DIR OUTPUT_DIR MIN_ZOOM
//
// Reads PACK_DIR/manifest.json for the basemap's file name and size, decodes
// the basemap and writes OUTPUT_DIR/{z}/{x}/{y}.webp for every zoom z from 0
// (one tile pixel per basemap pixel) down to MIN_ZOOM (each level half the
// size of the one above). Tiles are 256 x 256 and counted from the image's
// top left corner; tiles on the right and bottom edges are transparent
// beyond the image. The map shows these instead of the whole image, so the
// web engine never holds the decoded basemap (hundreds of megabytes).

#include <nlohmann/json.hpp>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTileSize = 256;
constexpr float kQuality = 80.0f;
constexpr int kMaxLevels = 16;

struct Level {
  int zoom = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows from the top, 3 bytes a pixel
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Level decode_basemap(const fs::path& pack) {
  const auto manifest = nlohmann::json::parse(read_file(pack / "manifest.json"));
  const std::string image = manifest.at("image").get<std::string>();
  if (image.empty() || image.find('/') != std::string::npos || image == "..") {
    throw std::runtime_error("manifest image must name a file in the pack");
  }
  const std::string bytes = read_file(pack / image);
  Level level;
  std::uint8_t* pixels = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                       &level.width, &level.height);
  if (pixels == nullptr) throw std::runtime_error(image + " is not a WebP image");
  level.rgb.assign(pixels, pixels + static_cast<std::size_t>(level.width) * level.height * 3);
  WebPFree(pixels);
  if (level.width != manifest.at("width").get<int>() || level.height != manifest.at("height").get<int>()) {
    throw std::runtime_error(image + " is " + std::to_string(level.width) + " x " + std::to_string(level.height) +
                             ", the manifest says otherwise");
  }
  return level;
}

// The next level down: each pixel the mean of the (up to) 2 x 2 pixels it covers.
Level halve(const Level& above) {
  Level level;
  level.zoom = above.zoom - 1;
  level.width = (above.width + 1) / 2;
  level.height = (above.height + 1) / 2;
  level.rgb.resize(static_cast<std::size_t>(level.width) * level.height * 3);
  for (int y = 0; y < level.height; ++y) {
    const int y0 = 2 * y;
    const int y1 = std::min(y0 + 1, above.height - 1);
    for (int x = 0; x < level.width; ++x) {
      const int x0 = 2 * x;
      const int x1 = std::min(x0 + 1, above.width - 1);
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int px, int py) { return above.rgb[(static_cast<std::size_t>(py) * above.width + px) * 3 + c]; };
        const int sum = at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1);
        level.rgb[(static_cast<std::size_t>(y) * level.width + x) * 3 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
    }
  }
  return level;
}

std::string encode_tile(const Level& level, int tx, int ty) {
  const int left = tx * kTileSize;
  const int top = ty * kTileSize;
  const int w = std::min(kTileSize, level.width - left);
  const int h = std::min(kTileSize, level.height - top);
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (w == kTileSize && h == kTileSize) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTileSize) * kTileSize * 3);
    for (int y = 0; y < kTileSize; ++y) {
      const auto* row = &level.rgb[(static_cast<std::size_t>(top + y) * level.width + left) * 3];
      std::copy(row, row + kTileSize * 3, &rgb[static_cast<std::size_t>(y) * kTileSize * 3]);
    }
    size = WebPEncodeRGB(rgb.data(), kTileSize, kTileSize, kTileSize * 3, kQuality, &out);
  } else {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kTileSize) * kTileSize * 4, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto* from = &level.rgb[(static_cast<std::size_t>(top + y) * level.width + left + x) * 3];
        auto* to = &rgba[(static_cast<std::size_t>(y) * kTileSize + x) * 4];
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = 255;
      }
    }
    size = WebPEncodeRGBA(rgba.data(), kTileSize, kTileSize, kTileSize * 4, kQuality, &out);
  }
  if (size == 0 || out == nullptr) throw std::runtime_error("WebP encoding failed");
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Job {
  const Level* level;
  int x;
  int y;
};

void write_tiles(const std::vector<Level>& levels, const fs::path& out_dir) {
  // Tiles of an earlier, larger basemap must not stay behind and be embedded.
  fs::remove_all(out_dir);
  std::vector<Job> jobs;
  for (const Level& level : levels) {
    const int columns = (level.width + kTileSize - 1) / kTileSize;
    const int rows = (level.height + kTileSize - 1) / kTileSize;
    for (int x = 0; x < columns; ++x) {
      fs::create_directories(out_dir / std::to_string(level.zoom) / std::to_string(x));
      for (int y = 0; y < rows; ++y) jobs.push_back({&level, x, y});
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> errors;
  std::mutex errors_lock;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (std::size_t j = next++; j < jobs.size() && !failed; j = next++) {
        const Job& job = jobs[j];
        try {
          write_file(out_dir / std::to_string(job.level->zoom) / std::to_string(job.x) /
                               (std::to_string(job.y) + ".webp"),
                           encode_tile(*job.level, job.x, job.y));
        } catch (const std::exception& e) {
          failed = true;
          std::lock_guard lock(errors_lock);
          errors.push_back(e.what());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (!errors.empty()) throw std::runtime_error(errors.front());
  std::cout << "map_tiles: " << jobs.size() << " tiles for zooms " << levels.back().zoom << " to 0\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: map_tiles PACK_DIR OUTPUT_DIR MIN_ZOOM\n";
    return 2;
  }
  try {
    const int min_zoom = std::stoi(argv[3]);
    if (min_zoom > 0 || min_zoom <= -kMaxLevels) throw std::runtime_error("MIN_ZOOM must be from 0 down to -15");
    std::vector<Level> levels;
    levels.push_back(decode_basemap(argv[1]));
    while (levels.back().zoom > min_zoom) levels.push_back(halve(levels.back()));
    write_tiles(levels, argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "map_tiles: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
