#pragma once

// A jittery link in front of a voice server on loopback, since this
// machine's kernel has no netem: one port for both TCP and UDP. TCP
// connections pass through as they are; every datagram, either way, is held
// for a random time between `least` and `most` and released in order, as a
// link with uneven delay delivers them (later ones wait for the ones
// before). One voice client at a time uses it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

class JitteryLink {
 public:
  JitteryLink(std::uint16_t server_port, std::chrono::milliseconds least, std::chrono::milliseconds most,
              unsigned seed = 7);
  ~JitteryLink();
  JitteryLink(const JitteryLink&) = delete;
  JitteryLink& operator=(const JitteryLink&) = delete;

  // Empty when the link is up; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  // Where clients connect, for TCP and UDP alike.
  std::uint16_t port() const { return port_; }
  // Datagrams delivered so far, both ways.
  int datagrams() const { return datagrams_.load(); }

 private:
  void run();
  bool open(std::uint16_t server_port);

  std::string failure_;
  std::uint16_t port_ = 0;
  std::uint16_t server_port_ = 0;
  int listener_ = -1;
  int client_side_ = -1;
  int server_side_ = -1;
  std::chrono::milliseconds least_;
  std::chrono::milliseconds most_;
  unsigned seed_;
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
