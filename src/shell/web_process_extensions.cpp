/*
 * Finds the heap-trim module beside the running executable and points a WebKit context at its
 * folder; without the module the context is left as it was.
 */
#include "shell/web_process_extensions.h"

#include <glib.h>

#include <memory>

namespace shell {

std::string web_process_extensions_dir(const std::string& program) {
  std::unique_ptr<gchar, decltype(&g_free)> folder(g_path_get_dirname(program.c_str()), g_free);
  std::unique_ptr<gchar, decltype(&g_free)> dir(
      g_build_filename(folder.get(), kWebProcessExtensionsFolder, nullptr), g_free);
  std::unique_ptr<gchar, decltype(&g_free)> module(g_build_filename(dir.get(), kHeapTrimExtension, nullptr), g_free);
  if (!g_file_test(module.get(), G_FILE_TEST_IS_REGULAR)) return {};
  return dir.get();
}

void use_web_process_extensions(WebKitWebContext* context) {
  // The link names the executable whatever the working directory or argv[0]. If it cannot be read,
  // program is null and the empty dir leads to the message below.
  std::unique_ptr<gchar, decltype(&g_free)> program(g_file_read_link("/proc/self/exe", nullptr), g_free);
  const std::string dir = program ? web_process_extensions_dir(program.get()) : std::string();
  if (dir.empty()) {
    g_message("no %s beside the program: the web process runs without it", kHeapTrimExtension);
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

}  // namespace shell
