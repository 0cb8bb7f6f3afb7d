// Counts global operator new calls of a test or benchmark program. Include it in exactly one
// source file of the program: it replaces the global allocation functions.
#ifndef V2X_ASN1RT_ALLOC_COUNTER_H
#define V2X_ASN1RT_ALLOC_COUNTER_H

#include <atomic>
#include <cstdlib>
#include <new>

namespace asn1rt::testing {
// Each replaced form of new goes through countedAlloc to malloc, and each replaced delete goes
// through countedFree to free, so the two sides always match. The counter only grows: a caller
// reads globalAllocations before and after the code under test and compares the two. Direct malloc
// calls are not counted.
inline std::atomic<long> gGlobalAllocs{0};
inline long globalAllocations() { return gGlobalAllocs.load(std::memory_order_relaxed); }
[[gnu::noinline]] inline void* countedAlloc(std::size_t n) {
  // Relaxed order is enough: concurrent increments are not lost, and the counter orders no other
  // data. The count rises before malloc runs, so a failed request counts too.
  gGlobalAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would take for a failure and throw.
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] inline void countedFree(void* p) { std::free(p); }
}  // namespace asn1rt::testing

void* operator new(std::size_t n) {
  if (void* p = asn1rt::testing::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = asn1rt::testing::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return asn1rt::testing::countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return asn1rt::testing::countedAlloc(n); }
void operator delete(void* p) noexcept { asn1rt::testing::countedFree(p); }
void operator delete[](void* p) noexcept { asn1rt::testing::countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { asn1rt::testing::countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { asn1rt::testing::countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { asn1rt::testing::countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { asn1rt::testing::countedFree(p); }

#endif
