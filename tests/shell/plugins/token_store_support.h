// Synchronous helpers over the token store's callbacks, for tests.
#pragma once

#include "shell/token_store.h"

#include <chrono>
#include <future>
#include <memory>

namespace test {

// Passes start a callback that fills a promise, then blocks until it is filled or 30 seconds pass,
// when it returns a failed result. The promise is shared with the callback, so an answer that
// comes after the time limit still has somewhere to go.
template <typename Start>
shell::TokenStoreResult wait_for(Start&& start) {
    auto promise = std::make_shared<std::promise<shell::TokenStoreResult>>();
    auto future = promise->get_future();
    start([promise](shell::TokenStoreResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return {false, std::nullopt, "test: no answer within 30 s"};
    }
    return future.get();
}

inline shell::TokenStoreResult get(shell::TokenStore& store) {
    return wait_for([&](auto reply) { store.get(reply); });
}
// Capturing by reference is enough because wait_for() calls the lambda before it returns.
inline shell::TokenStoreResult set(shell::TokenStore& store, std::string token) {
    return wait_for([&](auto reply) { store.set(token, reply); });
}
inline shell::TokenStoreResult remove(shell::TokenStore& store) {
    return wait_for([&](auto reply) { store.remove(reply); });
}
inline shell::TokenStoreResult remove_if_current(shell::TokenStore& store, std::string sent) {
    return wait_for([&](auto reply) { store.remove_if_current(sent, reply); });
}

}  // namespace test
