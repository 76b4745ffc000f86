// Replaces the global allocation functions to count heap allocations, for
// the benchmark's per-encode allocation figures. Kept in a file of its own:
// inlined into a caller, the compiler mistakes malloc/free pairs behind
// new/delete for mismatched ones.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_allocations{0};
}

namespace classifier::bench {
int64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace classifier::bench

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
