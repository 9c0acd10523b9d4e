// Call-time lookups and Python-level classes built from C++.
//
// Names that a module reads "at call time" go through the module object's
// attributes so that rebinding or wrapping them from outside takes effect, just
// as it would for a Python module. Internal method calls go through `self`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <type_traits>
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

// Refuses a `self` that is no instance of `cls` with the TypeError that
// Python's own method descriptors raise.
void check_self(py::handle self, py::handle cls, const char* name);

namespace detail {

// The call signature R(A...) of a function pointer or a lambda.
template <typename T>
struct call_sig : call_sig<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename R, typename... A>
struct call_sig<R (*)(A...)> {
    using type = R(A...);
};
template <typename C, typename R, typename... A>
struct call_sig<R (C::*)(A...) const> {
    using type = R(A...);
};
template <typename C, typename R, typename... A>
struct call_sig<R (C::*)(A...)> {
    using type = R(A...);
};

template <typename Sig>
struct self_checked;
template <typename R, typename S, typename... A>
struct self_checked<R(S, A...)> {
    // The callable behind a test of its first argument: a method taken from
    // the class and called with any other object must not reach C++ code
    // that relies on its attributes.
    template <typename F>
    static auto wrap(F f, py::object cls, const char* name) {
        return [f = std::move(f), cls = std::move(cls), name](S self, A... args) -> R {
            check_self(self, cls, name);
            return f(std::forward<S>(self), std::forward<A>(args)...);
        };
    }
};

template <typename F>
auto checked(F&& f, const py::object& cls, const char* name) {
    using Fn = std::decay_t<F>;
    return self_checked<typename call_sig<Fn>::type>::wrap(Fn(std::forward<F>(f)), cls, name);
}

}  // namespace detail

// Binds a C++ callable as an instance method of `cls` (first argument `self`,
// which must be an instance of `cls`).
template <typename F, typename... Extra>
void def_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
    const char* internal = bound_name(name);
    py::object sibling = internal == name ? py::getattr(cls, name, py::none()) : py::none();
    py::cpp_function cf(detail::checked(std::forward<F>(f), cls, name), py::name(internal),
                        py::is_method(cls), py::sibling(sibling), extra...);
    cls.attr(name) = cf;
    class_signature_from_init(cls, name, cf);
}

// Binds a method that replaces one inherited from a Python base: no overload
// chain with the inherited one.
template <typename F, typename... Extra>
void def_override(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(detail::checked(std::forward<F>(f), cls, name), py::name(bound_name(name)),
                        py::is_method(cls), extra...);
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
    py::cpp_function g(detail::checked(std::forward<F>(getter), cls, name), py::is_method(cls));
    py::object prop =
        py::module_::import("builtins")
            .attr("property")(g, py::none(), py::none(),
                              doc ? py::object(py::str(doc)) : py::object(py::none()));
    cls.attr(name) = prop;
}

// Sets __doc__ of a function or class object (pybind11 builds docs of its own).
void set_doc(py::handle obj, const char* doc);

}  // namespace tidewell
