// Loaded by the web engine into each web process (see web_process_extensions.h).
//
// The web process allocates the script engine's heap blocks and decoded
// images with the system's malloc. glibc returns memory to the system only
// from the top of its heap, so blocks and images freed in the middle of it stay
// resident; the heap keeps growing while much of it is free. A trim hands
// the pages of those free stretches back; the few that the process reuses
// come back as fresh zero pages.
#include <glib.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr guint kTrimEverySeconds = 10;

gboolean trim_heap(gpointer) noexcept {
  malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) noexcept {
  g_timeout_add_seconds(kTrimEverySeconds, trim_heap, nullptr);
}
