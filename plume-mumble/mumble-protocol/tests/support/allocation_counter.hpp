#pragma once
// Counts the calling thread's heap allocations. Linking allocation_counter.cpp
// replaces the global operator new, so only tests built for counting use it.

namespace mumble_protocol::testing {

long allocations_so_far();

template <typename Action>
long allocations_during(Action&& action) {
    const long before = allocations_so_far();
    action();
    return allocations_so_far() - before;
}

}  // namespace mumble_protocol::testing
