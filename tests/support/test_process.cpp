/*
 * Gives tests a child process on three pipes, a shell command runner, a temporary folder and a
 * listener that counts connections. read_line and wait work by short polls and drain standard
 * error on each round into err_text_, so a child that writes much there is not stuck while either
 * runs. wait fills status_ once the child is reaped; from then on the result comes from there and
 * terminate does nothing.
 */
#include "test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    close(in_pipe[1]);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // The child leads its own process group, so a signal to -pid_ also reaches the processes it
    // starts.
    setpgid(0, 0);
    for (const auto& [key, value] : env) {
      // An empty value removes the variable instead of setting it to an empty string.
      if (value.empty()) {
        unsetenv(key.c_str());
      } else {
        setenv(key.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path. If it fails, _exit(127) ends the copy
    // without running the test program's exit handlers, and wait answers 127.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops its copies of the child's ends; while it held the write end of out_pipe,
  // read_line would never see the output end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  // Non-blocking, so standard_error takes what is there and returns.
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  terminate();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void ChildProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    // Covers a child that has not yet reached setpgid, when no group with its number exists.
    kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Lines already in buffer_ are answered even when the time is up, since the buffer is searched
    // first.
    if (left <= 0) return std::nullopt;
    // Standard error is drained as we go: a child blocked on a full pipe would hang.
    standard_error();
    pollfd fd{out_, POLLIN, 0};
    // Slices of at most 100 ms bring the loop back to drain standard error during a long wait.
    const int ready = poll(&fd, 1, static_cast<int>(std::min<long>(left, 100)));
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    standard_error();
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      kill(-pid_, SIGKILL);  // web processes left behind
      return *status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void ChildProcess::write_line(const std::string& line) {
  signal(SIGPIPE, SIG_IGN);  // a child that has ended answers EPIPE instead
  const std::string text = line + "\n";
  (void)!write(in_, text.data(), text.size());
}

std::string ChildProcess::standard_error() {
  char chunk[4096];
  ssize_t n;
  while ((n = read(err_, chunk, sizeof chunk)) > 0) err_text_.append(chunk, static_cast<std::size_t>(n));
  return err_text_;
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

std::string wait_for_output(const std::string& command, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string output;
  // The command runs at least once, even with a timeout of zero.
  do {
    output = run_command(command);
    if (output.find(needle) != std::string::npos) return output;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  return output;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

struct ConnectionCounter::State {
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

ConnectionCounter::ConnectionCounter() : state_(new State) {
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(socket_, 16);
  socklen_t length = sizeof address;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  state_->thread = std::thread([this] {
    while (!state_->stop) {
      pollfd fd{socket_, POLLIN, 0};
      // Waking every 50 ms lets the thread notice stop when nobody connects.
      if (poll(&fd, 1, 50) <= 0) continue;
      const int client = accept(socket_, nullptr, nullptr);
      if (client < 0) continue;
      ++state_->accepted;
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(client, reply, sizeof reply - 1);
      close(client);
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  // The thread uses socket_ and state_, so both may go only after the join.
  state_->stop = true;
  state_->thread.join();
  close(socket_);
  delete state_;
}

int ConnectionCounter::accepted() const { return state_->accepted; }

}  // namespace testing_support
