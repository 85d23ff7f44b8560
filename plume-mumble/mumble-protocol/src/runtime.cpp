#include "mumble_protocol/runtime.hpp"

namespace mumble_protocol {

asio::awaitable<void> Doorbell::wait() {
    co_await bell_.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> task_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

void TaskHandle::abort() const {
    if (!state_) return;
    state_->abort_requested.store(true);
    std::shared_ptr<State> state = state_;
    // The signal belongs to the task's strand; emit it there.
    asio::post(state->strand, [state] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

namespace {

struct TaskEnd {
    std::shared_ptr<TaskHandle::State> state;
    void operator()(std::exception_ptr) const {
        state->finished.store(true);
        if (state->on_end) state->on_end->ring();
    }
};

}  // namespace

TaskHandle spawn_task(const Strand& strand, asio::awaitable<void> body, std::shared_ptr<Doorbell> on_end) {
    auto state = std::make_shared<TaskHandle::State>(strand);
    state->on_end = std::move(on_end);
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(state->signal.slot(), TaskEnd{state}));
    return TaskHandle(state);
}

}  // namespace mumble_protocol
