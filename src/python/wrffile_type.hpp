#pragma once

#include "python/pyutil.hpp"

#include <memory>

#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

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

// The option keywords, in signature order, for the argument parsers and the text signatures
// (from the option table in core/options.hpp).
#define WRF_OPTION_KW_FIRST(name, type, how) #name
#define WRF_OPTION_KW(name, type, how) , #name
#define WRF_OPTION_KWS WRF_OPTION_TABLE(WRF_OPTION_KW_FIRST, WRF_OPTION_KW)

#define WRF_OPTION_SIG_FIRST(name, type, how) #name "=None"
#define WRF_OPTION_SIG_ITEM(name, type, how) ", " #name "=None"
#define WRF_OPTION_SIG WRF_OPTION_TABLE(WRF_OPTION_SIG_FIRST, WRF_OPTION_SIG_ITEM)

}  // namespace wrf::py
