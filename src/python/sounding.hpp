// Sounding entry points of wrf._wrf: render_sounding_*, sounding_parameters_* and the
// private column accessors used by the tests.
#pragma once

#include "python/pyutil.hpp"

namespace wrf::py {

// Null-terminated method table, added to the module after the variable functions.
extern PyMethodDef sounding_methods[];

}  // namespace wrf::py
