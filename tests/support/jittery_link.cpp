/*
 * Relays loopback traffic between clients and a server, taking TCP and UDP on one port number. TCP
 * bytes pass on as soon as the other end takes them, while each datagram is held for a random time
 * without changing the order within its direction. The constructor opens the sockets and then
 * starts one thread, whose loop alone owns the connections and the held datagrams, so these need
 * no lock. The destructor sets the stop flag and joins that thread before closing the shared
 * sockets. The first failure is kept under a mutex for other threads to read.
 */
#include "jittery_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How much of one direction of a connection waits for its reader before the
// link stops reading from its writer (TCP's own flow control then applies).
constexpr std::size_t flow_room = 256 * 1024;
// How often the loop looks at the stop flag while nothing happens.
constexpr auto idle_wake = 50ms;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The relay serves everything from one thread and reads until a call would block, so a blocking
// socket would stall all the traffic.
int nonblocking_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Port 0 lets the kernel choose a free port. Returns -1 on failure, with nothing left open.
int bound_socket(int type, std::uint16_t port) {
  const int fd = nonblocking_socket(type);
  if (fd < 0) return -1;
  const int yes = 1;
  // Lets TCP bind a port that still has old connections in TIME_WAIT. On Linux the same option
  // would let UDP sockets share a port, so it is not set for them.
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

// Must be asked straight after the call, while errno is still its own. An interrupted call counts
// too, since the next poll reports the socket again.
bool would_block(ssize_t result) { return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// One direction of a TCP connection: what was read from one end and waits
// until the other end takes it.
struct Flow {
  std::vector<char> pending;
  // Bytes of pending before this offset are already delivered: with 1000 pending and 400 sent, 600
  // still wait.
  std::size_t sent = 0;
  bool ended = false;     // the writing end finished (or failed)
  bool shut = false;      // the reading end was told
  bool unwritable = false;  // the reading end is gone

  // The limit is checked before a read, so one read may overshoot it: one byte short of 256 KiB, a
  // full 64 KiB buffer still goes in.
  bool has_room() const { return !ended && pending.size() - sent < flow_room; }
  bool has_bytes() const { return sent < pending.size(); }
  bool done() const { return ended && (shut || unwritable); }
};

// Reads what `fd` has for `flow` while there is room.
void pull(int fd, Flow& flow, std::vector<char>& buffer) {
  while (flow.has_room()) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (would_block(got)) return;
    // Zero is the peer's orderly end and a negative result a real error; either way this direction
    // gets no more bytes.
    if (got <= 0) {
      flow.ended = true;
      return;
    }
    flow.pending.insert(flow.pending.end(), buffer.data(), buffer.data() + got);
  }
}

// Writes what waits in `flow` to `fd` as far as it takes it, and passes an
// end on once everything before it went.
void push(int fd, Flow& flow) {
  while (flow.has_bytes() && !flow.unwritable) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default kill
    // the process.
    const ssize_t wrote = ::send(fd, flow.pending.data() + flow.sent, flow.pending.size() - flow.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
    if (would_block(wrote)) break;
    if (wrote <= 0) {
      flow.unwritable = true;
      break;
    }
    flow.sent += static_cast<std::size_t>(wrote);
  }
  if (!flow.has_bytes() || flow.unwritable) {
    flow.pending.clear();
    flow.sent = 0;
  }
  // Half-closes, so the opposite direction can carry on. It waits for the last pending byte, and
  // shut keeps it from being repeated.
  if (flow.ended && !flow.has_bytes() && !flow.shut && !flow.unwritable) {
    ::shutdown(fd, SHUT_WR);
    flow.shut = true;
  }
}

// A client's TCP connection and the link's own to the server.
struct Pipe {
  // The struct does not close its descriptors, so the vector may move pipes freely; run() closes
  // them.
  int client = -1;
  int server = -1;
  bool connected = false;
  Flow up;    // client to server
  Flow down;  // server to client

  bool done() const { return up.done() && down.done(); }
  // Leaving out POLLIN when the flow is full is what holds a fast writer back. Hang-ups and errors
  // are reported even with no events asked for.
  short client_events() const {
    return static_cast<short>((up.has_room() ? POLLIN : 0) | (down.has_bytes() ? POLLOUT : 0));
  }
  short server_events() const {
    // A connect in progress shows its outcome, good or bad, by the socket becoming writable.
    if (!connected) return POLLOUT;
    return static_cast<short>((down.has_room() ? POLLIN : 0) | (up.has_bytes() ? POLLOUT : 0));
  }
};

struct Datagram {
  Clock::time_point release;
  std::vector<char> bytes;
};

// The datagrams of one direction, in release order.
struct HeldWay {
  std::deque<Datagram> held;
  Clock::time_point last_release{};

  void hold(Clock::time_point release, const char* bytes, std::size_t length) {
    // In order: one never overtakes the one before.
    last_release = std::max(last_release, release);
    // If one datagram is due at 30 ms and the next draws 15 ms, the second is also held until 30
    // ms. Release times therefore never decrease, and the front is always the earliest.
    held.push_back({last_release, std::vector<char>(bytes, bytes + length)});
  }
  std::optional<Clock::time_point> next() const {
    if (held.empty()) return std::nullopt;
    return held.front().release;
  }
};

}  // namespace

