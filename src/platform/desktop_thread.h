#pragma once
// The desktop-wide calls that commands on the GTK thread need (foreground
// window, titles, minimising and activating other windows) run here instead:
// on one thread with its own X connection, so a slow or absent X server never
// blocks the windows. The connection is opened on that thread at first use,
// and again at a later use after an attempt failed.

#include <functional>
#include <memory>

#include "platform/serial_worker.h"
#include "platform/x11_desktop.h"

namespace platform {

class DesktopThread {
 public:
  using Opener = std::function<std::unique_ptr<X11Desktop>()>;
  using Job = std::function<void(X11Desktop&)>;

  explicit DesktopThread(Opener open = [] { return X11Desktop::open(); });
  DesktopThread(const DesktopThread&) = delete;
  DesktopThread& operator=(const DesktopThread&) = delete;

  // Runs `job` on the thread, in the order posted. Without a connection (no
  // X server answers) the job is skipped and that is logged.
  void post(Job job);

 private:
  Opener open_;
  std::unique_ptr<X11Desktop> desktop_;  // the thread's own
  SerialWorker worker_;                  // last: stopped before the rest goes
};

}  // namespace platform
