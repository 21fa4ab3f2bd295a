// Sounding parameters as Python objects.
#include "python/pyutil.hpp"
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "python/numpy_api.hpp"
#include "python/sounding_dict.hpp"

namespace wrf::py {

namespace {

using skewt::ComputedParams;
using skewt::OptF64;
using skewt::parcel::ParcelResult;

// The key strings, made once (interned, their hashes cached) and kept: the
// names are literals, so their addresses identify them. Used with the GIL held.
PyObject* key_object(const char* key) {
    // Keyed by pointer, not by text, so this relies on callers passing string literals. Entries
    // and their references are kept for the life of the process. The map is unsynchronised, and
    // holding the GIL is what serialises access. A failed creation caches nothing and returns null
    // with the error set.
    static std::unordered_map<const char*, PyObject*> made;
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    PyObject* k = PyUnicode_InternFromString(key);
    if (k) made.emplace(key, k);
    return k;
}

// Like set_item in sounding.cpp, it takes ownership of value. It also fails, and still drops
// value, when the key string cannot be made.
bool set(PyObject* d, const char* key, PyObject* value) {
    if (!value) return false;
    PyObject* k = key_object(key);
    const int rc = k ? PyDict_SetItem(d, k, value) : -1;
    Py_DECREF(value);
    return rc == 0;
}

bool set_f(PyObject* d, const char* key, double x) { return set(d, key, PyFloat_FromDouble(x)); }
// An absent optional is stored as NaN, not None, so every scalar key is always a float.
bool set_o(PyObject* d, const char* key, const OptF64& x) { return set_f(d, key, x ? *x : NAN); }
// Py_BuildValue("(dd)") builds a 2-tuple of floats.
bool set_pair(PyObject* d, const char* key, double a, double b) { return set(d, key, Py_BuildValue("(dd)", a, b)); }

PyObject* f64_array(const std::vector<double>& v) {
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    PyObject* a = PyArray_SimpleNew(1, dims, NPY_FLOAT64);
    // memcpy is skipped for empty vectors. The result is a valid zero-length array, or null with
    // the error set.
    if (a && !v.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), v.data(), v.size() * sizeof(double));
    return a;
}

// A 1-D float64 copy of a sequence, or empty for None when allowed.
bool read_array(PyObject* o, const char* name, bool none_ok, std::vector<double>& out) {
    // Cleared first so that an allowed None leaves an empty vector rather than stale values.
    out.clear();
    if (o == nullptr || o == Py_None) {
        if (none_ok) return true;
        PyErr_Format(PyExc_TypeError, "_analyze_sounding() argument '%s' must be a sequence of float, not None", name);
        return false;
    }
    // FORCECAST converts any input dtype to float64, and IN_ARRAY makes the result contiguous and
    // aligned so it can be read as a plain double run. The 0, 0 depth limits accept any rank, so
    // rank is checked next. Example: the list [1000, 925] becomes a 2-element float64 array.
    Ref arr(PyArray_FROMANY(o, NPY_FLOAT64, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!arr) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "_analyze_sounding() argument '%s' must be one-dimensional", name);
        return false;
    }
    const auto* p = static_cast<const double*>(PyArray_DATA(a));
    // Copied because arr, and possibly the converted buffer, are released when Ref goes out of
    // scope.
    out.assign(p, p + PyArray_SIZE(a));
    return true;
}

}  // namespace

