/*
 * Replaces the global operator new and delete with malloc and free, counting each allocation made
 * while a shared flag is set.
 */
#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace ctltest {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace ctltest

void* operator new(std::size_t n) {
  if (ctltest::g_counting.load(std::memory_order_relaxed)) ctltest::g_allocations.fetch_add(1);
  // malloc(0) may return null, which would look like a failure here, so a request for no bytes
  // becomes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
