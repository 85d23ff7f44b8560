/*
 * Joins GLib's user data folder and the identifier into a path; it creates nothing.
 */
#include "platform/user_dirs.h"

#include <glib.h>

namespace platform {

std::string app_data_dir(std::string_view identifier) {
  return std::string(g_get_user_data_dir()) + "/" + std::string(identifier);
}

}  // namespace platform
