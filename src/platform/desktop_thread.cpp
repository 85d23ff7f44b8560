/*
 * Wraps each job in a closure that alone opens and uses desktop_, on the worker thread, so no lock
 * is needed.
 */
#include "platform/desktop_thread.h"

namespace platform {

DesktopThread::DesktopThread(Opener open) : open_(std::move(open)), worker_("x11-desktop") {}

void DesktopThread::post(Job job) {
  worker_.post([this, job = std::move(job)] {
    if (!desktop_) desktop_ = open_();
    // Still null after a failed open, so only this job is dropped and the next one tries again.
    if (!desktop_) {
      log_edge_failure("desktop call", "the X display cannot be reached");
      return;
    }
    job(*desktop_);
  });
}

}  // namespace platform
