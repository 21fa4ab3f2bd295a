// Global operator new/delete on top of malloc/free, with two differences for blocks of 4 MiB
// and more, which are the per-time fields (tens of MB each):
//  - they are 2 MiB-aligned and ask for transparent huge pages: with 4 KiB pages the first
//    touch of every fresh field cost thousands of page faults;
//  - a few freed ones are kept for reuse: a pipeline reading field after field then works in
//    memory that is already mapped, instead of having the kernel clear new pages each time.
// Memory from here and from the standard operators is interchangeable (everything ends in
// free()), so mixing with code that uses the defaults is harmless.
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace {

constexpr std::size_t kHugeMin = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr int kPoolSlots = 8;
constexpr std::size_t kPoolBytes = std::size_t{1} << 30;

struct Pool {
    std::mutex mu;
    void* block[kPoolSlots] = {};
    std::size_t size[kPoolSlots] = {};
    std::size_t total = 0;

    // Smallest kept block that holds n bytes without wasting more than half of it.
    void* take(std::size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        int best = -1;
        for (int i = 0; i < kPoolSlots; ++i)
            if (block[i] && size[i] >= n && size[i] / 2 <= n && (best < 0 || size[i] < size[best])) best = i;
        if (best < 0) return nullptr;
        void* p = block[best];
        total -= size[best];
        block[best] = nullptr;
        return p;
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
        if (usable >= kHugeMin && pool().keep(p, usable)) return;
    }
    std::free(p);
}

}  // namespace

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
