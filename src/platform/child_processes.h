#pragma once

#include <string_view>

namespace platform {

// How many children of this process run (or ran, while not yet reaped) a
// program whose name (as the system keeps it, at most 15 bytes) begins with
// `prefix`.
int count_children_named(std::string_view prefix);

}  // namespace platform
