// Include NumPy's C API with one shared table across the module's files.
#pragma once

#include "python/pyutil.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL wrf_ARRAY_API
#ifndef WRF_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