// Adds the two traces as float64 arrays first, then every scalar as a float. On any failure the
// partial dict is dropped.
PyObject* parcel_result_to_dict(const ParcelResult& r) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    const std::pair<const char*, double> fields[] = {
        {"pres", r.pres},
        {"tmpc", r.tmpc},
        {"dwpc", r.dwpc},
        {"cape", r.cape},
        {"cin", r.cin},
        {"lcl_pres", r.lcl_pres},
        {"lcl_hght", r.lcl_hght},
        {"lfc_pres", r.lfc_pres},
        {"lfc_hght", r.lfc_hght},
        {"el_pres", r.el_pres},
        {"el_hght", r.el_hght},
        {"mpl_pres", r.mpl_pres},
        {"mpl_hght", r.mpl_hght},
        {"cape_0c", r.cape_0c},
        {"cape_3km", r.cape_3km},
        {"cape_6km", r.cape_6km},
        {"li_500", r.li_500},
        {"li_300", r.li_300},
        {"li_max", r.li_max},
        {"li_max_pres", r.li_max_pres},
        {"cap_strength", r.cap_strength},
        {"cap_pres", r.cap_pres},
        {"min_buoyancy", r.min_buoyancy},
        {"min_buoyancy_pres", r.min_buoyancy_pres},
        {"p_0c", r.p_0c},
        {"p_m10c", r.p_m10c},
        {"p_m20c", r.p_m20c},
        {"p_m30c", r.p_m30c},
        {"hght_0c", r.hght_0c},
        {"hght_m10c", r.hght_m10c},
        {"hght_m20c", r.hght_m20c},
        {"hght_m30c", r.hght_m30c},
        {"cape_m10c", r.cape_m10c},
        {"cape_m20c", r.cape_m20c},
        {"cape_m30c", r.cape_m30c},
    };
    if (!set(o, "pressure_trace", f64_array(r.pressure_trace))) return nullptr;
    if (!set(o, "temperature_trace", f64_array(r.temperature_trace))) return nullptr;
    for (const auto& [k, v] : fields)
        if (!set_f(o, k, v)) return nullptr;
    return d.release();
}

