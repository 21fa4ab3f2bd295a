// Checks shared by the diagnostics families on the fields they take from the cache or compute.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"

namespace wrf::diag {

// An ingredient shorter than the grid it must cover is a dimension mismatch, never a short read.
inline Status need(const Field& x, std::size_t n, const char* name) {
    const std::size_t got = x ? x->size() : 0;
    if (got < n)
        return WrfError::dim_mismatch(std::string(name) + " holds " + std::to_string(got) + " values, expected " +
                                      std::to_string(n));
    return {};
}

inline Status need(const std::vector<double>& x, std::size_t n, const char* name) {
    if (x.size() < n)
        return WrfError::dim_mismatch(std::string(name) + " holds " + std::to_string(x.size()) +
                                      " values, expected " + std::to_string(n));
    return {};
}

// Cached stacks are keyed without the time (the cache holds one time), so they are only
// used when the cache is known to hold t.
inline bool cache_holds(const WrfFile& f, std::size_t t) {
    const auto ct = f.cache_time();
    return ct && *ct == t;
}

}  // namespace wrf::diag
