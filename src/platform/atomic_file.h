#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes `content` to a new file (mode `mode`) beside `path`, flushes it and
// renames it over `path`, so a reader finds the old file or the whole new
// one, never half of it. Gives an error text naming `what`, empty on success.
std::string replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                         std::string_view what);

}  // namespace platform
