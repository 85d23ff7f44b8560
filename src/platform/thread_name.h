#pragma once

#include <string>
#include <string_view>

namespace platform {

// The system keeps at most 15 bytes of a thread's name; longer names keep
// their first 15 bytes there while our code and logs use the full name.
inline constexpr std::size_t max_thread_name_bytes = 15;

// The part of `name` the system keeps.
std::string system_thread_name(std::string_view name);

// Names the calling thread.
void name_this_thread(std::string_view name);

}  // namespace platform