JitteryLink::JitteryLink(std::uint16_t server_port, std::chrono::milliseconds least, std::chrono::milliseconds most,
                         unsigned seed)
    : server_port_(server_port), least_(least), most_(most), seed_(seed) {
  // Without its sockets the link starts no thread; failure() then holds the reason.
  if (!open(server_port)) return;
  thread_ = std::thread([this] { run(); });
}

JitteryLink::~JitteryLink() {
  stop_ = true;
  // The loop sleeps at most idle_wake before it sees the flag. Closing before the join could pull
  // descriptors from under it.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, client_side_, server_side_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string JitteryLink::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void JitteryLink::fail(std::string why) {
  std::lock_guard lock(failure_mutex_);
  if (failure_.empty()) failure_ = std::move(why);
}

bool JitteryLink::open(std::uint16_t server_port) {
  // The UDP side picks a free port; TCP must get the same one.
  for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
    // Gives up the UDP port that TCP could not get, so that the next attempt draws anew.
    if (client_side_ >= 0) ::close(client_side_);
    client_side_ = bound_socket(SOCK_DGRAM, 0);
    if (client_side_ < 0) continue;
    listener_ = bound_socket(SOCK_STREAM, port_of(client_side_));
  }
  if (listener_ < 0 || ::listen(listener_, 16) != 0) {
    fail("no port free for both TCP and UDP");
    return false;
  }
  port_ = port_of(client_side_);
  server_side_ = nonblocking_socket(SOCK_DGRAM);
  sockaddr_in server = loopback(server_port);
  // Connecting a UDP socket sends nothing; it fixes the peer, so that send needs no address and
  // datagrams from elsewhere are not received.
  if (server_side_ < 0 || ::connect(server_side_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    fail("cannot reach the server's UDP port");
    return false;
  }
  return true;
}

