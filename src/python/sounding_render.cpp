// _render_base_sounding: the base sounding image of given level arrays, for
// looking at the renderer and timing it without a WRF file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "python/pyutil.hpp"
#include "skewt/params/params.hpp"
#include "skewt/render/full_sounding.hpp"

namespace wrf::py {

namespace {

// The function name used in every error message in this file.
constexpr const char* kFunc = "_render_base_sounding";

// A sequence of real numbers (list, tuple, 1-D array) as doubles.
bool arg_f64_seq(PyObject* o, const char* arg, std::vector<double>& out) {
    // str and bytes are sequences, but they are rejected so that text is never read character by
    // character as levels.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %s", kFunc, arg,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    // PySequence_Fast gives a list or tuple, copying other sequences such as arrays into a list,
    // so items can be read by index.
    Ref seq(PySequence_Fast(o, ""));
    if (!seq) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %s", kFunc, arg,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* it = items[i];
        // Each item is checked, and the message names its position. Example: [1000, "x"] fails at
        // index 1.
        if (!PyFloat_Check(it) && !PyLong_Check(it) && !PyNumber_Check(it)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %s at index %zd", kFunc,
                         arg, Py_TYPE(it)->tp_name, i);
            return false;
        }
        const double v = PyFloat_AsDouble(it);
        if (v == -1.0 && PyErr_Occurred()) return false;
        out[static_cast<std::size_t>(i)] = v;
    }
    return true;
}

}  // namespace

// Without path it returns the PNG as bytes, and with path it writes the file and returns None.
// omega is passed as empty. Profile and render errors become RuntimeError.
PyObject* render_base_sounding(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"pres_hpa", "hght_m", "tmpc", "dwpc", "u_kt", "v_kt", "path", nullptr};
    PyObject* o[7] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|O:_render_base_sounding", const_cast<char**>(kw), &o[0],
                                     &o[1], &o[2], &o[3], &o[4], &o[5], &o[6]))
        return nullptr;
    std::vector<double> a[6];
    for (int i = 0; i < 6; ++i)
        if (!arg_f64_seq(o[i], kw[i], a[i])) return nullptr;
    std::string path;
    const bool to_file = o[6] && o[6] != Py_None;
    if (to_file && !arg_str(o[6], kFunc, "path", path)) return nullptr;

    auto prof = skewt::Profile::from_uv(a[0], a[1], a[2], a[3], a[4], a[5], {}, skewt::StationInfo::unknown());
    if (!prof) return raise(PyExc_RuntimeError, prof.error().display());
    const skewt::ComputedParams params = skewt::compute_all_params(*prof);
    auto png = skewt::render::render_full_sounding(*prof, params);
    if (!png.ok()) return raise(PyExc_RuntimeError, png.error());

    if (!to_file)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(png->data()), static_cast<Py_ssize_t>(png->size()));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    const bool wrote = std::fwrite(png->data(), 1, png->size(), f) == png->size();
    // errno is saved before fclose can overwrite it. A failed write reports the write's errno, and
    // otherwise the close's errno is reported.
    const int saved = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        errno = wrote ? errno : saved;
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    }
    Py_RETURN_NONE;
}

}  // namespace wrf::py
