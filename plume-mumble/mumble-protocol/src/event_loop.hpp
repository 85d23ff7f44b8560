#pragma once

// The client's event loop: one task per connection that serves the server's
// messages, the application's commands and voice, UDP and the pings until
// the connection ends.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "mumble_protocol/client.hpp"
#include "mumble_protocol/transport/tcp.hpp"
#include "mumble_protocol/transport/udp.hpp"

namespace mumble_protocol {

// What a connect hands over to the loop.
struct LoopInputs {
    Strand strand;
    std::shared_ptr<Doorbell> bell;
    std::shared_ptr<TlsConnection> connection;
    ByteQueue buffer;
    WorkQueueSenders senders;
    WorkQueue queue;
    Receiver<BoxedCommand> command_rx;
    std::shared_ptr<ChannelCore<BoxedCommand>> command_channel;
    WatchReceiver force_tcp_rx;
    UdpConfig udp;
    std::chrono::nanoseconds ping_interval{};
    std::shared_ptr<EventHandler> handler;
};

asio::awaitable<void> event_loop_task(LoopInputs inputs);

}  // namespace mumble_protocol
