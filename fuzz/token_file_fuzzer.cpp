// The token file (the protected store's fallback, read while no Secret
// Service answers) on any content: the store reads back exactly the bytes
// the file holds, and the page bridge's check keeps them only when they are
// a bearer token of at most 4096 bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/secret_entries.h"
#include "fuzz_support.h"
#include "platform/secret_store.h"
#include "shell/bearer_token.h"

namespace {

// A private folder for this run, removed when the run ends.
const std::filesystem::path& data_folder() {
  static char folder[] = "/tmp/tarnwick-token-fuzz-XXXXXX";
  static const std::filesystem::path* made = [] {
    if (::mkdtemp(folder) == nullptr) fuzz::fail("no temporary folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return new std::filesystem::path(folder);
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No session bus: the store settles on its file at the first read.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-token-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::SystemSecretStore store(app::bearer_token_entry, data_folder());
  static const std::regex bearer("[A-Za-z0-9._~+/-]+=*");
  const std::string content(fuzz::text(data, size));
  const auto file = store.fallback_file();
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const platform::SecretResult read = store.get();
  fuzz::require(read.ok, "the token file could not be read");
  fuzz::require(read.value == content, "the token read differs from the file");
  // The library's regex recurses per character: only short texts go to it.
  const bool usable = content.size() <= shell::kMaxBearerTokenBytes && std::regex_match(content, bearer);
  fuzz::require(shell::is_usable_bearer_token(content) == usable, "the bearer-token check disagrees");
  return 0;
}
