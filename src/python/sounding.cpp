// Sounding entry points: argument conversion, the selection, and one error mapping per call.
#include "python/sounding.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "python/numpy_api.hpp"
#include "python/pyutil.hpp"
#include "python/sounding_dict.hpp"
#include "python/wrffile_type.hpp"
#include "sounding/assembly.hpp"
#include "sounding/column.hpp"
#include "sounding/layout.hpp"
#include "sounding/tables.hpp"

namespace wrf::py {

namespace {

using sounding::BoxSoundingMethod;
using sounding::SoundingColumn;
using sounding::SoundingMetadata;
using sounding::SoundingSelection;

// Chooses the keyword list, the required and total argument counts, and which SoundingSelection
// variant parse_call fills in. Each Python wrapper fixes one value.
enum class Kind { Ij, LatLon, Box };

// The converted arguments of one call. file is taken from the PyWrfFile in args, and the args
// tuple keeps that object alive until the call returns.
struct Call {
    const WrfFile* file = nullptr;
    std::string output;
    SoundingSelection selection;
    std::optional<std::size_t> timeidx;
};

// Uses is_wrffile to test the type, then stores the native file pointer. It takes no new Python
// reference.
bool conv_file(PyObject* o, const char* func, Call& c) {
    if (!is_wrffile(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'wrffile' must be WrfFile, not %s", func, Py_TYPE(o)->tp_name);
        return false;
    }
    c.file = reinterpret_cast<PyWrfFile*>(o)->file;
    return true;
}

// Any integer with __index__ (NumPy integers included).
bool conv_index(PyObject* o, const char* func, const char* arg, std::size_t& out) {
    // PyIndex_Check rejects float and str before any conversion. So i=1.5 raises TypeError and is
    // never truncated to 1.
    if (!PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", func, arg, Py_TYPE(o)->tp_name);
        return false;
    }
    // PyNumber_Index returns a new int. Ref drops it on every return path below.
    Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    // PyLong_AsSize_t raises OverflowError for negative values and for values above SIZE_MAX.
    // SIZE_MAX is also (size_t)-1, so PyErr_Occurred is what separates a real maximum from a
    // failure. Example: i=-1 fails here and gets the message below.
    const std::size_t v = PyLong_AsSize_t(idx.get());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        // Replaces CPython's generic message with one that names the function and the argument.
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be a non-negative int that fits in size_t", func,
                     arg);
        return false;
    }
    out = v;
    return true;
}

bool conv_f64(PyObject* o, const char* func, const char* arg, double& out) {
    // PyNumber_Check also passes objects whose float conversion can still fail with TypeError.
    // That case is rewritten below to the same message. Other errors, such as OverflowError for an
    // int too large for a double, pass through unchanged.
    if (!PyFloat_Check(o) && !PyLong_Check(o) && !PyNumber_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s", func, arg,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    const double v = PyFloat_AsDouble(o);
    // -1.0 is a valid latitude or bound, so only an error that is actually pending counts as
    // failure.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s", func, arg,
                         Py_TYPE(o)->tp_name);
        }
        return false;
    }
    out = v;
    return true;
}

// A null o means the optional method slot was not supplied, which gives MeanProfile, the "mean"
// default in the docstrings. The spellings are matched exactly, so "Mean" raises ValueError.
bool conv_method(PyObject* o, const char* func, BoxSoundingMethod& out) {
    if (o == nullptr) {
        out = BoxSoundingMethod::MeanProfile;
        return true;
    }
    std::string s;
    if (!arg_str(o, func, "method", s)) return false;
    if (s == "mean" || s == "mean_profile") out = BoxSoundingMethod::MeanProfile;
    else if (s == "median" || s == "median_profile") out = BoxSoundingMethod::MedianProfile;
    else if (s == "mu" || s == "most_unstable" || s == "most_unstable_column") out = BoxSoundingMethod::MostUnstableColumn;
    else {
        PyErr_SetString(PyExc_ValueError, ("unknown box sounding method `" + s + "`").c_str());
        return false;
    }
    return true;
}

