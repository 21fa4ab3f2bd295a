// Sounding parameters as Python objects: the ComputedParams -> dict conversion
// shared by the sounding entry points, and the private analysis hook.
#pragma once

#include "python/pyutil.hpp"
#include "skewt/params/params.hpp"

namespace wrf::py {

// New dict with every ComputedParams field under its own name: scalars as
// floats (NaN when absent), wind pairs as (u, v) tuples in knots, wind_1km
// and wind_6km as (direction, speed), parcels and dcape as dicts with their
// traces as float64 arrays. Null with a Python error set on failure.
PyObject* computed_params_to_dict(const skewt::ComputedParams& p);
PyObject* parcel_result_to_dict(const skewt::parcel::ParcelResult& r);

// _analyze_sounding(pres_hpa, hght_m, tmpc, dwpc, u_kt, v_kt, omeg=None) -> dict
PyObject* mod_analyze_sounding(PyObject* self, PyObject* args, PyObject* kwargs);

#define WRF_ANALYZE_SOUNDING_DOC                                                                            \
    "_analyze_sounding(pres_hpa, hght_m, tmpc, dwpc, u_kt, v_kt, omeg=None)\n--\n\n"                        \
    "Analyse one sounding (hPa, m above sea level, C, knots; -9999 or NaN for missing values) and return " \
    "every sounding parameter as a dict. Private: for tests and benchmarks."

}  // namespace wrf::py
