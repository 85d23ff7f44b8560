#pragma once

// The TLS control connection: TLS set-up with the client certificate and the
// server's verification, and the two tasks that read frames off the stream
// and write the event loop's messages. Both tasks run on the session's
// strand, so one read and one write may be outstanding at the same time.

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mumble_protocol/client_config.hpp"
#include "mumble_protocol/frame.hpp"
#include "mumble_protocol/result.hpp"
#include "mumble_protocol/runtime.hpp"
#include "mumble_protocol/work_queue.hpp"

namespace mumble_protocol {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The TLS stream with the context it was made from. Released by the last of
// its users (the control reader and writer), which closes the connection.
struct TlsConnection {
    TlsConnection(std::shared_ptr<asio::ssl::context> tls_context, asio::ip::tcp::socket socket)
        : context(std::move(tls_context)), stream(std::move(socket), *context) {}
    std::shared_ptr<asio::ssl::context> context;
    TlsStream stream;
};

// The DER bytes of every readable CERTIFICATE section, in order; other and
// unreadable sections are skipped.
std::vector<std::vector<std::uint8_t>> read_pem_chain(const std::string& pem);

// A TLS 1.2/1.3 client context: the system's roots plus `extra_trusted_ca_pems`,
// and the client certificate when both PEM texts are given.
Result<std::shared_ptr<asio::ssl::context>> build_tls_config(const TcpConfig& config);

// How the server is checked on one connection: by host name (with SNI), by
// IP address (an IP literal host, no SNI), or by the pinned certificate hash.
Result<void> prepare_server_check(TlsStream& stream, const TcpConfig& config);

// Whether the server's leaf certificate matches the pin (true when no pin is set).
bool server_matches_pin(TlsStream& stream, const TcpConfig& config);

// Reads frames into `buffer`, hands each message to the work queue's inbound
// control channel. Frames that do not decode are logged and skipped; an
// oversize length, a read error or the end of the stream ends the task.
asio::awaitable<void> tcp_reader_task(std::shared_ptr<TlsConnection> connection, ByteQueue buffer, WorkQueueSenders senders);

// Writes the outbound channel's messages, one whole frame at a time.
asio::awaitable<void> tcp_writer_task(std::shared_ptr<TlsConnection> connection, Receiver<ControlMessage> outbound);

}  // namespace mumble_protocol