// Converts (wrffile, [output,] selection arguments..., timeidx) in declaration order.
bool parse_call(Kind kind, bool with_output, PyObject* args, PyObject* kwargs, const char* func, Call& c) {
    // Each list is in positional order and must stay so. PyArg_ParseTupleAndKeywords binds the
    // n-th keyword to the n-th pointer in o, and the conversions below read o in the same order.
    static const char* kw_ij[] = {"wrffile", "output", "i", "j", "timeidx", nullptr};
    static const char* kw_ll[] = {"wrffile", "output", "lat", "lon", "timeidx", nullptr};
    static const char* kw_box[] = {"wrffile", "output", "south", "west", "north", "east", "method", "timeidx", nullptr};
    static const char* kw_ij_np[] = {"wrffile", "i", "j", "timeidx", nullptr};
    static const char* kw_ll_np[] = {"wrffile", "lat", "lon", "timeidx", nullptr};
    static const char* kw_box_np[] = {"wrffile", "south", "west", "north", "east", "method", "timeidx", nullptr};
    const char** kw = with_output ? (kind == Kind::Ij ? kw_ij : kind == Kind::LatLon ? kw_ll : kw_box)
                                  : (kind == Kind::Ij ? kw_ij_np : kind == Kind::LatLon ? kw_ll_np : kw_box_np);
    // Eight slots fit the largest form, a box with output. Slots with no argument, including
    // omitted optional ones, stay null.
    PyObject* o[8] = {};
    // Example: a box with output gives nreq 6 and nall 8, so the format is
    // "OOOOOO|OO:render_sounding_box". A grid point without output gives
    // "OOO|O:_sounding_column_ij". The part after ':' names the function in CPython's own argument
    // errors.
    const int nreq = (kind == Kind::Box ? 5 : 3) + (with_output ? 1 : 0);
    const int nall = (kind == Kind::Box ? 7 : 4) + (with_output ? 1 : 0);
    std::string fmt(static_cast<std::size_t>(nreq), 'O');
    fmt += '|';
    fmt += std::string(static_cast<std::size_t>(nall - nreq), 'O');
    fmt += ':';
    fmt += func;
    // All eight pointers are always passed. The parser reads only as many as the format has O
    // codes, so one call serves every form.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &o[0], &o[1], &o[2], &o[3],
                                     &o[4], &o[5], &o[6], &o[7]))
        return false;
    // a walks o in keyword order, and each converter takes exactly one slot. conv_file must come
    // first because timeidx needs the file's nt.
    int a = 0;
    if (!conv_file(o[a++], func, c)) return false;
    if (with_output && !arg_str(o[a++], func, "output", c.output)) return false;
    if (kind == Kind::Ij) {
        SoundingSelection::GridPoint g{};
        if (!conv_index(o[a++], func, "i", g.i) || !conv_index(o[a++], func, "j", g.j)) return false;
        c.selection.where = g;
    } else if (kind == Kind::LatLon) {
        SoundingSelection::LatLon l{};
        if (!conv_f64(o[a++], func, "lat", l.lat) || !conv_f64(o[a++], func, "lon", l.lon)) return false;
        c.selection.where = l;
    } else {
        SoundingSelection::Box b{};
        if (!conv_f64(o[a++], func, "south", b.south) || !conv_f64(o[a++], func, "west", b.west) ||
            !conv_f64(o[a++], func, "north", b.north) || !conv_f64(o[a++], func, "east", b.east) ||
            !conv_method(o[a++], func, b.method))
            return false;
        c.selection.where = b;
    }
    // The last slot is timeidx and is still null when it was not passed. Negative indexes are
    // resolved against c.file->nt().
    return parse_timeidx(o[a], func, c.file->nt(), c.timeidx);
}

// Builds a new 1-D float64 array holding its own copy of v. memcpy is skipped for an empty vector.
// Returns null with the NumPy error set if allocation fails.
PyObject* array1d(const std::vector<double>& v) {
    npy_intp n = static_cast<npy_intp>(v.size());
    PyObject* a = PyArray_SimpleNew(1, &n, NPY_DOUBLE);
    if (a && n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), v.data(), v.size() * sizeof(double));
    return a;
}

// Takes ownership of value and drops it after insertion, so callers can pass a new reference
// inline. A null value means its builder already failed with an error set, so the failure is
// passed on.
bool set_item(PyObject* d, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// An empty optional becomes a new reference to None, and a present one becomes a float.
PyObject* opt_float(const std::optional<double>& v) {
    if (!v) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v);
}
PyObject* opt_size(const std::optional<std::size_t>& v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromSize_t(*v);
}

