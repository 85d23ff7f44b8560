#pragma once
// Helpers for tests that drive a whole program: start it with its own
// environment, read its output line by line, stop it, and ask the X server.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env`; standard output
  // and standard error are captured separately.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or nothing when the time runs out or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the process to end: its exit status, 128 + the signal that killed it, or -1 when it still runs after `timeout`.
  int wait(std::chrono::milliseconds timeout);
  std::string standard_error();
  // Writes one line to the process's standard input.
  void write_line(const std::string& line);
  // Closes the process's standard input: it reads the end of its input.
  void close_input();
  pid_t pid() const { return pid_; }
  void terminate();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::string err_text_;
  std::optional<int> status_;
};

// Runs a shell command and answers its standard output.
std::string run_command(const std::string& command);

// Polls `command` until its output contains `needle`; answers the last output.
std::string wait_for_output(const std::string& command, const std::string& needle, std::chrono::milliseconds timeout);

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP listener on a free loopback port that counts the connections it accepts.
class ConnectionCounter {
 public:
  ConnectionCounter();
  ~ConnectionCounter();
  int port() const { return port_; }
  int accepted() const;

 private:
  int socket_ = -1;
  int port_ = 0;
  struct State;
  State* state_;
};

}  // namespace testing_support
