// The module's own operator new/delete. The linker's version script keeps them local, so they
// serve this module's code only and never the rest of the process. Two differences from
// malloc/free, for blocks of 4 MiB and more, which are the per-time fields:
//  - they are 2 MiB-aligned and ask for transparent huge pages: with 4 KiB pages the first
//    touch of every fresh field cost thousands of page faults;
//  - a few freed ones are kept for reuse (at most kPoolBytes, given back when a file closes):
//    a pipeline reading field after field then works in memory that is already mapped;
//  - of the results handed to the caller, the last one dropped is kept whole while a file is
//    open: reading variable after variable, each read (unset_doubles) fills the memory the
//    previous result left instead of faulting in (and having the kernel zero) a fresh block.
// Everything ends in free(), so a block may be released by either side.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "core/memory.hpp"

namespace {

constexpr std::size_t kHugeMin = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr int kPoolSlots = 8;
constexpr std::size_t kPoolBytes = std::size_t{256} << 20;

thread_local bool t_to_system = false;
std::atomic<int> g_open_files{0};

struct Pool {
    std::mutex mu;
    void* block[kPoolSlots] = {};
    std::size_t size[kPoolSlots] = {};
    std::size_t total = 0;
    // The last result the caller dropped, kept whole; outside the pool's byte limit.
    std::vector<double> spare;

    // Smallest kept block that holds n bytes without wasting more than half of it.
    void* take(std::size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        auto fits = [n](std::size_t s) { return s >= n && s / 2 <= n; };
        int best = -1;
        for (int i = 0; i < kPoolSlots; ++i)
            if (block[i] && fits(size[i]) && (best < 0 || size[i] < size[best])) best = i;
        if (best < 0) return nullptr;
        void* p = block[best];
        total -= size[best];
        block[best] = nullptr;
        return p;
    }

    // The spare vector, for the caller to free outside the lock (freeing takes it).
    std::vector<double> take_spare() {
        std::lock_guard<std::mutex> lock(mu);
        return std::move(spare);
    }

    bool keep(void* p, std::size_t usable) {
        std::lock_guard<std::mutex> lock(mu);
        if (total + usable > kPoolBytes) return false;
        for (int i = 0; i < kPoolSlots; ++i)
            if (!block[i]) {
                block[i] = p;
                size[i] = usable;
                total += usable;
                return true;
            }
        return false;
    }

    void drain() {
        std::lock_guard<std::mutex> lock(mu);
        for (int i = 0; i < kPoolSlots; ++i) {
            std::free(block[i]);
            block[i] = nullptr;
        }
        total = 0;
    }
};

// Never destroyed: operator delete may run during static destruction.
Pool& pool() {
    static Pool* p = new (std::malloc(sizeof(Pool))) Pool();
    return *p;
}

void* allocate(std::size_t n) {
    if (n >= kHugeMin) {
        if (void* p = pool().take(n)) return p;
        const std::size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
        if (void* p = std::aligned_alloc(kHugePage, rounded)) {
            ::madvise(p, rounded, MADV_HUGEPAGE);
            return p;
        }
        return nullptr;
    }
    return std::malloc(n ? n : 1);
}

void* allocate_or_throw(std::size_t n) {
    for (;;) {
        if (void* p = allocate(n)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void release(void* p) noexcept {
    if (!p) return;
    if (reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0) {
        const std::size_t usable = ::malloc_usable_size(p);
        if (usable >= kHugeMin && !t_to_system && pool().keep(p, usable)) return;
    }
    std::free(p);
}

}  // namespace

namespace wrf {

ReturnToSystem::ReturnToSystem() noexcept : was_(t_to_system) { t_to_system = true; }
ReturnToSystem::~ReturnToSystem() { t_to_system = was_; }

void file_opened() noexcept { g_open_files.fetch_add(1, std::memory_order_relaxed); }

namespace {

// Frees a vector's block straight to the system, never into the pool.
void free_to_system(std::vector<double>&& v) noexcept {
    const bool was_system = t_to_system;
    t_to_system = true;
    std::vector<double>().swap(v);
    t_to_system = was_system;
}

}  // namespace

bool keep_dropped_result(std::vector<double>& v) noexcept {
    if (v.capacity() * sizeof(double) < kHugeMin || g_open_files.load(std::memory_order_relaxed) <= 0) return false;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        std::swap(p.spare, v);
    }
    free_to_system(std::move(v));
    return true;
}

std::vector<double> unset_doubles(std::size_t n) {
    std::vector<double> out;
    if (take_unset_doubles(n, out)) return out;
    return std::vector<double>(n);
}

bool take_unset_doubles(std::size_t n, std::vector<double>& out) noexcept {
    const std::size_t bytes = n * sizeof(double);
    if (bytes < kHugeMin) return false;
    std::vector<double> got;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        const std::size_t cap = p.spare.capacity() * sizeof(double);
        // The same waste limit as a kept block: at most half of it unused.
        if (cap < bytes || cap / 2 > bytes) return false;
        got.swap(p.spare);
    }
    // Shrinking is free; growing within the capacity zeroes the new tail only.
    got.resize(n);
    free_to_system(std::move(out));
    out.swap(got);
    return true;
}

void file_closed() noexcept {
    if (g_open_files.fetch_sub(1, std::memory_order_relaxed) == 1) free_to_system(pool().take_spare());
}

void release_free_memory() noexcept {
    free_to_system(pool().take_spare());
    pool().drain();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void trim_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace wrf

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
