// Small helpers for the CPython boundary: owned references and error mapping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace wrf::py {

// Owns one strong reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
    Ref& operator=(Ref&& r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = r.o_;
            r.o_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

// Native work without the interpreter lock, so threads on other files run meanwhile. The
// interpreter lock is let go before `lock` is taken: a thread waiting for a busy file never
// blocks the interpreter.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    explicit WithoutGil(std::mutex& lock) : state_(PyEval_SaveThread()), lock_(&lock) { lock_->lock(); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() {
        if (lock_) lock_->unlock();
        PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
    std::mutex* lock_ = nullptr;
};

// Raises `type` with the error's display text; returns null for `return raise(...)`.
inline PyObject* raise(PyObject* type, const WrfError& e) {
    PyErr_SetString(type, e.display().c_str());
    return nullptr;
}

inline PyObject* raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    return nullptr;
}

inline PyObject* to_str(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Runs one entry point's body and turns any C++ exception into a Python one: an exception
// must never unwind into the interpreter, which would end the process.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    return nullptr;
}

// UTF-8 text of a str; false with TypeError naming the argument otherwise.
bool arg_str(PyObject* o, const char* func, const char* arg, std::string& out);

// timeidx as every entry point takes it: None, or any integer with __index__; negative counts
// from the end of the file's nt times.
bool parse_timeidx(PyObject* o, const char* func, std::size_t nt, std::optional<std::size_t>& out);

}  // namespace wrf::py
