// `with cm as value: body(value)` from C++, with the statement's exit rules:
// __enter__ and __exit__ are looked up on the type, __exit__ gets the failure
// that ended the body and may swallow it by returning a true value.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "common/args.hpp"

namespace tidewell {
namespace py = pybind11;

template <typename F>
void with_context(const py::object& cm, F&& body) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    try {
        std::forward<F>(body)(value);
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        if (truthy(exit(cm, e.type(), e.value(), trace))) return;
        throw;
    } catch (...) {
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

}  // namespace tidewell
