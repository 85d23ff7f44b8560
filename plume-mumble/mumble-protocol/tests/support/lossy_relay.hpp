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

// What one direction of the relay has done so far, the wrapped datagram it
// dropped included. Every datagram counted here came before the next one the
// relay passes on, so a peer whose nonce has moved past `forwarded + dropped`
// datagrams has met every gap counted here.
struct RelayTally {
    int dropped = 0;
    int forwarded = 0;
    int seen() const { return dropped + forwarded; }
};

class LossyRelay {
public:
    LossyRelay(std::uint16_t server_port, RelayPlan plan);
    ~LossyRelay();
    std::uint16_t port() const { return port_; }
    RelayTally tally_up() const { return tally(wrap_dropped, dropped, forwarded); }
    RelayTally tally_down() const { return tally(wrap_dropped_back, dropped_back, forwarded_back); }

    std::atomic<int> forwarded{0};
    std::atomic<int> dropped{0};
    std::atomic<int> duplicated{0};
    std::atomic<int> dropped_back{0};
    std::atomic<int> forwarded_back{0};
    std::atomic<bool> wrap_dropped{false};
    std::atomic<bool> wrap_dropped_back{false};

private:
    // The drops first: one that lands between the reads then lies before the
    // next forwarded datagram, as the tally promises.
    static RelayTally tally(const std::atomic<bool>& wrap_dropped, const std::atomic<int>& dropped,
                            const std::atomic<int>& forwarded) {
        RelayTally counts;
        counts.dropped = (wrap_dropped.load() ? 1 : 0) + dropped.load();
        counts.forwarded = forwarded.load();
        return counts;
    }
    void run();
    int client_side_ = -1;
    int server_side_ = -1;
    std::uint16_t port_ = 0;
    RelayPlan plan_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mumble_protocol::test
