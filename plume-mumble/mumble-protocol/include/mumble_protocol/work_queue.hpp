#pragma once

// The event loop's work: bounded channels that the control reader, the UDP
// reader and the command forwarder fill, taken one item at a time in a fixed
// priority (inbound UDP, then inbound control messages, then commands).

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/runtime.hpp"
#include "mumble_protocol/transport/audio_codec.hpp"

namespace mumble_protocol {

class ClientCommand;
using BoxedCommand = std::unique_ptr<ClientCommand>;

inline constexpr std::size_t inbound_udp_capacity = 256;
inline constexpr std::size_t inbound_tcp_capacity = 64;
inline constexpr std::size_t command_capacity = 32;
inline constexpr std::size_t outbound_audio_capacity = 128;

struct WorkQueueSenders {
    Sender<UdpMessage> udp;
    Sender<ControlMessage> tcp;
    Sender<BoxedCommand> commands;
    Sender<UdpMessage> audio;
};

struct ShutdownItem {};
using WorkItem = std::variant<UdpMessage, ControlMessage, BoxedCommand, ShutdownItem>;

// The receiving ends, all ringing one doorbell, which the event loop also
// uses for its other sources.
class WorkQueue {
public:
    // Both sides; `bell` rings whenever any channel gets an item or closes.
    static std::pair<WorkQueueSenders, WorkQueue> create(const Executor& executor, std::shared_ptr<Doorbell> bell);

    // The highest-priority waiting item; Shutdown when all three inbound
    // channels are closed and empty; none when nothing is waiting.
    std::optional<WorkItem> try_next();
    // Waits until try_next gives an item.
    static asio::awaitable<WorkItem> next(WorkQueue* queue);

    Receiver<UdpMessage>& audio() { return audio_; }
    const std::shared_ptr<Doorbell>& bell() const { return bell_; }

private:
    std::shared_ptr<Doorbell> bell_;
    Receiver<UdpMessage> udp_;
    Receiver<ControlMessage> tcp_;
    Receiver<BoxedCommand> commands_;
    Receiver<UdpMessage> audio_;
    bool udp_closed_ = false;
    bool tcp_closed_ = false;
    bool commands_closed_ = false;
};

}  // namespace mumble_protocol