PyObject* metadata_dict(const SoundingMetadata& m) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The comma expression gives None a new reference, so set_item's decref stays balanced in both
    // branches.
    PyObject* sel = m.selection ? to_str(*m.selection) : (Py_INCREF(Py_None), Py_None);
    if (!set_item(d.get(), "lat", opt_float(m.lat)) || !set_item(d.get(), "lon", opt_float(m.lon)) ||
        !set_item(d.get(), "grid_i", opt_size(m.grid_i)) || !set_item(d.get(), "grid_j", opt_size(m.grid_j)) ||
        !set_item(d.get(), "point_count", opt_size(m.point_count)) ||
        !set_item(d.get(), "box_half_height_deg", opt_float(m.box_half_height_deg)) ||
        !set_item(d.get(), "box_half_width_deg", opt_float(m.box_half_width_deg)) ||
        !set_item(d.get(), "source", to_str(m.source)) || !set_item(d.get(), "valid_time", to_str(m.valid_time)) ||
        !set_item(d.get(), "selection", sel) || !set_item(d.get(), "winds", to_str(m.winds)))
        return nullptr;
    // Hands the dict's only reference to the caller.
    return d.release();
}

// The column's arrays under their own names, into d.
bool add_column(PyObject* d, const SoundingColumn& c) {
    // && stops at the first failure and leaves its error set. The caller then discards d along
    // with any keys already added.
    return set_item(d, "pressure_hpa", array1d(c.pressure_hpa)) && set_item(d, "height_m_msl", array1d(c.height_m_msl)) &&
           set_item(d, "temperature_c", array1d(c.temperature_c)) && set_item(d, "dewpoint_c", array1d(c.dewpoint_c)) &&
           set_item(d, "u_ms", array1d(c.u_ms)) && set_item(d, "v_ms", array1d(c.v_ms)) &&
           set_item(d, "omega_pa_s", array1d(c.omega_pa_s)) && set_item(d, "metadata", metadata_dict(c.metadata));
}

// Parses with the GIL held. Extraction then runs without the GIL while holding the file's request
// lock, so calls on the same file run one at a time while other Python threads keep going.
PyObject* column_call(Kind kind, PyObject* args, PyObject* kwargs, const char* func) {
    Call c;
    if (!parse_call(kind, false, args, kwargs, func, c)) return nullptr;
    // The immediately invoked lambda limits WithoutGil to the extraction. The GIL is back before
    // raise or any dict is built.
    auto col = [&] {
        WithoutGil nogil(c.file->request_lock());
        return sounding::extract_sounding(*c.file, c.selection, c.timeidx);
    }();
    if (!col.ok()) return raise(PyExc_RuntimeError, col.error().display());
    Ref d(PyDict_New());
    if (!d || !add_column(d.get(), *col)) return nullptr;
    return d.release();
}


// func is both the name in error messages and the ':' suffix of the parse format.
PyObject* column_ij(PyObject*, PyObject* a, PyObject* k) { return column_call(Kind::Ij, a, k, "_sounding_column_ij"); }
PyObject* column_latlon(PyObject*, PyObject* a, PyObject* k) {
    return column_call(Kind::LatLon, a, k, "_sounding_column_latlon");
}
PyObject* column_box(PyObject*, PyObject* a, PyObject* k) { return column_call(Kind::Box, a, k, "_sounding_column_box"); }

// Same pattern as column_call, but with the output path. The native call returns an optional
// error, and an empty one means the PNG was written, so the result is None.
PyObject* render_call(Kind kind, PyObject* args, PyObject* kwargs, const char* func) {
    Call c;
    if (!parse_call(kind, true, args, kwargs, func, c)) return nullptr;
    auto e = [&] {
        WithoutGil nogil(c.file->request_lock());
        return sounding::extract_and_write_sounding_png(*c.file, c.selection, c.timeidx, c.output);
    }();
    // The error text is read only after the GIL is restored, because PyErr_SetString needs it.
    if (e) return raise(PyExc_RuntimeError, e->display());
    Py_RETURN_NONE;
}

