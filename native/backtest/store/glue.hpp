// Small Python idioms shared by the store's sources.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "backtest/store/io.hpp"
#include "backtest/store/journal.hpp"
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

// repr(v) as UTF-8.
std::string repr_text(py::handle v);

// The OSError of a failed system call, with its path.
[[noreturn]] void raise_os_error(const SysError& e);

// Runs file work without the GIL and turns its failures into Python errors.
template <typename F>
void run_io(F&& work) {
    try {
        py::gil_scoped_release release;
        work();
    } catch (const SysError& e) {
        raise_os_error(e);
    } catch (const ShortFile& e) {
        raise(PyExc_ValueError, std::string("矩阵文件长度不足，与元信息不符: ") + e.what());
    } catch (const std::overflow_error&) {
        raise(PyExc_ValueError, "矩阵尺寸超出范围");
    } catch (const JournalDamaged& e) {
        raise(PyExc_ValueError, std::string("存储的更新日志已损坏: ") + e.what());
    }
}

// Refuses (TypeError naming the place under `root`) anything but plain data.
void check_plain(py::handle value, const char* root);

// The catalogue pickled, after checking that it holds plain data only
// (catalogue.cpp).
py::bytes catalogue_bytes(py::handle metadata);

// Creates `path` afresh with `data` (a link of that name is replaced).
void write_bytes_new(py::handle path, const py::bytes& data);

// Puts the store of `self` into a complete state before it is read or
// written: the backup of a full write killed between its two moves goes
// back under the store's name, and a journal left by a killed tail update
// is rolled back (journal.cpp does the file work).
void recover_store(py::handle self);

// Calls the module's private `_step_hook` with the name of a step of a write,
// when tests have set one (they stop a writer at chosen points).
void step(const char* name);

}  // namespace tidewell::store
