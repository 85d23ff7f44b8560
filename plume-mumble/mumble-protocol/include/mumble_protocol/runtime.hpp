#pragma once

// The small run-time pieces the client is built from, on standalone Asio:
// a doorbell that wakes one waiting task, bounded channels whose receiving
// side waits on a doorbell (so one task can serve several channels in a fixed
// priority), a watched boolean, and task handles with abort.
//
// Asio channels do not close when their senders are gone, so senders are
// counted here: when the last sender handle is released the channel counts as
// closed once it is empty, and its doorbell rings. Releasing the receiver
// closes the channel for the senders.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mumble_protocol {

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

// Set when the execution context shuts down. Tasks that are destroyed then
// (instead of ending) must not wake channels whose waiters are already gone.
class ContextShutdownFlag : public asio::detail::execution_context_service_base<ContextShutdownFlag> {
public:
    explicit ContextShutdownFlag(asio::execution_context& context)
        : asio::detail::execution_context_service_base<ContextShutdownFlag>(context) {}
    void shutdown() override { down.store(true); }
    std::atomic<bool> down{false};
};

// Wakes the one task that waits on it. Rings are not counted: any number of
// rings before a wait wake it once.
class Doorbell {
public:
    // The flag service is registered after the channel service, so it is
    // shut down first.
    explicit Doorbell(const Executor& executor)
        : bell_(executor, 1),
          context_down_(&asio::use_service<ContextShutdownFlag>(asio::query(executor, asio::execution::context)).down) {}

    void ring() {
        if (!context_down_->load()) bell_.try_send(asio::error_code{}, true);
    }

    // Returns once the bell has rung since the last wait; throws when the
    // waiting task is cancelled.
    asio::awaitable<void> wait();

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> bell_;
    const std::atomic<bool>* context_down_;
};

// Whether the current task has been asked to stop.
asio::awaitable<bool> task_cancelled();

template <typename T>
struct ChannelCore {
    ChannelCore(const Executor& executor, std::size_t capacity, std::shared_ptr<Doorbell> doorbell)
        : items(executor, capacity), bell(std::move(doorbell)) {}

    // Payloads are held as optionals: Asio needs a default-constructible one.
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> items;
    std::shared_ptr<Doorbell> bell;
    std::atomic<std::size_t> senders{0};
};

enum class TrySend { sent, full, closed };

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Releases this sender; the last one closes the channel.
    void reset() {
        if (!core_) return;
        std::shared_ptr<ChannelCore<T>> core = std::move(core_);
        if (core->senders.fetch_sub(1) == 1) core->bell->ring();
    }
    bool valid() const { return core_ != nullptr; }

    // Puts the value in when there is room now; on failure `value` is left
    // untouched.
    TrySend try_send(T& value) {
        if (!core_ || !core_->items.is_open()) return TrySend::closed;
        if (core_->items.try_send(asio::error_code{}, std::move(value))) {
            core_->bell->ring();
            return TrySend::sent;
        }
        return core_->items.is_open() ? TrySend::full : TrySend::closed;
    }

    const std::shared_ptr<ChannelCore<T>>& core() const { return core_; }

private:
    void attach() {
        if (core_) core_->senders.fetch_add(1);
    }
    std::shared_ptr<ChannelCore<T>> core_;
};

// Waits for room, then puts the value in; false when the receiver is gone.
template <typename T>
asio::awaitable<bool> send_waiting(std::shared_ptr<ChannelCore<T>> core, T value) {
    if (!core || !core->items.is_open()) co_return false;
    asio::error_code error;
    std::optional<T> payload(std::move(value));
    co_await core->items.async_send(asio::error_code{}, std::move(payload),
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        const bool stop = co_await task_cancelled();
        if (stop) throw std::system_error(asio::error::operation_aborted);
        co_return false;
    }
    core->bell->ring();
    co_return true;
}

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    ~Receiver() { close(); }

    enum class Poll { item, empty, closed };

    // An item when one is waiting; `closed` once every sender is gone and
    // nothing is left.
    Poll try_receive(std::optional<T>& out) {
        if (!core_) return Poll::closed;
        if (take(out)) return Poll::item;
        if (core_->senders.load() != 0) return Poll::empty;
        // A sender may have put an item in just before it left.
        return take(out) ? Poll::item : Poll::closed;
    }

    const std::shared_ptr<Doorbell>& bell() const { return core_->bell; }
    const std::shared_ptr<ChannelCore<T>>& core() const { return core_; }

    // Closes the channel for the senders; waiting senders give up.
    void close() {
        if (!core_) return;
        core_->items.close();
        core_->items.cancel();
        core_.reset();
    }

