// Small Python idioms shared by the store's sources.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "backtest/store/store.hpp"
#include "common/args.hpp"

namespace tidewell::store {

inline py::object steal_or_throw(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

using tidewell::truthy;

// container[key]
inline py::object item(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline py::object item(py::handle container, const char* key) {
    return item(container, py::str(key));
}

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}
inline void set_item(py::handle container, const char* key, py::handle value) {
    set_item(container, py::str(key), value);
}

// key in container
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a / b (path joining)
inline py::object join(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// a + b
inline py::object add(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

inline Py_ssize_t length(py::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

inline py::object mod(const char* name) {
    return g_mod.attr(name);
}

// Text of an exact str as UTF-8.
inline std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p == nullptr) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

// The file-system form of a path object (os.fspath, encoded for the OS).
std::string fs_path(py::handle path);

// Raises `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

}  // namespace tidewell::store
