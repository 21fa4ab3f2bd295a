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

// The 21 option keywords, in signature order, for the argument parsers and the text signatures.
#define WRF_OPTION_KWS                                                                                          \
    "units", "parcel_type", "storm_motion", "storm_motion_method", "storm_motion_type", "entrainment_rate",   \
        "pseudoadiabatic", "top_m", "bottom_m", "depth_m", "parcel_pressure", "parcel_temperature",           \
        "parcel_dewpoint", "bottom_p", "top_p", "layer_type", "use_virtual", "lake_interp", "use_varint",     \
        "use_liqskin", "ecape_strict"

#define WRF_OPTION_SIG                                                                                              \
    "units=None, parcel_type=None, storm_motion=None, storm_motion_method=None, storm_motion_type=None, "          \
    "entrainment_rate=None, pseudoadiabatic=None, top_m=None, bottom_m=None, depth_m=None, parcel_pressure=None, " \
    "parcel_temperature=None, parcel_dewpoint=None, bottom_p=None, top_p=None, layer_type=None, use_virtual=None, " \
    "lake_interp=None, use_varint=None, use_liqskin=None, ecape_strict=None"

}  // namespace wrf::py
