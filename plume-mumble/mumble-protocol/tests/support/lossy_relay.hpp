#pragma once

// A loopback UDP relay between one client and a server that drops and
// duplicates datagrams by a plan, and drops the first datagram of each
// direction whose nonce byte has wrapped to 0.

#include <atomic>
#include <cstdint>
#include <thread>

namespace mumble_protocol::test {

struct RelayPlan {
    int drop_every = 0;        // client to server: drop index % drop_every == 1
    int duplicate_every = 0;   // client to server: send index % duplicate_every == 2 twice
    int drop_back_every = 0;   // server to client: drop index % drop_back_every == 1
};

class LossyRelay {
public:
    LossyRelay(std::uint16_t server_port, RelayPlan plan);
    ~LossyRelay();
    std::uint16_t port() const { return port_; }

    std::atomic<int> forwarded{0};
    std::atomic<int> dropped{0};
    std::atomic<int> duplicated{0};
    std::atomic<int> dropped_back{0};
    std::atomic<bool> wrap_dropped{false};
    std::atomic<bool> wrap_dropped_back{false};

private:
    void run();
    int client_side_ = -1;
    int server_side_ = -1;
    std::uint16_t port_ = 0;
    RelayPlan plan_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mumble_protocol::test
