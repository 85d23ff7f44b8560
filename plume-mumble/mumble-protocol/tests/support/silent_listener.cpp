/*
 * Holds a listening loopback socket whose queue is left alone until accept_waiting drains it. The
 * connections opened by fill_backlog stay in fillers_ until the destructor closes them.
 */
#include "silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "loopback.hpp"

namespace mumble_protocol::test {

SilentListener::SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
}

void SilentListener::fill_backlog(int connections) {
    for (int i = 0; i < connections; ++i) {
        // Non-blocking, so connect returns at once even when the queue is full and the handshake
        // cannot finish.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address = loopback_address(port_);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(fd);
    }
    // The kernel settles the handshakes of the fillers first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void SilentListener::accept_waiting() {
    pollfd waiting{fd_, POLLIN, 0};
    // A zero timeout only asks whether a connection is waiting; accept on an empty queue would
    // block.
    while (::poll(&waiting, 1, 0) > 0) {
        const int accepted = ::accept(fd_, nullptr, nullptr);
        if (accepted < 0) return;
        ::close(accepted);
    }
}

}  // namespace mumble_protocol::test
