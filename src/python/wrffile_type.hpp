#pragma once

#include "python/pyutil.hpp"

#include <memory>

#include "core/io/wrf_file.hpp"

namespace wrf::py {

struct PyWrfFile {
    PyObject_HEAD
    WrfFile* file;
};

extern PyTypeObject WrfFileType;

bool init_wrffile_type();
inline bool is_wrffile(PyObject* o) { return PyObject_TypeCheck(o, &WrfFileType); }

// Method implementations shared with the module-level functions.
PyObject* getvar_impl(const WrfFile& f, PyObject* const* args, const char* func);
PyObject* getvar_all_times_impl(const WrfFile& f, PyObject* const* args, const char* func);

// Keyword layout shared by getvar and getvar_all_times.
constexpr int kNumOptions = 21;

}  // namespace wrf::py
