// Docstrings that open with a text signature, so that inspect.signature() and
// help() show a binding's real parameter names and defaults.
//
//   m.def("load", &load, py::arg("start_date") = py::none(), py::arg("mmap") = true,
//         tidewell::doc("What a caller must know."));
//   tidewell::def_method(cls, "__init__", &init, py::arg("store_dir"), tidewell::doc("..."));
//
// Place `tidewell::doc(...)` after the py::arg list: the signature line
// "name(a, b=None, *, c=1)\n--\n\n" is written from those arguments (names,
// kw_only/pos_only markers, repr of each default or its py::arg_v description),
// so it cannot drift from what the binding accepts. The interpreter strips that
// line from __doc__ and serves it as __text_signature__. A binding whose
// parameters have no py::arg names is refused at import.
//
// pybind11's own signature line ("name(arg0: object) -> object") would come
// first and hide ours, so the first use turns it off for the whole extension.
// An __init__ bound through def_method/def_override also gives its class the
// signature (without self), so inspect.signature(cls) works too.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tidewell {
namespace py = pybind11;

struct doc {
    explicit doc(const char* text) : text(text) {}
    const char* text;
    mutable std::string composed;  // lives until pybind11 copies it
};

// "name(params)\n--\n\n" + text, from a function record whose arguments are set.
std::string signed_docstring(const py::detail::function_record* rec, const char* text);

// Makes inspect.signature(cls) read `params` ("(a, b=1)"): the class's internal
// doc gets a signature line; __doc__ itself is left as it is.
void set_class_signature(py::handle cls, const std::string& params);

// After binding `name` on `cls`: an __init__ with a text signature hands it,
// minus self, to the class.
void class_signature_from_init(py::handle cls, const char* name, py::handle bound);

// Turns pybind11's own signature line off in this extension.
void disable_generated_signatures();

}  // namespace tidewell

namespace pybind11 {
namespace detail {

template <>
struct process_attribute<tidewell::doc> : process_attribute_default<tidewell::doc> {
    static void init(const tidewell::doc& d, function_record* r) {
        tidewell::disable_generated_signatures();
        d.composed = tidewell::signed_docstring(r, d.text);
        r->doc = const_cast<char*>(d.composed.c_str());
    }
};

}  // namespace detail
}  // namespace pybind11
