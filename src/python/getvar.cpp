// Variable requests from Python: argument conversion, dispatch and NumPy results.
#include <cstring>
#include <memory>
#include <vector>

#include "core/dispatch.hpp"
#include "core/memory.hpp"
#include "core/format.hpp"
#include "core/registry.hpp"
#include "python/numpy_api.hpp"
#include "python/options.hpp"
#include "python/wrffile_type.hpp"

namespace wrf::py {

namespace {

void free_vector(PyObject* capsule) {
    auto* v = static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "wrf.data"));
    const std::size_t bytes = v ? v->capacity() * sizeof(double) : 0;
    if (v) {
        ReturnToSystem direct;
        // Kept whole, the next result of its size is not zeroed before it is filled.
        keep_dropped_result(*v);
        delete v;
    }
    if (bytes >= kReleaseBytes) trim_free_memory();
}

// Hands the result's buffer to NumPy without copying. Ranks 2 to 5 keep their shape (5: the
// all-times stack of a component field such as uvmet); anything else is delivered flat.
PyObject* to_numpy(VarOutput&& out) {
    std::vector<npy_intp> dims;
    const std::size_t rank = out.shape.size();
    if (rank >= 2 && rank <= 5) {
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

}  // namespace

// A negative index counts from the end, as in Python sequences and wrf-python.
bool parse_timeidx(PyObject* o, const char* func, std::size_t nt, std::optional<std::size_t>& out) {
    if (o == nullptr || o == Py_None) return true;
    if (!PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'timeidx' must be int, not %s", func, Py_TYPE(o)->tp_name);
        return false;
    }
    Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    const Py_ssize_t v = PyLong_AsSsize_t(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v >= 0) {
        out = static_cast<std::size_t>(v);
        return true;
    }
    const std::size_t back = static_cast<std::size_t>(-(v + 1)) + 1;
    if (back > nt) {
        raise(PyExc_RuntimeError, WrfError::invalid_param("timeidx " + std::to_string(v) + " out of range (file has " +
                                                          std::to_string(nt) + " times)"));
        return false;
    }
    out = nt - back;
    return true;
}

// args: name, timeidx, then the 21 options.
PyObject* getvar_impl(const WrfFile& f, PyObject* const* args, const char* func) {
    std::string name;
    if (!arg_str(args[0], func, "name", name)) return nullptr;
    std::optional<std::size_t> t;
    if (!parse_timeidx(args[1], func, f.nt(), t)) return nullptr;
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
