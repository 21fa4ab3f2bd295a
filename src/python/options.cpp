/*
 * Turns the Python keyword options of getvar and getvar_all_times into a ComputeOpts.
 * build_compute_opts first converts every slot according to its tag in the option table (str,
 * float, bool, text or storm), keeping text options aside in an array indexed by option. It then
 * parses storm motion and the two text options into their enumerations or canonical strings. Storm
 * motion accepts a uniform (u, v) pair or two ny by nx component grids, read through Component,
 * which records each row's length so ragged input is reported. Each reader sets a Python exception
 * and returns false on rejection, and the first failure stops the build.
 */
#include "python/options.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "core/text.hpp"
#include "python/numpy_api.hpp"

namespace wrf::py {

namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Both a slot the argument parser left unfilled (nullptr) and an explicit None mean the option was
// not given, so the optional stays empty.
bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

bool opt_str(PyObject* o, const char* func, const char* arg, std::optional<std::string>& out) {
    if (absent(o)) return true;
    std::string s;
    if (!arg_str(o, func, arg, s)) return false;
    out = std::move(s);
    return true;
}

bool opt_f64(PyObject* o, const char* func, const char* arg, std::optional<double>& out) {
    if (absent(o)) return true;
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid value and PyFloat_AsDouble's error sentinel, so the pending exception
    // decides which it is. Only a TypeError is reworded with the function and argument names;
    // other errors, such as an overflow from a huge int, pass through as raised.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be float, not %s", func, arg, type_name(o));
        }
        return false;
    }
    out = v;
    return true;
}

bool opt_bool(PyObject* o, const char* func, const char* arg, std::optional<bool>& out) {
    if (absent(o)) return true;
    // Only Python bools and NumPy bool scalars count; 1, 0 or strings fall through to the
    // TypeError.
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    if (PyArray_IsScalar(o, Bool)) {
        out = PyArrayScalar_VAL(o, Bool) != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", func, arg, type_name(o));
    return false;
}

// One component grid read as rows of floats; false when the object is not readable that way.
struct Component {
    std::vector<std::size_t> row_len;
    std::vector<double> values;
};

bool read_row(PyObject* row, Component& c) {
    // A 1-D array is converted to contiguous float64 and appended, and any other rank is refused.
    // Conversion failures are cleared because the caller reports one general storm_motion error.
    if (PyArray_Check(row)) {
        auto* a = reinterpret_cast<PyArrayObject*>(row);
        if (PyArray_NDIM(a) != 1) return false;
        Ref d(PyArray_FROMANY(row, NPY_DOUBLE, 1, 1, NPY_ARRAY_CARRAY_RO));
        if (!d) {
            PyErr_Clear();
            return false;
        }
        auto* da = reinterpret_cast<PyArrayObject*>(d.get());
        const std::size_t n = static_cast<std::size_t>(PyArray_DIM(da, 0));
        const double* p = static_cast<const double*>(PyArray_DATA(da));
        c.values.insert(c.values.end(), p, p + n);
        c.row_len.push_back(n);
        return true;
    }
    // Strings and bytes are sequences too, so they are excluded before the generic path.
    if (PyUnicode_Check(row) || PyBytes_Check(row) || !PySequence_Check(row)) return false;
    Ref seq(PySequence_Fast(row, ""));
    if (!seq) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = PyFloat_AsDouble(items[i]);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // Rows are concatenated into values and each row's length is recorded. For example, [[1,
        // 2], [3]] gives values {1, 2, 3} and row_len {2, 1}, which flatten_component_grid rejects
        // later.
        c.values.push_back(v);
    }
    c.row_len.push_back(static_cast<std::size_t>(n));
    return true;
}

bool read_component(PyObject* obj, Component& c) {
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(a) != 2) return false;
        Ref d(PyArray_FROMANY(obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_CARRAY_RO));
        if (!d) {
            PyErr_Clear();
            return false;
        }
        auto* da = reinterpret_cast<PyArrayObject*>(d.get());
        const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(da, 0));
        const std::size_t cols = static_cast<std::size_t>(PyArray_DIM(da, 1));
        const double* p = static_cast<const double*>(PyArray_DATA(da));
        // assign replaces whatever c held, while the sequence path below appends row by row
        // instead.
        c.values.assign(p, p + rows * cols);
        c.row_len.assign(rows, cols);
        return true;
    }
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) return false;
    Ref seq(PySequence_Fast(obj, ""));
    if (!seq) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!read_row(items[i], c)) return false;
    return true;
}

