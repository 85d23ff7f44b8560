#include "jittery_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <tuple>
#include <vector>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Writes all of `bytes`; false when the other side is gone.
bool write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    bytes += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

struct Held {
  Clock::time_point release;
  bool to_server;
  std::vector<char> bytes;
};

struct Pipe {
  int client = -1;
  int server = -1;
};

}  // namespace

JitteryLink::JitteryLink(std::uint16_t server_port, std::chrono::milliseconds least, std::chrono::milliseconds most,
                         unsigned seed)
    : server_port_(server_port), least_(least), most_(most), seed_(seed) {
  if (!open(server_port)) return;
  thread_ = std::thread([this] { run(); });
}

JitteryLink::~JitteryLink() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, client_side_, server_side_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool JitteryLink::open(std::uint16_t server_port) {
  // The UDP side picks a free port; TCP must get the same one.
  for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
    if (client_side_ >= 0) ::close(client_side_);
    client_side_ = bound_socket(SOCK_DGRAM, 0);
    if (client_side_ < 0) continue;
    listener_ = bound_socket(SOCK_STREAM, port_of(client_side_));
  }
  if (listener_ < 0 || ::listen(listener_, 4) != 0) {
    failure_ = "no port free for both TCP and UDP";
    return false;
  }
  port_ = port_of(client_side_);
  server_side_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server = loopback(server_port);
  if (server_side_ < 0 || ::connect(server_side_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    failure_ = "cannot reach the server's UDP port";
    return false;
  }
  return true;
}

void JitteryLink::run() {
  std::mt19937 random(seed_);
  std::uniform_int_distribution<long> delay_us(least_.count() * 1000, most_.count() * 1000);
  std::deque<Held> held;
  Clock::time_point last_up{}, last_down{};
  sockaddr_in client{};
  bool client_known = false;
  std::vector<Pipe> pipes;
  std::vector<char> buffer(64 * 1024);

  const auto hold = [&](bool to_server, const char* bytes, std::size_t length) {
    Clock::time_point& last = to_server ? last_up : last_down;
    const Clock::time_point release = std::max(last, Clock::now() + std::chrono::microseconds(delay_us(random)));
    last = release;
    held.push_back({release, to_server, std::vector<char>(bytes, bytes + length)});
    // Both ways share one queue; keep it in release order.
    std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.release < b.release; });
  };

  while (!stop_) {
    // Release what is due.
    const Clock::time_point now = Clock::now();
    while (!held.empty() && held.front().release <= now) {
      const Held& due = held.front();
      if (due.to_server) {
        ::send(server_side_, due.bytes.data(), due.bytes.size(), 0);
      } else if (client_known) {
        ::sendto(client_side_, due.bytes.data(), due.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client),
                 sizeof client);
      }
      ++datagrams_;
      held.pop_front();
    }

    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
    for (const Pipe& pipe : pipes) {
      fds.push_back({pipe.client, POLLIN, 0});
      fds.push_back({pipe.server, POLLIN, 0});
    }
    int wait_ms = 20;
    if (!held.empty()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(held.front().release - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long>(until, 0, 20));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;

    if (fds[0].revents & POLLIN) {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server = loopback(server_port_);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
          pipes.push_back({accepted, upstream});
        } else {
          ::close(accepted);
          if (upstream >= 0) ::close(upstream);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      socklen_t length = sizeof client;
      const ssize_t got =
          ::recvfrom(client_side_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
      if (got >= 0) {
        client_known = true;
        hold(true, buffer.data(), static_cast<std::size_t>(got));
      }
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t got = ::recv(server_side_, buffer.data(), buffer.size(), 0);
      if (got >= 0) hold(false, buffer.data(), static_cast<std::size_t>(got));
    }
    // TCP passes straight through; a pipe whose either end closes goes.
    std::vector<Pipe> open_pipes;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      const pollfd& from_client = fds[3 + 2 * i];
      const pollfd& from_server = fds[4 + 2 * i];
      bool alive = true;
      for (const auto& [event, from, to] : {std::tuple{from_client.revents, pipes[i].client, pipes[i].server},
                                            std::tuple{from_server.revents, pipes[i].server, pipes[i].client}}) {
        if (!alive || !(event & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
        alive = got > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(got));
      }
      if (alive) {
        open_pipes.push_back(pipes[i]);
      } else {
        ::close(pipes[i].client);
        ::close(pipes[i].server);
      }
    }
    pipes = std::move(open_pipes);
  }
  for (const Pipe& pipe : pipes) {
    ::close(pipe.client);
    ::close(pipe.server);
  }
}

}  // namespace testing_support
