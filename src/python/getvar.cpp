// Variable requests from Python: argument conversion, dispatch and NumPy results.
#include <cstring>
#include <memory>
#include <vector>

#include "core/dispatch.hpp"
#include "core/format.hpp"
#include "core/registry.hpp"
#include "python/numpy_api.hpp"
#include "python/options.hpp"
#include "python/wrffile_type.hpp"

namespace wrf::py {

namespace {

void free_vector(PyObject* capsule) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "wrf.data"));
}

// Hands the result's buffer to NumPy without copying.
PyObject* to_numpy(VarOutput&& out) {
    std::vector<npy_intp> dims;
    const std::size_t rank = out.shape.size();
    if (rank >= 2 && rank <= 4) {
        std::size_t prod = 1;
        for (auto d : out.shape) prod *= d;
        if (prod != out.data.size())
            return raise(PyExc_RuntimeError, "cannot reshape array of size " + std::to_string(out.data.size()) +
                                                 " into shape " + fmt_shape(out.shape));
        for (auto d : out.shape) dims.push_back(static_cast<npy_intp>(d));
    } else {
        dims.push_back(static_cast<npy_intp>(out.data.size()));
    }
    auto* holder = new std::vector<double>(std::move(out.data));
    Ref capsule(PyCapsule_New(holder, "wrf.data", free_vector));
    if (!capsule) {
        delete holder;
        return nullptr;
    }
    Ref arr(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(), NPY_DOUBLE,
                                      holder->empty() ? nullptr : holder->data()));
    if (!arr) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0) return nullptr;
    return arr.release();
}

bool parse_timeidx(PyObject* o, const char* func, std::optional<std::size_t>& out) {
    if (o == nullptr || o == Py_None) return true;
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'timeidx' must be int, not %s", func, Py_TYPE(o)->tp_name);
        return false;
    }
    std::size_t v = PyLong_AsSize_t(o);
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

}  // namespace

// args: name, timeidx, then the 21 options.
PyObject* getvar_impl(const WrfFile& f, PyObject* const* args, const char* func) {
    std::string name;
    if (!arg_str(args[0], func, "name", name)) return nullptr;
    std::optional<std::size_t> t;
    if (!parse_timeidx(args[1], func, t)) return nullptr;
    ComputeOpts opts;
    if (!build_compute_opts(f.ny(), f.nx(), args + 2, func, opts)) return nullptr;
    auto r = [&] {
        WithoutGil nogil(f.request_lock());
        return getvar(f, name, t, opts);
    }();
    if (!r.ok()) return raise(PyExc_RuntimeError, r.error());
    return to_numpy(std::move(r).value());
}

// args: name, then the 21 options.
PyObject* getvar_all_times_impl(const WrfFile& f, PyObject* const* args, const char* func) {
    std::string name;
    if (!arg_str(args[0], func, "name", name)) return nullptr;
    ComputeOpts opts;
    if (!build_compute_opts(f.ny(), f.nx(), args + 1, func, opts)) return nullptr;
    auto r = [&] {
        WithoutGil nogil(f.request_lock());
        return getvar_all_times(f, name, opts);
    }();
    if (!r.ok()) return raise(PyExc_RuntimeError, r.error());
    return to_numpy(std::move(r).value());
}

}  // namespace wrf::py