PyObject* render_ij(PyObject*, PyObject* a, PyObject* k) { return render_call(Kind::Ij, a, k, "render_sounding_ij"); }
PyObject* render_latlon(PyObject*, PyObject* a, PyObject* k) {
    return render_call(Kind::LatLon, a, k, "render_sounding_latlon");
}
PyObject* render_box(PyObject*, PyObject* a, PyObject* k) { return render_call(Kind::Box, a, k, "render_sounding_box"); }

// Builds a dict of the eight summary values, all as floats.
PyObject* ecape_dict(const sounding::EcapeSummary& e) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // A table of key and value pairs keeps the key names next to their fields and replaces eight
    // separate set_item calls.
    const std::pair<const char*, double> fields[] = {{"ecape", e.ecape},           {"ncape", e.ncape},
                                                     {"cape", e.cape},             {"cin", e.cin},
                                                     {"cape_0_3km", e.cape_0_3km}, {"cape_0_6km", e.cape_0_6km},
                                                     {"lfc_agl", e.lfc_agl},       {"el_agl", e.el_agl}};
    for (const auto& [k, v] : fields)
        if (!set_item(d.get(), k, PyFloat_FromDouble(v))) return nullptr;
    return d.release();
}

// The analysed sounding of a call, or null with RuntimeError set.
std::optional<std::pair<sounding::SoundingColumn, sounding::NativeSounding>> analyse(const Call& c) {
    std::optional<std::pair<sounding::SoundingColumn, sounding::NativeSounding>> out;
    std::string failure;
    {
        WithoutGil nogil(c.file->request_lock());
        auto col = sounding::extract_sounding(*c.file, c.selection, c.timeidx);
        if (!col.ok()) {
            failure = col.error().display();
        } else {
            auto ns = sounding::NativeSounding::from_column(*col);
            if (!ns.ok())
                failure = ns.error().display();
            else
                out.emplace(std::move(*col), std::move(*ns));
        }
    }
    // Only raise's side effect matters here. Callers see an empty optional with RuntimeError set.
    if (!out) raise(PyExc_RuntimeError, failure);
    return out;
}

// Starts from the parameter dict, adds the three entraining-parcel summaries from ecape_parcels
// slots 0, 1 and 2, then merges the column arrays and metadata into the same top-level dict.
PyObject* params_call(Kind kind, PyObject* args, PyObject* kwargs, const char* func) {
    Call c;
    if (!parse_call(kind, false, args, kwargs, func, c)) return nullptr;
    auto a = analyse(c);
    if (!a) return nullptr;
    // col and ns refer into a, which lives until the function returns, past every use below.
    const auto& [col, ns] = *a;
    Ref d(computed_params_to_dict(ns.params));
    if (!d || !set_item(d.get(), "ecape_sb", ecape_dict(ns.ecape_parcels[0])) ||
        !set_item(d.get(), "ecape_ml", ecape_dict(ns.ecape_parcels[1])) ||
        !set_item(d.get(), "ecape_mu", ecape_dict(ns.ecape_parcels[2])) || !add_column(d.get(), col))
        return nullptr;
    return d.release();
}

// Each wrapper fixes the Kind and the public name. All three go through params_call.
PyObject* params_ij(PyObject*, PyObject* a, PyObject* k) { return params_call(Kind::Ij, a, k, "sounding_parameters_ij"); }
PyObject* params_latlon(PyObject*, PyObject* a, PyObject* k) {
    return params_call(Kind::LatLon, a, k, "sounding_parameters_latlon");
}
PyObject* params_box(PyObject*, PyObject* a, PyObject* k) {
    return params_call(Kind::Box, a, k, "sounding_parameters_box");
}

