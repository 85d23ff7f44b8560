// The window-state file's reader on any bytes: a file it cannot understand
// holds nothing and is never written over; one it can is written back with
// every entry it held, and what is written reads back the same.

#include <cstdint>

#include "fuzz_support.h"
#include "shell/plugins/window_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = shell::read_window_state(fuzz::text(data, size));
  if (file.damage) {
    fuzz::require(file.entries.empty() && file.windows.empty() && file.unreadable.empty(), "a damaged file held entries");
    fuzz::require(shell::writing_loses_damaged_state(file, {}), "a damaged file would be written over");
    return 0;
  }
  fuzz::require(file.windows.size() + file.unreadable.size() == file.entries.size(), "an entry went missing");
  fuzz::require(!shell::writing_loses_damaged_state(file, file.windows),
                "writing back what was read would lose something");
  // Every window written as it was read, and one more that was not there.
  auto current = file.windows;
  current["fuzz-window"] = shell::WindowGeometry{800, 600, 1, 2, 3, 4, true, false, true, false};
  const auto again = shell::read_window_state(shell::window_state_text(file, current));
  fuzz::require(!again.damage, "what was written does not read");
  fuzz::require(again.windows == current, "the windows do not read back as written");
  fuzz::require(again.entries.size() == file.entries.size() + (file.entries.contains("fuzz-window") ? 0 : 1),
                "entries were dropped or added");
  return 0;
}
