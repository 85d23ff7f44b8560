#pragma once

#include <string>
#include <string_view>

namespace platform {

// The per-user application-data folder of the application `identifier`
// ($XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>).
std::string app_data_dir(std::string_view identifier);

}  // namespace platform