bool flatten_component_grid(Component& c, std::size_t ny, std::size_t nx, const char* label, std::vector<double>& out) {
    // The row count is checked before the row lengths. For ny 3 and nx 4, row_len {4, 3, 4} fails
    // with "row 1 has length 3"; {4, 4, 4} passes, and the values move out, leaving c empty.
    if (c.row_len.size() != ny) {
        PyErr_Format(PyExc_ValueError, "%s has shape (%zu, ...), expected (%zu, %zu)", label, c.row_len.size(), ny, nx);
        return false;
    }
    for (std::size_t r = 0; r < c.row_len.size(); ++r)
        if (c.row_len[r] != nx) {
            PyErr_Format(PyExc_ValueError, "%s row %zu has length %zu, expected %zu", label, r, c.row_len[r], nx);
            return false;
        }
    out = std::move(c.values);
    return true;
}

// True when o is a NumPy masked array with at least one masked value.
bool has_masked_values(PyObject* o, bool& masked) {
    // Returns false only when importing numpy.ma or calling is_masked raised. Objects without a
    // mask attribute are reported unmasked without importing anything.
    masked = false;
    if (!PyObject_HasAttrString(o, "mask")) return true;
    Ref ma(PyImport_ImportModule("numpy.ma"));
    if (!ma) return false;
    Ref r(PyObject_CallMethod(ma.get(), "is_masked", "O", o));
    if (!r) return false;
    masked = PyObject_IsTrue(r.get()) == 1;
    return true;
}

// The conversion to floats would read the values under a mask as if they were data.
bool reject_masked(PyObject* obj) {
    // The object itself is checked and, for a tuple or list, each direct item too, so a pair of
    // masked 2-D arrays is caught. This runs before any conversion to floats.
    Ref parts(PyList_New(0));
    if (!parts || PyList_Append(parts.get(), obj) != 0) return false;
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
        for (Py_ssize_t i = 0; i < PySequence_Size(obj); ++i) {
            Ref item(PySequence_GetItem(obj, i));
            if (!item || PyList_Append(parts.get(), item.get()) != 0) return false;
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        bool masked = false;
        if (!has_masked_values(PyList_GET_ITEM(parts.get(), i), masked)) return false;
        if (masked) {
            PyErr_SetString(PyExc_ValueError,
                            "storm_motion has masked values; fill them (for example with .filled()) first");
            return false;
        }
    }
    return true;
}

bool parse_storm_motion(PyObject* obj, std::size_t ny, std::size_t nx, std::optional<StormMotion>& out) {
    if (absent(obj)) return true;
    if (!reject_masked(obj)) return false;
    // A 2-tuple of numbers becomes a uniform motion, for example (10.0, 5.0). If either item is
    // not a number, such as in a pair of 2-D arrays, the error is cleared and the grid forms below
    // are tried.
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2) {
        double u = PyFloat_AsDouble(PyTuple_GET_ITEM(obj, 0));
        bool ok = !(u == -1.0 && PyErr_Occurred());
        double v = 0;
        if (ok) {
            v = PyFloat_AsDouble(PyTuple_GET_ITEM(obj, 1));
            ok = !(v == -1.0 && PyErr_Occurred());
        }
        if (ok) {
            out = StormMotionUniform{u, v};
            return true;
        }
        PyErr_Clear();
    }
    auto general = [&] {
        PyErr_Format(PyExc_ValueError,
                     "storm_motion must be a scalar (u, v), a pair of 2D arrays with shape (%zu, %zu), or a stacked "
                     "array with shape (2, %zu, %zu)",
                     ny, nx, ny, nx);
        return false;
    };
    std::vector<Component> comps;
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        // A 3-D array is split along its first axis into k components of rows by cols. k must come
        // out as 2, and rows and cols are checked against ny and nx afterwards.
        if (PyArray_NDIM(a) != 3) return general();
        Ref d(PyArray_FROMANY(obj, NPY_DOUBLE, 3, 3, NPY_ARRAY_CARRAY_RO));
        if (!d) {
            PyErr_Clear();
            return general();
        }
        auto* da = reinterpret_cast<PyArrayObject*>(d.get());
        const std::size_t k = static_cast<std::size_t>(PyArray_DIM(da, 0));
        const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(da, 1));
        const std::size_t cols = static_cast<std::size_t>(PyArray_DIM(da, 2));
        const double* p = static_cast<const double*>(PyArray_DATA(da));
        for (std::size_t i = 0; i < k; ++i) {
            Component c;
            c.values.assign(p + i * rows * cols, p + (i + 1) * rows * cols);
            c.row_len.assign(rows, cols);
            comps.push_back(std::move(c));
        }
    } else {
        // Otherwise each item of the sequence is one component, either a 2-D array or a list of
        // rows.
        if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) return general();
        Ref seq(PySequence_Fast(obj, ""));
        if (!seq) {
            PyErr_Clear();
            return general();
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        PyObject** items = PySequence_Fast_ITEMS(seq.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Component c;
            if (!read_component(items[i], c)) return general();
            comps.push_back(std::move(c));
        }
    }
    if (comps.size() != 2) return general();
    StormMotionGrid g;
    // The label names which component failed; u and v take the flattened row-major values.
    if (!flatten_component_grid(comps[0], ny, nx, "storm_motion[0]", g.u)) return false;
    if (!flatten_component_grid(comps[1], ny, nx, "storm_motion[1]", g.v)) return false;
    out = std::move(g);
    return true;
}