void JitteryLink::run() {
  std::mt19937 random(seed_);
  // Both bounds are included, and least must not exceed most. For 20 and 60 ms the draw is from
  // 20000 to 60000 microseconds.
  std::uniform_int_distribution<long> delay_us(least_.count() * 1000, most_.count() * 1000);
  HeldWay up, down;
  // The latest sender on the client side; the server's datagrams go back to this one address.
  sockaddr_in client{};
  bool client_known = false;
  std::vector<Pipe> pipes;
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::vector<char> buffer(64 * 1024);
  std::vector<pollfd> fds;

  const auto take_datagrams = [&](int fd, HeldWay& way, bool from_client) {
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Zero is not an end here: an empty datagram is held and passed on like the others.
      if (got < 0) return;
      if (from_client) {
        client = from;
        client_known = true;
      }
      way.hold(Clock::now() + std::chrono::microseconds(delay_us(random)), buffer.data(),
               static_cast<std::size_t>(got));
    }
  };
  const auto release_due = [&] {
    const Clock::time_point now = Clock::now();
    for (HeldWay* way : {&up, &down}) {
      while (!way->held.empty() && way->held.front().release <= now) {
        // A reference into the queue's front, so the pop has to come after the send.
        const std::vector<char>& bytes = way->held.front().bytes;
        if (way == &up) {
          ::send(server_side_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        } else if (client_known) {
          ::sendto(client_side_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client),
                   sizeof client);
        }
        ++datagrams_;
        way->held.pop_front();
      }
    }
  };
  const auto accept_clients = [&] {
    for (;;) {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) return;
      const int upstream = nonblocking_socket(SOCK_STREAM);
      sockaddr_in server = loopback(server_port_);
      const int result = upstream < 0 ? -1 : ::connect(upstream, reinterpret_cast<sockaddr*>(&server), sizeof server);
      // EINPROGRESS is the usual answer of a non-blocking connect; serve_pipe learns the outcome
      // later and counts the connection then.
      if (result != 0 && errno != EINPROGRESS) {
        fail(std::string("cannot connect to the server: ") + std::strerror(errno));
        ::close(accepted);
        if (upstream >= 0) ::close(upstream);
        continue;
      }
      Pipe pipe{accepted, upstream};
      pipe.connected = result == 0;
      if (pipe.connected) ++connections_;
      pipes.push_back(std::move(pipe));
    }
  };
  const auto serve_pipe = [&](Pipe& pipe, short client_revents, short server_revents) {
    if (!pipe.connected && server_revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pipe.server, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        fail(std::string("cannot connect to the server: ") + std::strerror(error));
        // Marks both directions done, so the sweep after serving closes this pipe in the same
        // round.
        pipe.up = pipe.down = Flow{.ended = true, .unwritable = true};
        return;
      }
      pipe.connected = true;
      ++connections_;
    }
    // Reads on a hang-up as well, because bytes may still wait ahead of the end.
    if (client_revents & (POLLIN | POLLHUP | POLLERR)) pull(pipe.client, pipe.up, buffer);
    if (pipe.connected && (server_revents & (POLLIN | POLLHUP | POLLERR))) pull(pipe.server, pipe.down, buffer);
    // An end that hung up takes nothing more.
    if (client_revents & (POLLHUP | POLLERR)) pipe.down.unwritable = true;
    // A peer that merely finished writing shows up as POLLIN with a zero read, not POLLHUP, so
    // half-closed connections keep their other direction.
    if (server_revents & (POLLHUP | POLLERR) && pipe.connected) pipe.up.unwritable = true;
    if (pipe.connected) push(pipe.server, pipe.up);
    push(pipe.client, pipe.down);
    // Nothing more is read for an end that is gone.
    if (pipe.up.unwritable) pipe.up.ended = true;
    // With ended set as well, done() no longer waits for a shutdown that cannot be delivered.
    if (pipe.down.unwritable) pipe.down.ended = true;
  };

  while (!stop_) {
    release_due();

    fds.clear();
    // The order is fixed: three shared sockets, then two entries for each pipe. Pipe 1 therefore
    // has its client at index 5 and its server at 6.
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({client_side_, POLLIN, 0});
    fds.push_back({server_side_, POLLIN, 0});
    for (const Pipe& pipe : pipes) {
      fds.push_back({pipe.client, pipe.client_events(), 0});
      fds.push_back({pipe.server, pipe.server_events(), 0});
    }
    Clock::time_point wake = Clock::now() + idle_wake;
    for (const HeldWay* way : {&up, &down}) {
      if (const auto next = way->next()) wake = std::min(wake, *next);
    }
    // A release already overdue gives zero, since ppoll rejects a negative timeout.
    const auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    // ppoll takes nanoseconds where poll would round to milliseconds: 12.5 ms becomes 0 s and
    // 12500000 ns.
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) continue;

    if (fds[1].revents & POLLIN) take_datagrams(client_side_, up, true);
    if (fds[2].revents & POLLIN) take_datagrams(server_side_, down, false);
    // Sends what fell due during the wait, before the pipes take their time.
    release_due();
    // Only the pipes that were polled have results; new ones come after.
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      serve_pipe(pipes[i], fds[3 + 2 * i].revents, fds[4 + 2 * i].revents);
    }
    // Erasing shifts the later pipes, so it must wait until the loop above has matched them all to
    // their poll results.
    std::erase_if(pipes, [](const Pipe& pipe) {
      if (!pipe.done()) return false;
      ::close(pipe.client);
      ::close(pipe.server);
      return true;
    });
    if (fds[0].revents & POLLIN) accept_clients();
  }
  for (const Pipe& pipe : pipes) {
    ::close(pipe.client);
    ::close(pipe.server);
  }
}

}  // namespace testing_support
