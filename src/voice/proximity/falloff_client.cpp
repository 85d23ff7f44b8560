/*
 * Keeps a session's proximity map up to date from a line service over TCP. The thread body runs a
 * loop of attempts with a pause between them until the session stops. An attempt connects, sends
 * key and alias, answers the challenge with an HMAC and, once accepted, turns each update line
 * into a new map that it swaps in under the map's write lock. Lines go out straight on the socket
 * and come in through a LineReader on a second descriptor. The stop bell cuts waits for lines and
 * the pause short, while the stopped flag is checked between lines and between attempts.
 */
#include "voice/proximity/falloff_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/utf_text.h"
#include "voice/proximity/line_reader.h"
#include "voice/proximity/update3.h"
#include "voice/voice_log.h"
#include "voice/shared/voice_shared.h"

namespace voice {
namespace {

// Why an attempt ended. The texts go to the diagnostic log only and never
// hold the key, the alias or the proof.
struct AttemptEnd {
  // True ends the retry loop without a log entry; false leads to the pause and another attempt.
  bool stopped = false;
  std::string reason;
};

AttemptEnd failed(std::string reason) { return {false, std::move(reason)}; }
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A file descriptor closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  // The source is left with -1, so just one of the two objects closes the descriptor.
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands this object's former descriptor to `other`, whose destructor closes it.
  Handle& operator=(Handle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Resolves host:port and connects to the first address within the limit.
std::optional<Handle> connect_first(const VoiceShared& shared, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(shared.falloff_port);
  if (const int error = ::getaddrinfo(shared.falloff_host.c_str(), port.c_str(), &hints, &found); error != 0) {
    reason = std::string("cannot resolve the proximity service: ") + ::gai_strerror(error);
    return std::nullopt;
  }
  if (!found) {
    reason = "the proximity service's host has no address";
    return std::nullopt;
  }
  // A shallow copy: `ai_addr` still points into the list that getaddrinfo allocated, so the list
  // may be freed only after connect has used the address.
  const addrinfo first = *found;
  Handle socket(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
  if (socket.get() < 0) {
    reason = errno_text("cannot open a socket");
    ::freeaddrinfo(found);
    return std::nullopt;
  }
  // The socket is non-blocking just for the connect, because a blocking connect could not be held
  // to falloff_connect_limit. The old flags are kept to clear O_NONBLOCK again at the end.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  int result = ::connect(socket.get(), first.ai_addr, first.ai_addrlen);
  ::freeaddrinfo(found);
  if (result != 0 && errno != EINPROGRESS) {
    reason = errno_text("cannot connect to the proximity service");
    return std::nullopt;
  }
  // Non-zero here means the connect is still in progress. A connect that succeeded at once skips
  // the wait.
  if (result != 0) {
    pollfd wait{socket.get(), POLLOUT, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(falloff_connect_limit);
    do {
      result = ::poll(&wait, 1, static_cast<int>(limit.count()));
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
      reason = "connecting to the proximity service timed out";
      return std::nullopt;
    }
    // A socket also turns writable when its connect has failed, so poll alone does not prove a
    // connection; SO_ERROR holds the real outcome, 0 for success.
    int error = 0;
    socklen_t length = sizeof error;
    if (result < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      reason = errno_text("cannot connect to the proximity service");
      return std::nullopt;
    }
    if (error != 0) {
      reason = std::string("cannot connect to the proximity service: ") + std::strerror(error);
      return std::nullopt;
    }
  }
  ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

// Writes a whole line within the write limit.
bool write_line(int fd, const std::string& line, std::string& reason) {
  // One deadline for the whole line, so a service that takes a few bytes at a time does not get a
  // new limit with each partial send.
  const auto deadline = std::chrono::steady_clock::now() + falloff_write_limit;
  std::size_t written = 0;
  while (written < line.size()) {
    // MSG_DONTWAIT makes a full send buffer show up as EAGAIN on this blocking socket, so the wait
    // happens in poll, under the deadline. MSG_NOSIGNAL turns a closed connection into an EPIPE
    // error; without it SIGPIPE could end the whole process.
    const ssize_t n = ::send(fd, line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so 0.4 ms left counts as 0 and fails the write.
      if (left.count() <= 0) {
        reason = "the proximity service did not take a line in time";
        return false;
      }
      // Ready, interrupted or out of time: the next round finds out which.
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, static_cast<int>(left.count()));
      continue;
    }
    reason = errno_text("cannot write to the proximity service");
    return false;
  }
  return true;
}

// The socket's bytes for the line reader, from a handle of its own; a wait
// ends early when the session's stop bell rings.
class SocketSource final : public ByteSource {
 public:
  SocketSource(Handle handle, const platform::Wakeup& stop_bell)
      : handle_(std::move(handle)), stop_bell_(stop_bell) {}

  Received receive(std::span<char> into, LineClock::time_point deadline) override {
    for (;;) {
      // Rounded up, unlike in write_line: 0.4 ms left becomes a wait of 1 ms. Rounded down it
      // would be 0, and the loop would spin without sleeping until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LineClock::now());
      if (stop_bell_.wait(handle_.get(), std::max(left, std::chrono::milliseconds(0)))) {
        return {Received::Kind::stopped};
      }
      // The wait does not say whether data came or time ran out, so a receive that cannot block
      // finds out. On EAGAIN the clock decides: past the deadline it is a time-out, before it the
      // wait starts over with the time that is left.
      const ssize_t n = ::recv(handle_.get(), into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) return {Received::Kind::bytes, static_cast<std::size_t>(n)};
      if (n == 0) return {Received::Kind::end};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (LineClock::now() >= deadline) return {Received::Kind::timeout};
        continue;
      }
      return {Received::Kind::error, 0, errno_text("cannot read from the proximity service")};
    }
  }

 private:
  Handle handle_;
  // Held by reference, so the session's shared state must outlive this source.
  const platform::Wakeup& stop_bell_;
};

// A handshake line, trimmed; a time-out, the end of the stream or an error
// fails the attempt.
std::optional<std::string> read_handshake_line(LineReader& reader, std::string_view waiting_for,
                                               std::string& reason) {
  std::string line;
  switch (reader.read_line(line, reason)) {
    case LineReader::Result::line:
      return std::string(platform::trim_white_space(line));
    case LineReader::Result::timeout:
      reason = "no " + std::string(waiting_for) + " from the proximity service in time";
      return std::nullopt;
    case LineReader::Result::stopped:
      reason = "the session stopped";
      return std::nullopt;
    case LineReader::Result::end:
      reason = "the proximity service closed the connection before its " + std::string(waiting_for);
      return std::nullopt;
    case LineReader::Result::error:
      // The reader has already put its own text into `reason`.
      return std::nullopt;
  }
  return std::nullopt;
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Runs one connection from connect to its end. The steps depend on their order: the proof needs
// the challenge, and updates are read only after the OK. Leaving the function by any path closes
// both descriptors and with them the connection.
AttemptEnd attempt(VoiceShared& shared, const std::string& alias) {
  // Key and alias go into one line: a line break in either would let it
  // speak further lines to the service.
  if (holds_line_break(shared.falloff_api_key) || holds_line_break(alias)) {
    return failed("the falloff key or the alias holds a line break");
  }
  std::string reason;
  std::optional<Handle> socket = connect_first(shared, reason);
  if (!socket) return failed(reason);
  if (!write_line(socket->get(), "HELLO2 " + shared.falloff_api_key + " " + alias + "\n", reason)) {
    return failed(reason);
  }
  // The duplicate refers to the same socket but is closed on its own, so the source can own its
  // handle while this function keeps writing through the first. File status flags such as
  // O_NONBLOCK are shared by both, which is why sends and receives ask for non-blocking behaviour
  // per call.
  Handle read_handle(::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
  if (read_handle.get() < 0) return failed(errno_text("cannot make a reading handle"));
  SocketSource source(std::move(read_handle), shared.stop_bell);
  LineReader reader(source, falloff_read_limit, falloff_read_buffer, falloff_max_line);

  std::optional<std::string> challenge_line = read_handshake_line(reader, "challenge", reason);
  if (!challenge_line) return failed(reason);
  // The trailing space is part of the word. As the line arrives trimmed, a challenge with no text
  // after it has lost that space and is refused here.
  constexpr std::string_view challenge_word = "CHALLENGE ";
  if (!challenge_line->starts_with(challenge_word)) return failed("the proximity service sent no challenge");
  // A view into `challenge_line`, which therefore has to stay alive and unchanged until the proof
  // is computed. "CHALLENGE abc" gives "abc".
  const std::string_view challenge = std::string_view(*challenge_line).substr(challenge_word.size());
  if (!write_line(socket->get(), "PROOF " + falloff_proof(shared.fingerprint, challenge) + "\n", reason)) {
    return failed(reason);
  }

  std::optional<std::string> answer = read_handshake_line(reader, "answer to the proof", reason);
  if (!answer) return failed(reason);
  if (*answer != "OK") return failed("the proximity service refused the proof");
  shared.set_status("connected", active_detail(shared));
  log::falloff().info("proximity service accepted the session");

  std::string line;
  for (;;) {
    // Checked for every line, because the reader hands out lines that are already buffered without
    // asking the source, and then the stop bell goes unnoticed.
    if (shared.stopped.load()) return {true, "the session stopped"};
    switch (reader.read_line(line, reason)) {
      // A quiet service is no failure in this phase, whereas during the handshake the same
      // time-out ends the attempt.
      case LineReader::Result::timeout:
        if (!write_line(socket->get(), "PING\n", reason)) return failed(reason);
        continue;
      case LineReader::Result::stopped:
        return {true, "the session stopped"};
      case LineReader::Result::end:
        return failed("the proximity service closed the connection");
      case LineReader::Result::error:
        return failed(reason);
      case LineReader::Result::line:
        break;
    }
    std::optional<ProximityMap> update = parse_update3(line);
    // Lines that are not updates are passed over and leave the current map in place.
    if (!update) continue;
    // The map is built before the lock is taken, so the lock covers little more than a pointer
    // assignment. Since the map is const and shared, a reader that copied the earlier pointer can
    // go on using that map after the swap.
    auto fresh = std::make_shared<const ProximityMap>(std::move(*update));
    auto guard = shared.proximity.write();
    if (guard.poisoned()) return failed("the proximity map's lock is poisoned");
    *guard = std::move(fresh);
  }
}

}  // namespace

// The high half of a byte comes first: 0x3A gives digits[3] and digits[10], so "3a".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::string falloff_proof(std::string_view fingerprint, std::string_view challenge) {
  // Sized for the largest digest OpenSSL has. SHA-256 fills 32 bytes and `length` says so, which
  // makes the proof 64 characters long.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), fingerprint.data(), static_cast<int>(fingerprint.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac.data(), &length);
  return hex_lower(std::span<const std::uint8_t>(mac.data(), length));
}

void run_falloff_client(VoiceShared& shared, const std::string& alias) {
  for (;;) {
    if (shared.stopped.load()) return;
    const AttemptEnd end = attempt(shared, alias);
    // A stop during the handshake comes back as an ordinary failure, so the flag is looked at as
    // well; otherwise a stopped session would still log a reconnect and enter the pause.
    if (end.stopped || shared.stopped.load()) return;
    log::falloff().info("proximity connection ended: {}; connecting again in {} s", end.reason,
                        falloff_retry_pause.count());
    // With -1 there is no descriptor to watch, only the bell and the time. The result is not
    // needed, since the loop starts by checking the flag.
    shared.stop_bell.wait(-1, falloff_retry_pause);
  }
}

// Alias and shared state are taken by value, so both live as long as the thread does. An exception
// leaving a thread's function would terminate the process; here it is logged and the thread ends
// without another attempt.
void falloff_thread_main(std::string alias, std::shared_ptr<VoiceShared> shared) {
  try {
    run_falloff_client(*shared, alias);
  } catch (const std::exception& error) {
    log::falloff().error("proximity client ended by a failure: {}", error.what());
  } catch (...) {
    log::falloff().error("proximity client ended by an unknown failure");
  }
}

}  // namespace voice
