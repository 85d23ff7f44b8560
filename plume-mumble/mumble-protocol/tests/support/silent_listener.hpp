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
    // Opens connections nobody accepts until the backlog is full, so further
    // connection attempts get no answer at all.
    void fill_backlog();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace mumble_protocol::test
