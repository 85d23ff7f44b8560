/*
 * Plays the server side of one TLS connection as a test's script dictates. serve starts a thread
 * that accepts a client, completes the handshake and runs the script with a ScriptedPeer, which is
 * valid only during that call because its stream lives on the thread's stack. The peer polls a
 * non-blocking socket to keep its time limits and turns blocking on just for writes. Failed reads
 * show in the return value, while write errors are dropped.
 */
#include "scripted_server.hpp"


#include <asio/read.hpp>
#include <asio/write.hpp>

namespace mumble_protocol::test {

// The header is big-endian, two bytes of type and four of length: type 3 with a 300-byte payload
// starts 00 03 00 00 01 2C.
std::string raw_frame(std::uint16_t type, const std::string& payload) {
    std::string bytes;
    bytes.push_back(static_cast<char>(type >> 8));
    bytes.push_back(static_cast<char>(type & 0xFF));
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(length >> shift & 0xFF));
    return bytes + payload;
}

// Gathers partial reads until count bytes are there or the deadline passes. After false, bytes
// already taken are gone, so the stream may no longer stand at a frame boundary.
bool ScriptedPeer::read_exact(char* out, std::size_t count, std::chrono::steady_clock::time_point until) {
    std::size_t done = 0;
    while (done < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        asio::error_code error;
        const std::size_t got = stream_.read_some(asio::buffer(out + done, count - done), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (error) return false;
        done += got;
    }
    return true;
}

std::optional<RawFrame> ScriptedPeer::read_frame(std::chrono::milliseconds limit) {
    // One deadline covers header and payload together.
    const auto until = std::chrono::steady_clock::now() + limit;
    unsigned char header[6];
    if (!read_exact(reinterpret_cast<char*>(header), 6, until)) return std::nullopt;
    RawFrame frame;
    frame.type = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    // Each byte is widened first, since shifting a promoted int by 24 could reach its sign bit.
    const std::uint32_t length = std::uint32_t{header[2]} << 24 | std::uint32_t{header[3]} << 16 |
                                 std::uint32_t{header[4]} << 8 | header[5];
    frame.payload.resize(length);
    if (length && !read_exact(frame.payload.data(), length, until)) return std::nullopt;
    return frame;
}

std::optional<RawFrame> ScriptedPeer::read_frame_of(std::uint16_t type, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Each read gets only the time that is left, so skipped frames do not extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        std::optional<RawFrame> frame = read_frame(left);
        if (!frame) return std::nullopt;
        if (frame->type == type) return frame;
    }
    return std::nullopt;
}

void ScriptedPeer::write(const std::string& bytes) {
    asio::error_code ignored;
    // In non-blocking mode a full send buffer would end the write early with would_block. The mode
    // is set back afterwards because the read loops depend on it.
    stream_.next_layer().non_blocking(false, ignored);
    asio::write(stream_, asio::buffer(bytes), ignored);
    stream_.next_layer().non_blocking(true, ignored);
}

void ScriptedPeer::write_bytewise(const std::string& bytes) {
    for (char byte : bytes) write(std::string(1, byte));
}

bool ScriptedPeer::wait_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    while (std::chrono::steady_clock::now() < until) {
        asio::error_code error;
        // Arriving data is thrown away. Any error except would_block counts as closed, a
        // connection reset included.
        stream_.read_some(asio::buffer(sink), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (error) return true;
    }
    return false;
}

ScriptedServer::ScriptedServer(const TestPki& pki)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(pki.server.cert_pem + pki.ca.cert_pem));
    tls_.use_private_key(asio::buffer(pki.server.key_pem), asio::ssl::context::pem);
    tls_.set_verify_mode(asio::ssl::verify_peer);
    // verify_peer makes the server ask for a client certificate, and this callback accepts
    // whatever comes, self-signed ones included. A client without one also gets in.
    tls_.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    port_ = acceptor_.local_endpoint().port();
}

// The thread uses the acceptor and the TLS context, so it must end before they are destroyed.
ScriptedServer::~ScriptedServer() { join(); }

// Call join before a second serve: assigning over a thread that is still joinable terminates the
// program.
void ScriptedServer::serve(std::function<void(ScriptedPeer&)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
        asio::ip::tcp::socket socket(io_);
        asio::error_code error;
        acceptor_.accept(socket, error);
        if (error) return;
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, error);
        if (error) return;
        // Reads poll, so scripts can keep their own time limits.
        stream.next_layer().non_blocking(true, error);
        ScriptedPeer peer(stream);
        script(peer);
    });
}

void ScriptedServer::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace mumble_protocol::test
