/*
 * Backs plain new and delete with malloc and free, adding one to the calling thread's count on
 * each call.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which would look like exhausted memory.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mumble_protocol::testing {
long allocations_so_far() { return allocations; }
}  // namespace mumble_protocol::testing
