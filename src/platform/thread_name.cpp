/*
 * Names the calling thread through pthreads, cutting the name first because pthread_setname_np
 * rejects one that is too long.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

std::string system_thread_name(std::string_view name) {
  return std::string(name.substr(0, max_thread_name_bytes));
}

void name_this_thread(std::string_view name) {
  pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
}

}  // namespace platform
