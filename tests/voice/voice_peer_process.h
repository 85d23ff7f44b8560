#pragma once

// The voice peer (tools/voice-peer) as a child process: its events are JSON
// lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_lines_process.h"

namespace voice::test {

class VoicePeerProcess : public JsonLinesProcess {
 public:
  // `program` is the voice peer; `args` its options after the server's.
  VoicePeerProcess(const std::string& program, std::uint16_t port, std::vector<std::string> args)
      : JsonLinesProcess(command(program, port, std::move(args))) {}
  ~VoicePeerProcess() { quit(); }

  // The session of the user `name` once the peer has seen it join.
  std::optional<std::uint32_t> session_of(const std::string& name,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    rewind();
    const auto joined = wait_for(
        [&](const json& e) { return e.value("event", "") == "user_joined" && e.value("name", "") == name; }, limit);
    if (!joined) return std::nullopt;
    return joined->at("session").get<std::uint32_t>();
  }

  // Leaves the server and ends; its exit status, or -1 while it still runs.
  int quit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!quit_sent_) process().write_line("quit");
    quit_sent_ = true;
    return process().wait(limit);
  }

 private:
  static std::vector<std::string> command(const std::string& program, std::uint16_t port,
                                          std::vector<std::string> args) {
    std::vector<std::string> argv{program, "--host", "127.0.0.1", "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  bool quit_sent_ = false;
};

}  // namespace voice::test
