// Replaces the C allocation functions with counting ones that forward to glibc's own.
// operator new calls malloc, so C++ allocations are counted too. Counting is off until
// enable(): the throughput runs pay one predictable branch per call.

#include "bench/proxy_floor/alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> enabled{false};
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> total{0};

inline void note(std::size_t n) {
    if (enabled.load(std::memory_order_relaxed)) {
        calls.fetch_add(1, std::memory_order_relaxed);
        total.fetch_add(n, std::memory_order_relaxed);
    }
}
}  // namespace

namespace floor_alloc {
void enable() { enabled.store(true); }
std::uint64_t count() { return calls.load(); }
std::uint64_t bytes() { return total.load(); }
}  // namespace floor_alloc

extern "C" {
void* malloc(std::size_t n) {
    note(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
    note(k * n);
    return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
    note(n);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) {
    note(n);
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    note(n);
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    note(n);
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
