#pragma once

#include <stdexcept>

namespace voice::test {

// Leaves a guard taken by `lock` through an exception, as a failing holder
// would.
template <typename Lock>
void poison(Lock lock) {
  try {
    auto guard = lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace voice::test