// Every value cell of the image's lower tables, as drawn: [(section, row, column, text), ...].
PyObject* table_cells_ij(PyObject*, PyObject* args, PyObject* kwargs) {
    // Only the grid-point form exists. It reuses analyse, then flattens the table data built from
    // the profile, parameters and parcel summaries into a list of 4-tuples of strings.
    Call c;
    if (!parse_call(Kind::Ij, false, args, kwargs, "_sounding_table_cells_ij", c)) return nullptr;
    auto a = analyse(c);
    if (!a) return nullptr;
    const auto& ns = a->second;
    const auto cells = sounding::table_cells(sounding::build_table_data(ns.profile, ns.params, ns.ecape_parcels));
    // The list is allocated at full length so that every slot can be filled with PyList_SET_ITEM.
    Ref list(PyList_New(static_cast<Py_ssize_t>(cells.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& x = cells[i];
        // The "N" codes hand the four new strings to the tuple without adding a reference.
        PyObject* t = Py_BuildValue("(NNNN)", to_str(x.section), to_str(x.row), to_str(x.column), to_str(x.text));
        if (!t) return nullptr;
        // PyList_SET_ITEM takes t's reference and fills a preallocated slot. If the loop returns
        // early, the remaining slots are still null, and dropping the list handles that.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// There is one instantiation per entry function. Each table entry therefore gets a noexcept
// wrapper that turns C++ exceptions, such as bad_alloc from strings or vectors, into Python
// errors.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_entry(PyObject* self, PyObject* a, PyObject* k) {
    return guarded([&] { return F(self, a, k); });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction cfunc() {
    // The table stores every function as a PyCFunction. METH_KEYWORDS makes CPython call it with
    // the three-argument signature it really has.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded_entry<F>));
}

}  // namespace

// The "\n--\n\n" after each signature line lets CPython expose that line as the function's text
// signature. The all-null entry ends the table.
PyMethodDef sounding_methods[] = {
    {"render_sounding_latlon", cfunc<render_latlon>(), METH_VARARGS | METH_KEYWORDS,
     "render_sounding_latlon(wrffile, output, lat, lon, timeidx=None)\n--\n\n"},
    {"render_sounding_ij", cfunc<render_ij>(), METH_VARARGS | METH_KEYWORDS,
     "render_sounding_ij(wrffile, output, i, j, timeidx=None)\n--\n\n"},
    {"render_sounding_box", cfunc<render_box>(), METH_VARARGS | METH_KEYWORDS,
     "render_sounding_box(wrffile, output, south, west, north, east, method=\"mean\", timeidx=None)\n--\n\n"},
    {"sounding_parameters_latlon", cfunc<params_latlon>(), METH_VARARGS | METH_KEYWORDS,
     "sounding_parameters_latlon(wrffile, lat, lon, timeidx=None)\n--\n\nThe analysis behind "
     "render_sounding_latlon as a dict: every sounding parameter, the three entraining-parcel summaries "
     "(ecape_sb, ecape_ml, ecape_mu), the metadata and the column."},
    {"sounding_parameters_ij", cfunc<params_ij>(), METH_VARARGS | METH_KEYWORDS,
     "sounding_parameters_ij(wrffile, i, j, timeidx=None)\n--\n\nThe analysis behind render_sounding_ij as "
     "a dict (see sounding_parameters_latlon)."},
    {"sounding_parameters_box", cfunc<params_box>(), METH_VARARGS | METH_KEYWORDS,
     "sounding_parameters_box(wrffile, south, west, north, east, method=\"mean\", timeidx=None)\n--\n\nThe "
     "analysis behind render_sounding_box as a dict (see sounding_parameters_latlon)."},
    {"_sounding_table_cells_ij", cfunc<table_cells_ij>(), METH_VARARGS | METH_KEYWORDS,
     "_sounding_table_cells_ij(wrffile, i, j, timeidx=None)\n--\n\nThe value cells of the image's lower "
     "tables as drawn. Private: for tests."},
    {"_sounding_column_ij", cfunc<column_ij>(), METH_VARARGS | METH_KEYWORDS,
     "_sounding_column_ij(wrffile, i, j, timeidx=None)\n--\n\nThe validated model column a sounding at a grid "
     "point is drawn from."},
    {"_sounding_column_latlon", cfunc<column_latlon>(), METH_VARARGS | METH_KEYWORDS,
     "_sounding_column_latlon(wrffile, lat, lon, timeidx=None)\n--\n\nThe validated model column nearest a "
     "latitude/longitude."},
    {"_sounding_column_box", cfunc<column_box>(), METH_VARARGS | METH_KEYWORDS,
     "_sounding_column_box(wrffile, south, west, north, east, method=\"mean\", timeidx=None)\n--\n\nThe validated "
     "column aggregated over a latitude/longitude box."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace wrf::py
