/*
 * Hands free heap memory back to the system under glibc; elsewhere nothing.
 */
#include "core/memory.hpp"

#include <malloc.h>

namespace wrf {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace wrf
