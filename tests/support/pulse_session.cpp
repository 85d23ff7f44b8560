#include "pulse_session.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// What the script exports; each is set here while the session runs.
const std::vector<std::string> exported = {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_COOKIE", "PULSE_CLIENTCONFIG",
                                           "TARNWICK_PULSE_PID"};

}  // namespace

PulseSession::PulseSession(bool dead) {
  std::vector<std::string> argv{TARNWICK_WITH_PULSEAUDIO};
  if (dead) argv.push_back("--dead");
  // The script's command prints what it was given and waits for the end of
  // its input; then the script stops the daemon.
  argv.insert(argv.end(), {"/bin/sh", "-c", "env; echo READY; exec cat >/dev/null"});
  wrapper_ = std::make_unique<ChildProcess>(argv);
  std::map<std::string, std::string> values;
  while (auto line = wrapper_->read_line(30s)) {
    if (*line == "READY") break;
    const auto equals = line->find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line->substr(0, equals);
    if (std::find(exported.begin(), exported.end(), name) != exported.end()) values[name] = line->substr(equals + 1);
  }
  if (!values.count("PULSE_SERVER")) {
    failure_ = "with-pulseaudio did not start: " + wrapper_->standard_error();
    return;
  }
  for (const std::string& name : exported) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? old : "";
    setenv(name.c_str(), values[name].c_str(), 1);
  }
  if (!values["TARNWICK_PULSE_PID"].empty()) daemon_pid_ = std::stoi(values["TARNWICK_PULSE_PID"]);
}

PulseSession::~PulseSession() {
  for (const auto& [name, value] : saved_) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (!wrapper_) return;
  wrapper_->close_input();
  wrapper_->wait(15s);
}

}  // namespace testing_support
