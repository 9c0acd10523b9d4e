// Call-time lookups and Python-level classes built from C++.
//
// Names that a module reads "at call time" go through the module object's
// attributes so that rebinding or wrapping them from outside takes effect, just
// as it would for a Python module. Internal method calls go through `self`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>

#include "common/doc.hpp"

namespace tidewell {
namespace py = pybind11;

// The module object of an extension, captured in its init function. The module
// lives as long as the interpreter, so a borrowed handle is enough.
class ModuleRef {
  public:
    void bind(py::module_& m) { m_ = m; }
    py::handle handle() const { return m_; }
    py::object attr(const char* name) const { return m_.attr(name); }
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(m_); }

  private:
    py::handle m_;
};

// Attribute `name` of the already imported (or importable) module `module`.
py::object import_attr(const char* module, const char* name);

// Creates a Python class `name` in module `m` with the given bases, through
// type(), so that it behaves as a class written in Python: subclassable,
// with a __dict__, methods looked up by name on the instance.
py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc = nullptr,
                      py::dict ns = py::dict());

// pybind11 treats a function named "__init__" or "__setstate__" as a constructor
// of its own classes and would set up a C++ instance inside `self`; on a class
// made by type() that writes past the object. Such methods get another
// internal name, and no overload chain with the inherited slot.
inline const char* bound_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "_init";
    if (std::strcmp(name, "__setstate__") == 0) return "_setstate";
    return name;
}

// Binds a C++ callable as an instance method of `cls` (first argument `self`).
template <typename F, typename... Extra>
void def_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
    const char* internal = bound_name(name);
    py::object sibling = internal == name ? py::getattr(cls, name, py::none()) : py::none();
    py::cpp_function cf(std::forward<F>(f), py::name(internal), py::is_method(cls),
                        py::sibling(sibling), extra...);
    cls.attr(name) = cf;
    class_signature_from_init(cls, name, cf);
}

// Binds a method that replaces one inherited from a Python base: no overload
// chain with the inherited one.
template <typename F, typename... Extra>
void def_override(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(bound_name(name)), py::is_method(cls),
                        extra...);
    cls.attr(name) = cf;
    class_signature_from_init(cls, name, cf);
}

// A missing object (a null handle, such as an absent traceback) is None.
inline py::object or_none(const py::object& o) {
    return o ? o : py::none();
}

// Binds a C++ callable as a staticmethod of `cls`.
template <typename F, typename... Extra>
void def_static(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    cls.attr(name) = py::staticmethod(cf);
}

// Binds a read-only property computed by `getter(self)`.
template <typename F>
void def_property(py::object cls, const char* name, F&& getter, const char* doc = nullptr) {
    py::cpp_function g(std::forward<F>(getter), py::is_method(cls));
    py::object prop =
        py::module_::import("builtins")
            .attr("property")(g, py::none(), py::none(),
                              doc ? py::object(py::str(doc)) : py::object(py::none()));
    cls.attr(name) = prop;
}

// Sets __doc__ of a function or class object (pybind11 builds docs of its own).
void set_doc(py::handle obj, const char* doc);

}  // namespace tidewell
