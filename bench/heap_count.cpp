// Counts the program's heap allocations (v2x_bench::heapAllocations) for a benchmark program that
// lists this file among its sources: every C and C++ allocation passes through malloc, calloc or
// realloc here on its way to glibc's allocator. Without effect under a sanitizer, which owns the
// allocator.
#include <cstddef>

#include "paired.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define V2X_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define V2X_BENCH_SANITIZED 1
#endif

#ifndef V2X_BENCH_SANITIZED
namespace {
[[maybe_unused]] const bool kCounting = [] {
    v2x_bench::heapCounting.store(true);
    return true;
}();

inline void counted() { v2x_bench::heapAllocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    counted();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    counted();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    counted();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
#endif
