#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/secret_store.h"

namespace voice::test {

// A protected store in memory; it can fail every call with `failure`, or
// take `delay` over each read (a slow keyring).
class FakeStore final : public platform::SecretStore {
 public:
  platform::SecretResult get() override {
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(mutex);
      wait = delay;
    }
    std::this_thread::sleep_for(wait);
    std::lock_guard lock(mutex);
    if (!failure.empty()) return {false, std::nullopt, failure};
    return {true, value, {}};
  }
  platform::SecretResult set(const std::string& secret) override {
    std::lock_guard lock(mutex);
    if (!failure.empty()) return {false, std::nullopt, failure};
    value = secret;
    ++sets;
    return {true, std::nullopt, {}};
  }
  platform::SecretResult remove() override {
    std::lock_guard lock(mutex);
    value.reset();
    return {true, std::nullopt, {}};
  }
  std::mutex mutex;
  std::optional<std::string> value;
  std::string failure;
  std::chrono::milliseconds delay{0};
  int sets = 0;
};

}  // namespace voice::test
