#pragma once

// A TCP listener on a free loopback port that never accepts and never says
// anything: a voice server that does not answer. With its backlog filled even
// the TCP connect does not finish.

#include <cstdint>
#include <vector>

namespace mumble_protocol::test {

class SilentListener {
public:
    explicit SilentListener(int backlog = 16);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Opens `connections` that nobody accepts, enough to fill the backlog, so
    // further connection attempts get no answer at all (the kernel drops
    // their handshakes; they retry after 1 s, 3 s, 7 s...).
    void fill_backlog(int connections = 8);
    // Accepts and closes what waits in the backlog: an attempt that retries
    // afterwards gets in.
    void accept_waiting();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace mumble_protocol::test
