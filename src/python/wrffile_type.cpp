// The Python WrfFile class.
#include "python/wrffile_type.hpp"

#include <structmember.h>

#include "core/memory.hpp"
#include "python/numpy_api.hpp"

namespace wrf::py {

namespace {

// Defines the Python type wrf._wrf.WrfFile, whose objects own a heap-allocated WrfFile that is
// opened in tp_new and deleted in tp_dealloc. Construction accepts a str or os.PathLike, rejects
// paths with an embedded NUL, and opens the file with the GIL released; an open failure becomes
// OSError. The getters and repr read the wrapped file through core(), and the methods parse Python
// arguments, then call into the core or the shared getvar implementations inside guarded().
// init_wrffile_type must run and succeed before the type is used, because it fills the static type
// object and calls PyType_Ready.
const WrfFile& core(PyObject* self) { return *reinterpret_cast<PyWrfFile*>(self)->file; }

// A str or an os.PathLike (pathlib.Path, os.DirEntry) naming the file.
bool arg_path(PyObject* o, std::string& out) {
    // A str goes straight to arg_str. Any other object must expose __fspath__, and bytes are
    // refused here even though os.fspath would accept them.
    if (PyUnicode_Check(o)) return arg_str(o, "WrfFile", "path", out);
    if (PyBytes_Check(o) || !PyObject_HasAttrString(o, "__fspath__")) {
        PyErr_Format(PyExc_TypeError, "WrfFile() argument 'path' must be str or os.PathLike, not %s",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    // PyOS_FSPath calls __fspath__ and may return either str or bytes.
    Ref fs(PyOS_FSPath(o));
    if (!fs) return false;
    // A bytes result, such as b"wrfout_d01" from a custom PathLike, is decoded with the filesystem
    // encoding, so that arg_str always receives a str.
    if (PyBytes_Check(fs.get())) {
        Ref decoded(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()), PyBytes_GET_SIZE(fs.get())));
        if (!decoded) return false;
        return arg_str(decoded.get(), "WrfFile", "path", out);
    }
    return arg_str(fs.get(), "WrfFile", "path", out);
}

PyObject* wf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    // The single argument "path" may be passed by position or by keyword. "O" accepts any object
    // and leaves the type check to arg_path.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:WrfFile", const_cast<char**>(kw), &path_obj)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string path;
        if (!arg_path(path_obj, path)) return nullptr;
        // The C library would open the path cut at the NUL: another file.
        if (path.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null character in path");
            return nullptr;
        }
        // The open runs with the GIL released, so other Python threads can run during file I/O. It
        // uses only the C++ string path, not Python objects.
        auto f = [&] {
            WithoutGil nogil;
            return WrfFile::open(path);
        }();
        if (!f.ok()) return raise(PyExc_OSError, f.error());
        // The Python object is allocated only after the open succeeds, so every returned object
        // has its file pointer set.
        auto* self = reinterpret_cast<PyWrfFile*>(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        // release() gives the raw WrfFile to the Python object, and wf_dealloc deletes it.
        self->file = std::move(f).value().release();
        return reinterpret_cast<PyObject*>(self);
    });
}

void wf_dealloc(PyObject* self) {
    // The file is deleted before tp_free, because the pointer lives inside the object memory that
    // tp_free releases.
    delete reinterpret_cast<PyWrfFile*>(self)->file;
    Py_TYPE(self)->tp_free(self);
    release_free_memory();  // the file's cached fields
}

PyObject* wf_repr(PyObject* self) {
    const WrfFile& f = core(self);
    // If the path cannot be converted, repr returns nullptr and fails.
    Ref path(to_str(f.path()));
    if (!path) return nullptr;
    // %U inserts the converted str object, giving for example WrfFile('wrfout_d01', nx=100, ny=80,
    // nz=40, nt=6).
    return PyUnicode_FromFormat("WrfFile('%U', nx=%zu, ny=%zu, nz=%zu, nt=%zu)", path.get(), f.nx(), f.ny(), f.nz(),
                                f.nt());
}

PyObject* get_path(PyObject* self, void*) { return to_str(core(self).path()); }
PyObject* get_nx(PyObject* self, void*) { return PyLong_FromSize_t(core(self).nx()); }
PyObject* get_ny(PyObject* self, void*) { return PyLong_FromSize_t(core(self).ny()); }
PyObject* get_nz(PyObject* self, void*) { return PyLong_FromSize_t(core(self).nz()); }
PyObject* get_nt(PyObject* self, void*) { return PyLong_FromSize_t(core(self).nt()); }
PyObject* get_dx(PyObject* self, void*) { return PyFloat_FromDouble(core(self).dx()); }
PyObject* get_dy(PyObject* self, void*) { return PyFloat_FromDouble(core(self).dy()); }

// Every entry has a null setter, so all seven attributes are read-only. The all-null entry ends
// the table.
PyGetSetDef wf_getset[] = {
    {"path", get_path, nullptr, "File path.", nullptr},
    {"nx", get_nx, nullptr, "Number of grid points in the x (west-east) direction.", nullptr},
    {"ny", get_ny, nullptr, "Number of grid points in the y (south-north) direction.", nullptr},
    {"nz", get_nz, nullptr, "Number of vertical levels.", nullptr},
    {"nt", get_nt, nullptr, "Number of time steps.", nullptr},
    {"dx", get_dx, nullptr, "Grid spacing in x (meters).", nullptr},
    {"dy", get_dy, nullptr, "Grid spacing in y (meters).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* wf_global_attr_f64(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"name", nullptr};
    PyObject* name_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_global_attr_f64", const_cast<char**>(kw), &name_obj))
        return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        if (!arg_str(name_obj, "_global_attr_f64", "name", name)) return nullptr;
        auto r = core(self).global_attr_f64(name);
        // Any failure of the core lookup is reported as KeyError, with the attribute name added
        // before the core's message.
        if (!r.ok()) return raise(PyExc_KeyError, "global attribute " + name + ": " + r.error().display());
        return PyFloat_FromDouble(*r);
    });
}