// Adds the three parcel dicts, then the nested dcape dict, then optional scalars, plain scalars
// and wind tuples.
PyObject* computed_params_to_dict(const ComputedParams& p) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    if (!set(o, "sb_parcel", parcel_result_to_dict(p.sb_parcel)) ||
        !set(o, "ml_parcel", parcel_result_to_dict(p.ml_parcel)) ||
        !set(o, "mu_parcel", parcel_result_to_dict(p.mu_parcel)))
        return nullptr;
    {
        Ref dc(PyDict_New());
        // dc.release() is passed to set, which takes its ownership. If an earlier step fails, dc
        // still owns the dict and drops it.
        if (!dc || !set(dc.get(), "temperature_trace", f64_array(p.dcape.temperature_trace)) ||
            !set(dc.get(), "pressure_trace", f64_array(p.dcape.pressure_trace)) ||
            !set_f(dc.get(), "dcape", p.dcape.dcape) || !set(o, "dcape", dc.release()))
            return nullptr;
    }
    // Holds pointers so the optionals are not copied. set_o dereferences each one.
    const std::pair<const char*, const OptF64*> opts[] = {
        {"eff_inflow_bottom", &p.eff_inflow_bottom},
        {"eff_inflow_top", &p.eff_inflow_top},
        {"srh_0_1km", &p.srh_0_1km},
        {"srh_0_3km", &p.srh_0_3km},
        {"effective_srh", &p.effective_srh},
        {"effective_bulk_shear", &p.effective_bulk_shear},
        {"k_index", &p.k_index},
        {"total_totals", &p.total_totals},
        {"vertical_totals", &p.vertical_totals},
        {"cross_totals", &p.cross_totals},
        {"precip_water", &p.precip_water},
        {"convective_temperature", &p.convective_temperature},
        {"max_temperature", &p.max_temperature},
        {"lapse_0_3km", &p.lapse_0_3km},
        {"lapse_3_6km", &p.lapse_3_6km},
        {"lapse_700_500", &p.lapse_700_500},
        {"lapse_850_500", &p.lapse_850_500},
        {"freezing_level", &p.freezing_level},
        {"wet_bulb_zero", &p.wet_bulb_zero},
        {"stp_fixed", &p.stp_fixed},
        {"stp_cin", &p.stp_cin},
        {"scp", &p.scp},
        {"ship", &p.ship},
        {"tehi", &p.tehi},
        {"tts", &p.tts},
        {"vtp_mod", &p.vtp_mod},
        {"ehi_0_1km", &p.ehi_0_1km},
        {"ehi_0_3km", &p.ehi_0_3km},
        {"thetae_diff", &p.thetae_diff},
        {"mean_mixratio", &p.mean_mixratio},
        {"mean_rh", &p.mean_rh},
        {"mean_rh_700_500", &p.mean_rh_700_500},
        {"critical_angle", &p.critical_angle},
    };
    for (const auto& [k, v] : opts)
        if (!set_o(o, k, *v)) return nullptr;
    const std::pair<const char*, double> plain[] = {
        {"srh_0_1km_positive", p.srh_0_1km_positive},
        {"srh_0_1km_negative", p.srh_0_1km_negative},
        {"srh_0_3km_positive", p.srh_0_3km_positive},
        {"srh_0_3km_negative", p.srh_0_3km_negative},
        {"sb_ecape", p.sb_ecape},
        {"sb_ncape", p.sb_ncape},
        {"sb_ecape_cape", p.sb_ecape_cape},
        {"sb_ecape_cin", p.sb_ecape_cin},
        {"ml_ecape", p.ml_ecape},
        {"ml_ncape", p.ml_ncape},
        {"ml_ecape_cape", p.ml_ecape_cape},
        {"ml_ecape_cin", p.ml_ecape_cin},
        {"mu_ecape", p.mu_ecape},
        {"mu_ncape", p.mu_ncape},
        {"mu_ecape_cape", p.mu_ecape_cape},
        {"mu_ecape_cin", p.mu_ecape_cin},
    };
    for (const auto& [k, v] : plain)
        if (!set_f(o, k, v)) return nullptr;
    const std::pair<const char*, skewt::WindUV> pairs[] = {
        {"right_mover", p.right_mover},         {"left_mover", p.left_mover},
        {"corfidi_upshear", p.corfidi_upshear}, {"corfidi_downshear", p.corfidi_downshear},
        {"shear_0_1km", p.shear_0_1km},         {"shear_0_3km", p.shear_0_3km},
        {"shear_0_6km", p.shear_0_6km},         {"shear_0_8km", p.shear_0_8km},
        {"mean_wind_0_6km", p.mean_wind_0_6km},
    };
    for (const auto& [k, w] : pairs)
        if (!set_pair(o, k, w.u, w.v)) return nullptr;
    // These two pairs are (direction, speed), not (u, v) like the pairs above.
    if (!set_pair(o, "wind_1km", p.wind_1km.dir, p.wind_1km.spd) ||
        !set_pair(o, "wind_6km", p.wind_6km.dir, p.wind_6km.spd))
        return nullptr;
    return d.release();
}

// The whole body runs under guarded, so a C++ exception, from vectors or from profile building,
// becomes a Python error.
PyObject* mod_analyze_sounding(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
    static const char* kw[] = {"pres_hpa", "hght_m", "tmpc", "dwpc", "u_kt", "v_kt", "omeg", nullptr};
    PyObject* o[7] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|O:_analyze_sounding", const_cast<char**>(kw), &o[0],
                                     &o[1], &o[2], &o[3], &o[4], &o[5], &o[6]))
        return nullptr;
    std::vector<double> a[7];
    // kw[i] also serves as the argument name in read_array's messages. Only omeg (i == 6) may be
    // None or omitted, which gives an empty vector. Array lengths are not compared here.
    for (int i = 0; i < 7; ++i)
        if (!read_array(o[i], kw[i], i == 6, a[i])) return nullptr;
    auto prof = skewt::Profile::from_uv(a[0], a[1], a[2], a[3], a[4], a[5], a[6], skewt::StationInfo::unknown());
    // Profile construction errors are raised as ValueError.
    if (!prof) return raise(PyExc_ValueError, prof.error().display());
    return computed_params_to_dict(skewt::compute_all_params(*prof));
    });
}

}  // namespace wrf::py
