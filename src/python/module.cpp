// Module initialisation of wrf._wrf.
#define WRF_NUMPY_IMPORT
#include "python/numpy_api.hpp"

#include "core/registry.hpp"
#include "python/sounding.hpp"
#include "python/sounding_dict.hpp"
#include "python/wrffile_type.hpp"

namespace wrf::py {

// Declared here so the method table below can take its address; it is cast to PyCFunction like the
// other keyword-taking entries.
PyObject* render_base_sounding(PyObject*, PyObject*, PyObject*);  // sounding_render.cpp

namespace {

// Sets a TypeError naming the calling function and the received type, and callers return nullptr
// on false so the exception reaches Python. The reinterpret_cast to PyWrfFile in the callers
// relies on this check passing first.
bool check_file(PyObject* o, const char* func) {
    if (is_wrffile(o)) return true;
    PyErr_Format(PyExc_TypeError, "%s() argument 'wrffile' must be WrfFile, not %s", func, Py_TYPE(o)->tp_name);
    return false;
}

PyObject* mod_getvar(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"wrffile", "name", "timeidx", WRF_OPTION_KWS, nullptr};
    // Slots for wrffile, name, timeidx and 21 options, 24 in all, matching the two required and 22
    // optional O codes. Zero-initialised so omitted options stay nullptr, which parse_timeidx and
    // the option readers treat as not given.
    PyObject* o[24] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOOOOOOOOOOOOOOOOO:getvar", const_cast<char**>(kw), &o[0],
                                     &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11],
                                     &o[12], &o[13], &o[14], &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21],
                                     &o[22], &o[23]))
        return nullptr;
    if (!check_file(o[0], "getvar")) return nullptr;
    // o + 1 drops the file, so getvar_impl sees name at args[0], timeidx at args[1] and the
    // options from args[2].
    return guarded([&] { return getvar_impl(*reinterpret_cast<PyWrfFile*>(o[0])->file, o + 1, "getvar"); });
}

PyObject* mod_getvar_all_times(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"wrffile", "name", WRF_OPTION_KWS, nullptr};
    // 23 slots: there is no timeidx, so the options follow name directly and getvar_all_times_impl
    // reads them from args[1].
    PyObject* o[23] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOOOOOOOOOOOOOOOOO:getvar_all_times",
                                     const_cast<char**>(kw), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7],
                                     &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14], &o[15], &o[16], &o[17],
                                     &o[18], &o[19], &o[20], &o[21], &o[22]))
        return nullptr;
    if (!check_file(o[0], "getvar_all_times")) return nullptr;
    return guarded([&] {
        return getvar_all_times_impl(*reinterpret_cast<PyWrfFile*>(o[0])->file, o + 1, "getvar_all_times");
    });
}

PyObject* mod_list_variables(PyObject*, PyObject*) {
    const auto rows = registry();
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Each row becomes a (name, description, units) tuple. The s# code passes explicit
        // lengths, so the text need not be null-terminated.
        PyObject* t = Py_BuildValue("(s#s#s#)", r.name.data(), static_cast<Py_ssize_t>(r.name.size()),
                                    r.description.data(), static_cast<Py_ssize_t>(r.description.size()),
                                    r.units.data(), static_cast<Py_ssize_t>(r.units.size()));
        if (!t) return nullptr;
        // PyList_SET_ITEM steals the reference to t, so no decref follows. It only fills an empty
        // slot of the freshly created list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// The double cast turns the three-argument keyword functions into PyCFunction, and METH_KEYWORDS
// makes Python pass kwargs. Each docstring starts with a signature line followed by --, which
// Python takes as the text signature. The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"getvar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mod_getvar)),
     METH_VARARGS | METH_KEYWORDS,
     "getvar(wrffile, name, timeidx=None, " WRF_OPTION_SIG ")\n--\n\nCompute a diagnostic variable from a WRF file."},
    {"getvar_all_times", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mod_getvar_all_times)),
     METH_VARARGS | METH_KEYWORDS,
     "getvar_all_times(wrffile, name, " WRF_OPTION_SIG
     ")\n--\n\nCompute and stack all timesteps for a diagnostic variable."},
    {"list_variables", mod_list_variables, METH_NOARGS, "list_variables()\n--\n\nList all supported variable names."},
    {"_render_base_sounding", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(render_base_sounding)),
     METH_VARARGS | METH_KEYWORDS,
     "_render_base_sounding(pres_hpa, hght_m, tmpc, dwpc, u_kt, v_kt, path=None)\n--\n\n"
     "Base sounding PNG of the given levels: bytes, or written to path."},
    {"_analyze_sounding", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mod_analyze_sounding)),
     METH_VARARGS | METH_KEYWORDS, WRF_ANALYZE_SOUNDING_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 marks a module without per-module state. The method slot is null because the functions
// are added in PyInit__wrf.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_wrf", "Native WRF post-processing module exposed as wrf._wrf.", -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace wrf::py

PyMODINIT_FUNC PyInit__wrf(void) {
    using namespace wrf::py;
    // Loads NumPy's C API table into the shared symbol enabled by WRF_NUMPY_IMPORT. On failure it
    // returns nullptr with the import error set, and it must run before any NumPy call.
    import_array1(nullptr);
    if (!init_wrffile_type()) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    // PyModule_AddObject steals the reference only on success, hence the increment before it and
    // the matching decrement on failure.
    Py_INCREF(&WrfFileType);
    if (PyModule_AddObject(m, "WrfFile", reinterpret_cast<PyObject*>(&WrfFileType)) != 0) {
        Py_DECREF(&WrfFileType);
        Py_DECREF(m);
        return nullptr;
    }
    // Functions after the class, in table order.
    if (PyModule_AddFunctions(m, module_methods) != 0 || PyModule_AddFunctions(m, sounding_methods) != 0) {
        // Dropping the module also releases the WrfFile type reference it now holds.
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
