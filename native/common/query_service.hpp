// Small pieces shared by the five query services (calendar, factor, composite,
// stock, quota). Each service module still binds its own functions; these only
// spare the repetition of the Python idioms they are written after.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "common/args.hpp"
#include "common/lookup.hpp"

namespace tidewell {
namespace py = pybind11;

// `key in container`, through the container's own __contains__.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `container[key]`
inline py::object getitem(py::handle container, py::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// API_PREFIX + suffix, with API_PREFIX read from the module when the call runs.
inline py::object api_path(const ModuleRef& mod, const char* suffix) {
    py::object prefix = mod.attr("API_PREFIX");
    PyObject* r = PyNumber_Add(prefix.ptr(), py::str(suffix).ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// None stays None, a text becomes a one-element list, any other iterable the
// list of its items.
inline py::object to_str_list(py::handle value) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr())) {
        py::list out;
        out.append(value);
        return std::move(out);
    }
    PyObject* r = PySequence_List(value.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a, b = value`: exactly two items, with the interpreter's unpacking errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// Names the services import from their sibling modules when they load, bound
// as module attributes so that calls read them from the module.
inline void import_client_names(py::module_& m) {
    py::module_ http = py::module_::import("tidewell._http");
    m.attr("API_PREFIX") = http.attr("API_PREFIX");
    m.attr("HttpClient") = http.attr("HttpClient");
}
inline void import_date_names(py::module_& m) {
    py::module_ dates = py::module_::import("tidewell.dates");
    m.attr("DateLike") = dates.attr("DateLike");
    m.attr("normalize_date") = dates.attr("normalize_date");
}
// The stream services' own imports, in their load order.
inline void import_stream_names(py::module_& m) {
    m.attr("Any") = import_attr("typing", "Any");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("stream_decode") = import_attr("tidewell._download", "stream_decode");
    import_client_names(m);
    import_date_names(m);
}

}  // namespace tidewell
