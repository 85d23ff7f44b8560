/*
 * Wakes a polling thread through an eventfd, whose counter keeps a signal sent before the wait
 * begins.
 */
#include "platform/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace platform {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool Wakeup::wait(int other_fd, std::chrono::milliseconds limit) const {
  std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {other_fd, POLLIN, 0}}};
  // A negative other_fd is left out of the poll.
  const int count = other_fd < 0 ? 1 : 2;
  const int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int ready = 0;
  do {
    ready = ::poll(fds.data(), count, timeout);
  } while (ready < 0 && errno == EINTR);
  // False covers a timeout, a poll error and activity on other_fd alone, so the caller must check
  // that descriptor itself.
  if (ready <= 0 || (fds[0].revents & POLLIN) == 0) return false;
  std::uint64_t signals = 0;
  // Reading resets the counter to zero, which merges earlier signals into one wake.
  [[maybe_unused]] const auto read = ::read(fd_, &signals, sizeof signals);
  return true;
}

}  // namespace platform
