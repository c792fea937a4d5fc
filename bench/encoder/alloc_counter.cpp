// Replacement operator new/delete that count allocations, for the benchmarks' per-frame check.
// In its own file so that no call site sees both halves inlined.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
