/*
 * Passes datagrams between two loopback sockets on one thread, losing or repeating some by their
 * position in the stream. The constructor opens both sockets before it starts the loop, and the
 * destructor joins the thread before it closes them. Replies go to the address that sent last.
 * Each direction has its own index inside the loop, while the atomic counters let the test thread
 * follow along.
 */
#include "lossy_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.hpp"

namespace mumble_protocol::test {

LossyRelay::LossyRelay(std::uint16_t server_port, RelayPlan plan) : plan_(plan) {
    client_side_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback_address(0);
    ::bind(client_side_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Port 0 made the kernel choose, so the real port has to be read back.
    socklen_t length = sizeof any;
    ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&any), &length);
    port_ = ntohs(any.sin_port);
    server_side_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Connecting a UDP socket fixes its peer: send needs no address, and datagrams from other
    // senders are not delivered.
    sockaddr_in server = loopback_address(server_port);
    ::connect(server_side_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(client_side_);
    ::close(server_side_);
}

void LossyRelay::run() {
    sockaddr_in client{};
    bool client_known = false;
    int up = 0;
    int down = 0;
    unsigned char buffer[2048];
    pollfd sockets[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
    while (!stop_) {
        // The 50 ms limit makes the loop look at stop_ again even when no traffic comes.
        if (::poll(sockets, 2, 50) <= 0) continue;
        if (sockets[0].revents & POLLIN) {
            socklen_t length = sizeof client;
            const ssize_t got = ::recvfrom(client_side_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
            client_known = true;
            ++up;
            if (got > 0 && buffer[0] == 0 && up > 1 && !wrap_dropped) {
                wrap_dropped = true;
            } else if (plan_.drop_every && up % plan_.drop_every == 1 && up > 1) {
                ++dropped;
            } else if (got >= 0) {
                ::send(server_side_, buffer, static_cast<std::size_t>(got), 0);
                ++forwarded;
                // With duplicate_every = 7, datagrams 2, 9 and 16 go out twice unless a branch
                // above dropped them. The extra copy is not added to forwarded.
                if (plan_.duplicate_every && up % plan_.duplicate_every == 2) {
                    ::send(server_side_, buffer, static_cast<std::size_t>(got), 0);
                    ++duplicated;
                }
            }
        }
        if (sockets[1].revents & POLLIN) {
            const ssize_t got = ::recv(server_side_, buffer, sizeof buffer, 0);
            ++down;
            // Before the client has sent anything there is no address to reply to; the datagram
            // still uses up an index.
            if (!client_known || got < 0) continue;
            if (got > 0 && buffer[0] == 0 && down > 1 && !wrap_dropped_back) {
                wrap_dropped_back = true;
            } else if (plan_.drop_back_every && down % plan_.drop_back_every == 1 && down > 1) {
                ++dropped_back;
            } else {
                ::sendto(client_side_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&client),
                         sizeof client);
                ++forwarded_back;
            }
        }
    }
}

}  // namespace mumble_protocol::test