// How Python gives an option (the third column of the option table).
struct AsStr {};
struct AsFloat {};
struct AsBool {};
struct AsText {};
struct AsStorm {};
using How_str = AsStr;
using How_float = AsFloat;
using How_bool = AsBool;
using How_text = AsText;
using How_storm = AsStorm;

// Hyphens always become underscores, but blanks only when asked. " Right-Moving " with true gives
// "right_moving", while "pressure weighted" with false keeps its blank and matches no alias.
std::string normalise(const std::string& s, bool blanks_to_underscore) {
    std::string t = ascii_lower(utf8_trim(s));
    for (char& ch : t) {
        if (ch == '-') ch = '_';
        if (blanks_to_underscore && ch == ' ') ch = '_';
    }
    return t;
}

}  // namespace

bool arg_str(PyObject* o, const char* func, const char* arg, std::string& out) {
    // Only str is accepted, not bytes. PyUnicode_AsUTF8AndSize fails for text that cannot be
    // encoded as UTF-8, and the returned length keeps embedded NUL characters.
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", func, arg, type_name(o));
        return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

// The argument parsers (module.cpp, wrffile_type.cpp) hold one slot per option.
static_assert(kOptionCount == 21, "the argument parsers' format strings list 21 option slots");

bool build_compute_opts(std::size_t ny, std::size_t nx, PyObject* const* o, const char* func, ComputeOpts& out) {
    // Type conversion first, in signature order; text options are read into their types after.
    std::optional<std::string> text[kOptionCount];
    // Dispatches at compile time on the tag type. Text options go into text[i], keyed by option
    // index, instead of into out, and storm motion is skipped here.
    auto convert = [&](std::size_t i, const char* name, auto& field, auto how) -> bool {
        using How = decltype(how);
        if constexpr (std::is_same_v<How, AsStr>) return opt_str(o[i], func, name, field);
        else if constexpr (std::is_same_v<How, AsFloat>) return opt_f64(o[i], func, name, field);
        else if constexpr (std::is_same_v<How, AsBool>) return opt_bool(o[i], func, name, field);
        else if constexpr (std::is_same_v<How, AsText>) return opt_str(o[i], func, name, text[i]);
        else return true;  // storm motion: parsed below
    };
// Expands to one convert call per table row, passing the row's kOpt_ index, its name as text, its
// field in out and its tag.
#define WRF_OPTION_CONVERT(name, type, how) \
    if (!convert(kOpt_##name, #name, out.name, How_##how{})) return false;
    // The first option that fails stops the build, so the error names the earliest bad option in
    // signature order; out may already hold the earlier values.
    WRF_OPTION_TABLE(WRF_OPTION_CONVERT, WRF_OPTION_CONVERT)
#undef WRF_OPTION_CONVERT
    const std::optional<std::string>& method = text[kOpt_storm_motion_method];
    const std::optional<std::string>& type = text[kOpt_storm_motion_type];

    // Then the three parsed options, in this order.
    if (!parse_storm_motion(o[2], ny, nx, out.storm_motion)) return false;
    if (method) {
        // Blanks are kept here, so "Pressure-Weighted" matches as pressure_weighted but "pressure
        // weighted" does not.
        const std::string m = normalise(*method, false);
        if (m == "pressure_weighted" || m == "weighted") {
            out.storm_motion_method = StormMotionMethod::PressureWeighted;
        } else if (m == "non_pressure_weighted" || m == "unweighted" || m == "classic") {
            out.storm_motion_method = StormMotionMethod::NonPressureWeighted;
        } else {
            PyErr_SetString(PyExc_ValueError,
                            "storm_motion_method must be one of 'pressure_weighted', 'weighted', "
                            "'non_pressure_weighted', 'unweighted', or 'classic'");
            return false;
        }
    }
    if (type) {
        // Blanks become underscores for the type, so "Bunkers Right" gives "bunkers_right" and is
        // stored as the canonical "bunkers_rm".
        const std::string t = normalise(*type, true);
        if (t == "rm" || t == "right" || t == "bunkers_rm" || t == "right_moving" || t == "bunkers_right") {
            out.storm_motion_type = "bunkers_rm";
        } else if (t == "lm" || t == "left" || t == "bunkers_lm" || t == "left_moving" || t == "bunkers_left") {
            out.storm_motion_type = "bunkers_lm";
        } else if (t == "mw" || t == "mean" || t == "meanwind" || t == "mean_wind") {
            out.storm_motion_type = "mean_wind";
        } else {
            PyErr_SetString(PyExc_ValueError,
                            "storm_motion_type must be one of 'bunkers_rm', 'bunkers_lm', or 'mean_wind'");
            return false;
        }
    }
    return true;
}

}  // namespace wrf::py
