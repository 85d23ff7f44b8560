// Synchronous helpers over the serial secret store's callbacks, for tests.
#pragma once

#include "platform/secret_store.h"

#include <chrono>
#include <future>
#include <memory>

namespace test {

template <typename Start>
platform::SecretResult wait_for(Start&& start) {
    auto promise = std::make_shared<std::promise<platform::SecretResult>>();
    auto future = promise->get_future();
    start([promise](platform::SecretResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return {false, std::nullopt, "test: no answer within 30 s"};
    }
    return future.get();
}

inline platform::SecretResult get(platform::SerialSecretStore& store) {
    return wait_for([&](auto reply) { store.get(reply); });
}
inline platform::SecretResult set(platform::SerialSecretStore& store, std::string token) {
    return wait_for([&](auto reply) { store.set(token, reply); });
}
inline platform::SecretResult remove(platform::SerialSecretStore& store) {
    return wait_for([&](auto reply) { store.remove(reply); });
}
inline platform::SecretResult remove_if_current(platform::SerialSecretStore& store, std::string sent) {
    return wait_for([&](auto reply) { store.remove_if_current(sent, reply); });
}

}  // namespace test
