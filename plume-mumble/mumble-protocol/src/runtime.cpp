/*
 * Starts coroutines on a strand, lets a handle abort them and reports how they ended, with a few
 * helpers for logging text and timing. Each task shares one state object between its handle, its
 * completion handler and any pending abort; that object carries the cancellation signal and two
 * atomic flags. When the body ends, the handler marks the state finished, logs an exception by its
 * cause and rings the optional doorbell.
 */
#include "mumble_protocol/runtime.hpp"

#include <asio/experimental/channel_error.hpp>

#include <system_error>

#include "client_internal.hpp"

namespace mumble_protocol {

asio::awaitable<void> Doorbell::wait() {
    co_await bell_.async_receive(asio::use_awaitable);
}

// Polls the cancellation state without waiting for it to change; a request of whatever strength
// counts.
asio::awaitable<bool> task_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

void TaskHandle::abort() const {
    if (!state_) return;
    // Set before the post, so a completion handler that sees the resulting cancellation also sees
    // that it was asked for.
    state_->abort_requested.store(true);
    // The posted function owns this copy, which keeps the signal alive even if the handle is gone
    // by then.
    std::shared_ptr<State> state = state_;
    // The signal belongs to the task's strand; emit it there.
    asio::post(state->strand, [state] {
        // The task may have ended between the request and this handler, and then there is nothing
        // left to cancel.
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

namespace {

enum class Unwinding { abort, cancelled_channel, other };

// An exception_ptr can be inspected only by rethrowing it. Anything but the two expected error
// codes counts as other.
Unwinding unwinding_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return Unwinding::abort;
        if (e.code() == asio::experimental::error::channel_cancelled) return Unwinding::cancelled_channel;
        return Unwinding::other;
    } catch (...) {
        return Unwinding::other;
    }
}

struct TaskEnd {
    std::shared_ptr<TaskHandle::State> state;
    void operator()(std::exception_ptr failure) const noexcept {
        // Comes before the doorbell rings, so whoever that wakes finds the task marked finished.
        state->finished.store(true);
        if (failure) {
            // An aborted task unwinds by exception, and so does one waiting on
            // a channel that the loop's end cancelled: both are how a session
            // ends. Anything else is a fault (a throwing event hook, say) that
            // must not vanish silently.
            const Unwinding unwinding = unwinding_of(failure);
            // Both conditions are needed: an aborted operation that nobody requested through the
            // handle is logged as an error.
            if (state->abort_requested.load() && unwinding == Unwinding::abort) {
                log::client().debug("task ended after abort");
            } else if (unwinding == Unwinding::cancelled_channel) {
                log::client().debug("task ended with its channel cancelled");
            } else {
                log::client().error("task ended by exception: {}", exception_text(failure));
            }
        }
        if (state->on_end) state->on_end->ring();
    }
};

}  // namespace

std::string exception_text(const std::exception_ptr& failure) {
    if (!failure) return "no exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// Uses the largest unit that fits and drops trailing zeros, so 1'500'000 ns becomes "1.5ms".
// Negative durations print as "0ns".
std::string duration_debug_text(std::chrono::nanoseconds duration) {
    struct Unit {
        std::int64_t nanos;
        const char* name;
        int fraction_digits;
    };
    static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00b5s", 3}, {1, "ns", 0}};
    const std::int64_t total = duration.count() < 0 ? 0 : duration.count();
    for (const Unit& unit : units) {
        if (total < unit.nanos && unit.nanos != 1) continue;
        std::string text = std::to_string(total / unit.nanos);
        std::string fraction = std::to_string(total % unit.nanos);
        // Restores the remainder's leading zeros: 1'050'000 ns leaves 50000, padded to 050000 and
        // trimmed to "1.05ms" rather than "1.5ms".
        fraction.insert(0, static_cast<std::size_t>(unit.fraction_digits) - std::min<std::size_t>(fraction.size(), unit.fraction_digits), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
        return text + unit.name;
    }
    return "0ns";
}

bool is_slow_item(std::chrono::nanoseconds elapsed) {
    // The cast truncates to whole milliseconds, so 50.9 ms isn't slow and 51 ms is the first value
    // that is.
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) > std::chrono::milliseconds(50);
}

TaskHandle spawn_task(const Strand& strand, asio::awaitable<void> body, std::shared_ptr<Doorbell> on_end) {
    auto state = std::make_shared<TaskHandle::State>(strand);
    state->on_end = std::move(on_end);
    // The handler's copy of the state keeps the signal alive while the coroutine is bound to its
    // slot.
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(state->signal.slot(), TaskEnd{state}));
    return TaskHandle(state);
}

}  // namespace mumble_protocol
