/*
 * Lets an ordinary test thread drive coroutines and look at their effects. IoRunner::run spawns a
 * coroutine on the context and blocks on a future until it ends; connect_now and send_now are thin
 * wrappers over it. Call them from the test thread, since a worker blocked there could not run the
 * work it waits for. Events arrive separately through RecordingHandler, which stores them under
 * its mutex for wait_for and read to inspect.
 */
#pragma once

// Runs client sessions on an io_context with two worker threads and records
// what the client reports.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mumble_protocol/client.hpp"

namespace mumble_protocol::test {

// The public fields are guarded by the private mutex, so while sessions run, touch them only
// inside the callbacks given to wait_for and read. Those callbacks must not call wait_for or read
// again, as the mutex is not recursive.
class RecordingHandler final : public EventHandler {
public:
    void on_server_sync() override { record([this] { ++syncs; }); }
    void on_control_message(const ControlMessage& message) override {
        record([this, &message] { controls.push_back(message); });
    }
    void on_udp_message(const UdpMessage& message) override { record([this, &message] { udp.push_back(message); }); }
    void on_disconnected() override { record([this] { ++disconnects; }); }
    void on_udp_active(bool active) override { record([this, active] { udp_active.push_back(active); }); }

    // Waits until `ready` holds (checked under the lock) or the time is up.
    bool wait_for(const std::function<bool(RecordingHandler&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before the first sleep, so an event recorded earlier counts too.
        // The result is the predicate's last value, false on a timeout.
        return changed.wait_for(lock, limit, [&] { return ready(*this); });
    }
    template <typename Read>
    auto read(Read&& reader) {
        std::lock_guard<std::mutex> guard(mutex);
        // The plain auto return type drops references, so a field is copied while the lock is
        // still held.
        return reader(*this);
    }

    // Takes no lock itself: call it inside a wait_for or read callback, where the mutex is already
    // held.
    template <typename Record>
    std::vector<Record> controls_of() const {
        std::vector<Record> out;
        for (const ControlMessage& message : controls) {
            if (const auto* record = message.get_if<Record>()) out.push_back(*record);
        }
        return out;
    }

    int syncs = 0;
    int disconnects = 0;
    std::vector<ControlMessage> controls;
    std::vector<UdpMessage> udp;
    std::vector<bool> udp_active;

private:
    template <typename Change>
    void record(Change&& change) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            change();
        }
        // Notifying after the lock is released spares a woken waiter from blocking on it at once.
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
};

class IoRunner {
public:
    // The guard must exist before the threads start, or run() would find no work and return
    // immediately.
    IoRunner() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Lets ended sessions finish their clean-up before the threads stop.
    ~IoRunner() {
        // Without the guard the context stops by itself once its work runs out. The loop gives
        // that 3 s; stop() then ends the run loops even if a session is still open.
        guard_.reset();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        io_.stop();
        for (std::thread& thread : threads_) thread.join();
    }
    Executor executor() { return io_.get_executor(); }

    // Runs a coroutine to its end and gives its value.
    template <typename T>
    T run(asio::awaitable<T> body) {
        std::promise<T> promise;
        std::future<T> future = promise.get_future();
        // When the coroutine throws, asio passes a default-constructed T beside the exception, so
        // T needs a default constructor. The exception is thrown again by get() on the calling
        // thread.
        asio::co_spawn(io_, std::move(body), [&promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(std::move(value));
            }
        });
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

using ConnectOutcome = std::optional<Result<ConnectedClient>>;

// The optional gives run() a default-constructible type, whatever Result itself offers.
inline asio::awaitable<ConnectOutcome> connect_for_test(Executor executor, ClientConfig config,
                                                        std::shared_ptr<EventHandler> handler) {
    auto connecting = connect_client(executor, std::move(config), std::move(handler));
    Result<ConnectedClient> result = co_await std::move(connecting);
    co_return ConnectOutcome(std::move(result));
}

inline Result<ConnectedClient> connect_now(IoRunner& runner, ClientConfig config,
                                           std::shared_ptr<EventHandler> handler) {
    ConnectOutcome outcome = runner.run(connect_for_test(runner.executor(), std::move(config), std::move(handler)));
    // The optional is filled here, because an exception would already have left through run().
    return std::move(*outcome);
}

// The handle is taken by value so that the coroutine frame keeps its own copy across suspension.
inline asio::awaitable<std::optional<Result<void>>> command_for_test(ClientHandle handle, BoxedCommand command) {
    auto sending = handle.send_command(std::move(command));
    Result<void> result = co_await std::move(sending);
    co_return std::optional<Result<void>>(std::move(result));
}

inline Result<void> send_now(IoRunner& runner, const ClientHandle& handle, BoxedCommand command) {
    return *runner.run(command_for_test(handle, std::move(command)));
}

}  // namespace mumble_protocol::test
