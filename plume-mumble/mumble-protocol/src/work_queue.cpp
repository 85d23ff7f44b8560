/*
 * Merges the inbound UDP, inbound TCP and command channels into one stream of work items. The
 * channels share one doorbell: next polls through try_next and sleeps on the bell when nothing is
 * ready. The audio receiver is stored in the queue too, but try_next does not poll it.
 */
#include "mumble_protocol/work_queue.hpp"

#include <spdlog/logger.h>

#include "client_internal.hpp"
#include "mumble_protocol/client.hpp"

namespace mumble_protocol {

std::pair<WorkQueueSenders, WorkQueue> WorkQueue::create(const Executor& executor, std::shared_ptr<Doorbell> bell) {
    auto [udp_tx, udp_rx] = make_channel<UdpMessage>(executor, inbound_udp_capacity, bell);
    auto [tcp_tx, tcp_rx] = make_channel<ControlMessage>(executor, inbound_tcp_capacity, bell);
    auto [command_tx, command_rx] = make_channel<BoxedCommand>(executor, command_capacity, bell);
    auto [audio_tx, audio_rx] = make_channel<UdpMessage>(executor, outbound_audio_capacity, bell);
    WorkQueue queue;
    // Moved only now, after the four channels have been given their copies.
    queue.bell_ = std::move(bell);
    queue.udp_ = std::move(udp_rx);
    queue.tcp_ = std::move(tcp_rx);
    queue.commands_ = std::move(command_rx);
    queue.audio_ = std::move(audio_rx);
    WorkQueueSenders senders{std::move(udp_tx), std::move(tcp_tx), std::move(command_tx), std::move(audio_tx)};
    return {std::move(senders), std::move(queue)};
}

namespace {

// Remembers a closed channel in the caller's flag, so its receiver is not polled again. out is
// written only when true is returned.
template <typename T>
bool poll_into(Receiver<T>& receiver, bool& closed, std::optional<WorkItem>& out) {
    if (closed) return false;
    std::optional<T> item;
    switch (receiver.try_receive(item)) {
        case Receiver<T>::Poll::item:
            out.emplace(std::move(*item));
            return true;
        case Receiver<T>::Poll::closed:
            closed = true;
            return false;
        case Receiver<T>::Poll::empty:
            return false;
    }
    return false;
}

}  // namespace

// The order of the polls is the priority: a waiting UDP message goes before TCP, and both before
// commands. Shutdown is reported once these three are closed, whatever the audio channel's state,
// and again on each later call.
std::optional<WorkItem> WorkQueue::try_next() {
    std::optional<WorkItem> item;
    if (poll_into(udp_, udp_closed_, item)) {
        log::work_queue().trace("work queue: UDP message");
        return item;
    }
    if (poll_into(tcp_, tcp_closed_, item)) {
        log::work_queue().trace("work queue: TCP message");
        return item;
    }
    if (poll_into(commands_, commands_closed_, item)) {
        log::work_queue().trace("work queue: user command");
        return item;
    }
    if (udp_closed_ && tcp_closed_ && commands_closed_) return WorkItem(ShutdownItem{});
    return std::nullopt;
}

// Polls again after each wake-up, since a ring does not say what is ready. queue must outlive the
// coroutine.
asio::awaitable<WorkItem> WorkQueue::next(WorkQueue* queue) {
    for (;;) {
        std::optional<WorkItem> item = queue->try_next();
        if (item) co_return std::move(*item);
        std::shared_ptr<Doorbell> bell = queue->bell_;
        co_await bell->wait();
    }
}

}  // namespace mumble_protocol
