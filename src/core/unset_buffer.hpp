// Vectors whose resize leaves new elements unset: for buffers that a
// (parallel) pass fills completely right away, so that no thread zeroes them
// first and the filling threads touch their own fresh pages.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace wrf {

template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

using FieldFloats = std::vector<float, UnsetAllocator<float>>;

}  // namespace wrf
