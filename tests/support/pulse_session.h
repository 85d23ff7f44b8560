#pragma once
// A private PulseAudio daemon for one test, the twin of with-pulseaudio for
// GoogleTest executables: it runs that script and takes over the variables
// it exports (PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_COOKIE,
// PULSE_CLIENTCONFIG), so sound clients of this process and the pactl and
// pacmd it runs reach only that daemon. Its devices are the script's:
// sinks "Speakers" (speakers) and "micfeed" (micfeed), and the source
// "TestMic" (testmic) over micfeed's monitor.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "test_process.h"

namespace testing_support {

class PulseSession {
 public:
  // `dead`: no daemon, PULSE_SERVER points at a socket nobody listens on.
  explicit PulseSession(bool dead = false);
  // Stops the daemon (waiting until it is gone) and restores the variables.
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Empty when the daemon runs; else what went wrong.
  const std::string& failure() const { return failure_; }
  pid_t daemon_pid() const { return daemon_pid_; }

 private:
  std::unique_ptr<ChildProcess> wrapper_;
  std::map<std::string, std::string> saved_;
  std::string failure_;
  pid_t daemon_pid_ = -1;
};

}  // namespace testing_support
