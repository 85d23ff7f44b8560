/*
 * Builds the replacement in a temporary sibling; once a step fails, `ok` skips the rest and the
 * temporary is removed.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                         std::string_view what) {
  // Same directory, since rename cannot cross file systems; mkostemp fills in the X's.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + "-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create " + std::string(what) + ": " + std::strerror(errno);
  // mkostemp creates the file as 0600; fchmod sets `mode` regardless of the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A short write of 60 of 100 bytes leaves 40 for the next pass.
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved because close may overwrite errno.
  const int failed_with = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The failing write or flush, else the rename, tells why.
    const std::string error =
        "cannot write " + std::string(what) + ": " + std::strerror(ok ? errno : failed_with);
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace platform
