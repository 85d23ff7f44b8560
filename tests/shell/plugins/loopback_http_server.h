// A small HTTP/1.1 server on a free loopback port for the bridge's tests.
// One thread per connection; every answer closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Returns the full raw response, an empty text to hold the connection open
// without answering until the server stops, or `unanswered_close` to close
// it at once without answering.
using RequestHandler = std::function<std::string(const ReceivedRequest&)>;

inline const std::string unanswered_close = std::string(1, '\0') + "close without answering";

// Extra headers are given whole, as "Name: value" without a line end. Content-Length counts the
// body's bytes: status 200, reason "OK" and body "hi" give "HTTP/1.1 200 OK", "Content-Length: 2",
// "Connection: close", a blank line and then "hi".
inline std::string http_response(int status, const std::string& reason, const std::string& body,
                                 const std::vector<std::string>& extra_headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& header : extra_headers) out += header + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

// One thread accepts and one thread per connection serves. They share open_fds_, connections_ and
// requests_, which are guarded by mutex_. The handler runs on the connection threads without that
// lock, so two requests can be inside it at once.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(RequestHandler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname() below writes the chosen one back
        // into address.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback server could not listen");
        }
        port_ = ntohs(address.sin_port);
        // Started in the body, when all members are initialised, because the thread uses the mutex
        // and vectors declared after acceptor_.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The acceptor is joined first so that no connection can be added afterwards; then the open
    // sockets are shut down to wake threads blocked in recv(), and those threads are joined.
    ~LoopbackHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            // Shut down but not closed: the serving thread still uses the descriptor and closes it
            // itself in finish().
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
            // Moved out so that the joins below run without the lock, which finish() needs;
            // joining while holding it would deadlock.
            connections.swap(connections_);
        }
        for (auto& connection : connections) connection.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy. A request is recorded before its handler runs, so a client that has its
    // answer finds its request here.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd entry{listener_, POLLIN, 0};
            // The 100 ms limit bounds how long the loop can take to notice stopping_.
            if (::poll(&entry, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            // Listed before its thread starts, so finish() finds the entry to erase.
            open_fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return finish(fd);
            data.append(buffer, static_cast<std::size_t>(n));
        }
        ReceivedRequest request = parse_head(data.substr(0, header_end));
        std::size_t length = 0;
        if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
            length = std::stoul(found->second);
        }
        // The last recv() may have brought part of the body along with the head; 4 is the length
        // of the blank-line marker.
        request.body = data.substr(header_end + 4);
        while (request.body.size() < length) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return finish(fd);
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const auto response = handler_(request);
        if (response == unanswered_close) {
        } else if (response.empty()) {
            // Drops what arrives until the client closes or the destructor shuts the socket down,
            // either of which ends recv().
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        } else {
            ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        }
        finish(fd);
    }

    // Erasing and closing happen under one lock, because the kernel may reuse the number at once
    // and the destructor must not shut down a descriptor that is no longer this connection's.
    void finish(int fd) {
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
    }

    static ReceivedRequest parse_head(const std::string& head) {
        ReceivedRequest request;
        std::size_t start = 0;
        bool first = true;
        while (start < head.size()) {
            auto end = head.find("\r\n", start);
            // The head comes without its final blank line, so its last line has no line end; start
            // then passes the size and the loop stops.
            if (end == std::string::npos) end = head.size();
            const auto line = head.substr(start, end - start);
            if (first) {
                const auto space = line.find(' ');
                request.method = line.substr(0, space);
                // The target lies between the first and last space: in "GET /a HTTP/1.1" they are
                // at 3 and 6, which gives the 2 characters "/a".
                request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
                first = false;
            } else if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // A repeated header keeps its last value.
                request.headers[name] = value;
            }
            start = end + 2;
        }
        return request;
    }

    RequestHandler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> connections_;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace test
