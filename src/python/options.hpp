#pragma once

#include "python/pyutil.hpp"

#include <cstddef>
#include <optional>

#include "core/options.hpp"

namespace wrf::py {

// The 21 option objects in signature order (units first); null or None = absent.
// Returns false with a Python exception set.
bool build_compute_opts(std::size_t ny, std::size_t nx, PyObject* const* opts, const char* func, ComputeOpts& out);

}  // namespace wrf::py
