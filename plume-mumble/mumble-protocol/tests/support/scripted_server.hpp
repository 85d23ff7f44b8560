#pragma once

// A voice server played by a script, for what a stock server cannot show. It
// speaks TLS with the test CA's server certificate and builds its frames by
// hand (header bytes plus Protocol Buffers payloads), apart from the client's
// own frame code.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "test_certs.hpp"

namespace mumble_protocol::test {

struct RawFrame {
    std::uint16_t type = 0;
    std::string payload;
};

std::string raw_frame(std::uint16_t type, const std::string& payload);

template <typename Message>
std::string raw_frame_of(std::uint16_t type, const Message& message) {
    return raw_frame(type, message.SerializeAsString());
}

class ScriptedPeer {
public:
    explicit ScriptedPeer(asio::ssl::stream<asio::ip::tcp::socket>& stream) : stream_(stream) {}
    // The next frame, none on end of stream, error or after `limit`.
    std::optional<RawFrame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next frame of `type`, skipping others.
    std::optional<RawFrame> read_frame_of(std::uint16_t type, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void write(const std::string& bytes);
    // One byte per TLS record.
    void write_bytewise(const std::string& bytes);
    // True when the client closed the connection within `limit`.
    bool wait_closed(std::chrono::milliseconds limit);

private:
    bool read_exact(char* out, std::size_t count, std::chrono::steady_clock::time_point until);
    asio::ssl::stream<asio::ip::tcp::socket>& stream_;
};

class ScriptedServer {
public:
    explicit ScriptedServer(const TestPki& pki);
    ~ScriptedServer();
    std::uint16_t port() const { return port_; }
    // Accepts one client on a thread of its own and runs the script with it.
    void serve(std::function<void(ScriptedPeer&)> script);
    void join();

private:
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace mumble_protocol::test
