// Raising a Python exception object from C++, as `raise exc` and
// `raise exc from cause` do.
#pragma once

#include <pybind11/pybind11.h>

namespace tidewell {

namespace py = pybind11;

// raise exc (no chaining)
[[noreturn]] inline void raise_obj(const py::object& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// raise exc from cause
[[noreturn]] inline void raise_from(const py::object& exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    raise_obj(exc);
}

}  // namespace tidewell
