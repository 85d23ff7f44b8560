#pragma once

// A jittery link in front of a voice server on loopback, since this
// machine's kernel has no netem: one port for both TCP and UDP. TCP
// connections pass through as they are; every datagram, either way, is held
// for a random time between `least` and `most` and released in order, as a
// link with uneven delay delivers them (later ones wait for the ones
// before). One voice client at a time uses its UDP side.
//
// The link must never be what delays a test: its sockets never block, a
// slow reader on one connection holds up nothing else, and a datagram is
// released when it is due, not when the loop next happens to wake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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

  // Empty while the link works; otherwise what went wrong (at start, or a
  // connection to the server that could not be made).
  std::string failure() const;
  // Where clients connect, for TCP and UDP alike.
  std::uint16_t port() const { return port_; }
  // Datagrams delivered so far, both ways.
  int datagrams() const { return datagrams_.load(); }
  // TCP connections passed on to the server so far.
  int connections() const { return connections_.load(); }

 private:
  void run();
  bool open(std::uint16_t server_port);
  void fail(std::string why);

  mutable std::mutex failure_mutex_;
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
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