PyObject* wf_has_var(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"name", nullptr};
    PyObject* name_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_has_var", const_cast<char**>(kw), &name_obj)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        if (!arg_str(name_obj, "_has_var", "name", name)) return nullptr;
        // A missing variable gives False, not an error.
        return PyBool_FromLong(core(self).has_var(name));
    });
}

PyObject* wf_times(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const WrfFile& f = core(self);
        auto r = [&] {
            // Here the no-GIL scope is given the file's request lock, unlike the open in wf_new,
            // where no file exists yet.
            WithoutGil nogil(f.request_lock());
            return f.times();
        }();
        if (!r.ok()) return raise(PyExc_RuntimeError, r.error());
        // The list is built only after the no-GIL scope ends, because creating Python objects
        // needs the GIL.
        Ref list(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& s : *r) {
            Ref item(to_str(s));
            // When a conversion or an append fails, the function returns nullptr with the Python
            // error set, and the partial list is left to its Ref.
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

PyObject* wf_getvar(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"name", "timeidx", WRF_OPTION_KWS, nullptr};
    // The array holds name, then timeidx, then the option keywords in kw order. The array size,
    // the count of O letters and the kw entries must all agree, so a new option in the table means
    // widening all three. Slots left unfilled stay null.
    PyObject* o[23] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOOOOOOOOOOOO:getvar", const_cast<char**>(kw), &o[0],
                                     &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11],
                                     &o[12], &o[13], &o[14], &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21],
                                     &o[22]))
        return nullptr;
    return guarded([&] { return getvar_impl(core(self), o, "getvar"); });
}

PyObject* wf_getvar_all_times(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"name", WRF_OPTION_KWS, nullptr};
    // Without timeidx there is one slot fewer, and the options start at o[1], not o[2], so
    // getvar_all_times_impl expects this shorter layout.
    PyObject* o[22] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOOOOOOOOOOO:getvar_all_times", const_cast<char**>(kw),
                                     &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10],
                                     &o[11], &o[12], &o[13], &o[14], &o[15], &o[16], &o[17], &o[18], &o[19], &o[20],
                                     &o[21]))
        return nullptr;
    return guarded([&] { return getvar_all_times_impl(core(self), o, "getvar_all_times"); });
}

// Functions that take keywords are cast through void(*)(void) to PyCFunction, and METH_KEYWORDS
// makes Python call them with three arguments. The "$self, ...\n--\n\n" prefix in each docstring
// is the text-signature form that inspect.signature reads.
PyMethodDef wf_methods[] = {
    {"_global_attr_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wf_global_attr_f64)),
     METH_VARARGS | METH_KEYWORDS,
     "_global_attr_f64($self, name)\n--\n\n"
     "Internal projection helper: read a numeric global attribute without\n"
     "requiring the optional Python netCDF4 package."},
    {"_has_var", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wf_has_var)),
     METH_VARARGS | METH_KEYWORDS,
     "_has_var($self, name)\n--\n\n"
     "Internal projection helper: check for stagger-specific coordinate\n"
     "variables before selecting XLAT/XLONG origins."},
    {"times", wf_times, METH_NOARGS, "times($self)\n--\n\nTime strings from the file."},
    {"getvar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wf_getvar)),
     METH_VARARGS | METH_KEYWORDS,
     "getvar($self, name, timeidx=None, " WRF_OPTION_SIG ")\n--\n\nCompute a diagnostic variable."},
    {"getvar_all_times", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(wf_getvar_all_times)),
     METH_VARARGS | METH_KEYWORDS,
     "getvar_all_times($self, name, " WRF_OPTION_SIG ")\n--\n\nCompute and stack all timesteps for a diagnostic variable."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Only the object header is set statically. init_wrffile_type fills every other slot.
PyTypeObject WrfFileType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool init_wrffile_type() {
    WrfFileType.tp_name = "wrf._wrf.WrfFile";
    WrfFileType.tp_basicsize = sizeof(PyWrfFile);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass WrfFile.
    WrfFileType.tp_flags = Py_TPFLAGS_DEFAULT;
    WrfFileType.tp_doc =
        "WrfFile(path)\n--\n\n"
        "A WRF output file handle.\n\nOpens a NetCDF WRF output file and provides access to grid metadata\n"
        "and derived diagnostic variables.";
    // There is no tp_init, so all construction, including opening the file, happens in tp_new.
    WrfFileType.tp_new = wf_new;
    WrfFileType.tp_dealloc = wf_dealloc;
    WrfFileType.tp_repr = wf_repr;
    WrfFileType.tp_getset = wf_getset;
    WrfFileType.tp_methods = wf_methods;
    // Returns false, with a Python error set, when PyType_Ready fails.
    return PyType_Ready(&WrfFileType) == 0;
}

}  // namespace wrf::py
