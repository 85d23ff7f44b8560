#pragma once

// Debian's voice server (murmurd) for one test: loopback only, a free port,
// its certificate from the test CA, database and log in a temp folder owned
// by user mumble-server; stopped by its process id.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_certs.hpp"

namespace mumble_protocol::test {

struct MurmurOptions {
    bool cert_required = false;
    // The password every user must give (murmurd's `serverpassword`).
    std::optional<std::string> server_password;
    // What each user may send, in bits a second, packet overhead included
    // (murmurd's `bandwidth`; Debian's own configuration has 72000).
    std::uint32_t bandwidth = 128'000;
};

class MurmurServer {
public:
    MurmurServer(const TestPki& pki, MurmurOptions options = {});
    ~MurmurServer();
    MurmurServer(const MurmurServer&) = delete;
    MurmurServer& operator=(const MurmurServer&) = delete;

    // Empty when the server is up; otherwise why it is not.
    const std::string& failure() const { return failure_; }
    std::uint16_t port() const { return port_; }
    // What the server has logged so far.
    std::string log() const;
    // Ends the server at once (SIGKILL) and reaps it.
    void kill_now();

private:
    void start(const TestPki& pki, MurmurOptions options);
    std::string folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string failure_;
};

// A port free for both TCP and UDP on 127.0.0.1.
std::uint16_t free_loopback_port();

}  // namespace mumble_protocol::test