private:
    bool take(std::optional<T>& out) {
        bool filled = false;
        const bool taken = core_->items.try_receive([&out, &filled](asio::error_code, std::optional<T> value) {
            filled = value.has_value();
            if (filled) out.emplace(std::move(*value));
        });
        return taken && filled;
    }
    std::shared_ptr<ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Executor& executor, std::size_t capacity,
                                               std::shared_ptr<Doorbell> bell) {
    auto core = std::make_shared<ChannelCore<T>>(executor, capacity, std::move(bell));
    return {Sender<T>(core), Receiver<T>(core)};
}

// The next item of a channel that is served alone; none once it is closed.
template <typename T>
asio::awaitable<std::optional<T>> receive_next(Receiver<T>* receiver) {
    for (;;) {
        std::optional<T> item;
        const auto poll = receiver->try_receive(item);
        if (poll == Receiver<T>::Poll::item) co_return item;
        if (poll == Receiver<T>::Poll::closed) co_return std::nullopt;
        std::shared_ptr<Doorbell> bell = receiver->bell();
        co_await bell->wait();
    }
}

// A watched boolean: the holder of the receiving end sees the latest value
// and whether it changed since it last looked.
struct WatchCore {
    explicit WatchCore(bool initial, std::shared_ptr<Doorbell> doorbell) : value(initial), bell(std::move(doorbell)) {}
    std::atomic<bool> value;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> senders{0};
    std::shared_ptr<Doorbell> bell;
};

class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<WatchCore> core) : core_(std::move(core)) { attach(); }
    WatchSender(const WatchSender& other) : core_(other.core_) { attach(); }
    WatchSender(WatchSender&& other) noexcept : core_(std::move(other.core_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~WatchSender() { reset(); }

    void set(bool value) {
        if (!core_) return;
        core_->value.store(value);
        core_->version.fetch_add(1);
        core_->bell->ring();
    }
    void reset() {
        if (!core_) return;
        std::shared_ptr<WatchCore> core = std::move(core_);
        if (core->senders.fetch_sub(1) == 1) core->bell->ring();
    }

private:
    void attach() {
        if (core_) core_->senders.fetch_add(1);
    }
    std::shared_ptr<WatchCore> core_;
};

class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<WatchCore> core) : core_(std::move(core)) {}

    bool current() const { return core_->value.load(); }
    // Whether a value was set since the last call; marks it seen. A closed
    // watch reports no change.
    bool take_change(bool& value) {
        const std::uint64_t version = core_->version.load();
        if (version == seen_) return false;
        seen_ = version;
        value = core_->value.load();
        return true;
    }

private:
    std::shared_ptr<WatchCore> core_;
    std::uint64_t seen_ = 0;
};

inline std::pair<WatchSender, WatchReceiver> make_watch(bool initial, std::shared_ptr<Doorbell> bell) {
    auto core = std::make_shared<WatchCore>(initial, std::move(bell));
    return {WatchSender(core), WatchReceiver(core)};
}

// A spawned task: abort asks it to stop at its next suspension; a doorbell
// given at spawn rings when it ends.
class TaskHandle {
public:
    struct State {
        explicit State(Strand task_strand) : strand(std::move(task_strand)) {}
        Strand strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        std::atomic<bool> abort_requested{false};
        std::shared_ptr<Doorbell> on_end;
    };

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void abort() const;
    bool finished() const { return state_ && state_->finished.load(); }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// Runs `body` on `strand`. An exception that ends the task is logged with its
// text, except the unwinding of a task that was aborted.
TaskHandle spawn_task(const Strand& strand, asio::awaitable<void> body, std::shared_ptr<Doorbell> on_end = nullptr);

// The text of an exception that ended a task: what() where there is one.
std::string exception_text(const std::exception_ptr& failure);

// A duration as the loop's diagnostics write it: the largest unit (s, ms, µs,
// ns) that keeps a whole part, followed by every non-zero fraction digit, so
// 51.2 ms reads "51.2ms" and exactly 51 ms reads "51ms".
std::string duration_debug_text(std::chrono::nanoseconds duration);

// Handling one work item is slow, and warned about, when it took more than 50
// whole milliseconds.
bool is_slow_item(std::chrono::nanoseconds elapsed);

}  // namespace mumble_protocol
