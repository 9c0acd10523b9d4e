/*
 * Writes the text-signature line that the interpreter strips from a docstring and serves as
 * __text_signature__. It builds that line from the argument records pybind11 has already filled,
 * and gives heap classes the same line through tp_doc. signed_docstring runs while a binding is
 * set up; class_signature_from_init then reads the bound __init__'s signature back and passes it,
 * minus self, to set_class_signature.
 */
#include "common/doc.hpp"

#include <cstring>
#include <vector>

namespace tidewell {

namespace {

// A py::arg_v description wins; otherwise the default is shown by its repr, so a default of True
// prints as True.
std::string default_text(const py::detail::argument_record& a) {
    if (a.descr != nullptr) return a.descr;
    return py::repr(a.value).cast<std::string>();
}

}  // namespace

void disable_generated_signatures() {
    // pybind11's options are per extension (a header static); this one is never
    // restored while the extension is loaded.
    static py::options options;
    options.disable_function_signatures();
}

std::string signed_docstring(const py::detail::function_record* rec, const char* text) {
    struct Param {
        std::string name;
        const py::detail::argument_record* rec;
    };
    std::vector<Param> params;
    for (const auto& a : rec->args) params.push_back({a.name ? a.name : "", &a});
    size_t n_pos = rec->nargs_pos;
    // A method bound without py::arg takes self alone.
    if (params.empty() && rec->is_method && n_pos == 1) params.push_back({"self", nullptr});
    // Fewer records than positional parameters means the binding lacks py::arg names. Failing here
    // stops the import instead of writing a wrong signature.
    if (params.size() < n_pos) {
        py::pybind11_fail(std::string("tidewell::doc: name every parameter of '") +
                          (rec->name ? rec->name : "?") + "' with py::arg");
    }
    std::string out = rec->name ? rec->name : "";
    out += '(';
    bool first = true;
    auto put = [&](const std::string& part) {
        if (!first) out += ", ";
        out += part;
        first = false;
    };
    // Example: a, b, then a kw_only c=1 give n_pos 2. The loop puts a, then b, then "*" at i == 2
    // before c=1, giving "name(a, b, *, c=1)". A "/" follows the last positional-only parameter.
    for (size_t i = 0; i < params.size(); ++i) {
        if (i == n_pos) put(rec->has_args ? "*args" : "*");
        std::string part = params[i].name;
        if (params[i].rec != nullptr && params[i].rec->value) {
            part += "=" + default_text(*params[i].rec);
        }
        put(part);
        if (rec->nargs_pos_only > 0 && i + 1 == rec->nargs_pos_only) put("/");
    }
    // When no parameter follows the positional ones, the loop never reached i == n_pos, so *args
    // is added here.
    if (rec->has_args && params.size() <= n_pos) put("*args");
    if (rec->has_kwargs) put("**kwargs");
    out += ")\n--\n\n";
    if (text != nullptr) out += text;
    return out;
}

void set_class_signature(py::handle cls, const std::string& params) {
    // Only heap types are changed, since their tp_doc is an interpreter-allocated copy that can be
    // freed and replaced.
    if (!PyType_Check(cls.ptr())) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    // The interpreter reads a class's text signature from tp_doc; __doc__ of a
    // class made by type() lives in its dict and keeps its own text.
    const char* base = std::strrchr(type->tp_name, '.');
    std::string text = base ? base + 1 : type->tp_name;
    text += params;
    text += "\n--\n\n";
    py::object current = py::getattr(cls, "__doc__", py::none());
    if (PyUnicode_Check(current.ptr())) text += current.cast<std::string>();
    // The old tp_doc is released with PyObject_Free, so its replacement comes from
    // PyObject_Malloc. PyType_Modified drops cached lookups on the type.
    char* copy = static_cast<char*>(PyObject_Malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = copy;
    PyType_Modified(type);
}

void class_signature_from_init(py::handle cls, const char* name, py::handle bound) {
    if (std::strcmp(name, "__init__") != 0) return;
    // A bound method's function sits under __func__; a callable without one is used as it is.
    py::object func = py::getattr(bound, "__func__", py::reinterpret_borrow<py::object>(bound));
    py::object sig = py::getattr(func, "__text_signature__", py::none());
    if (!PyUnicode_Check(sig.ptr())) return;
    std::string s = sig.cast<std::string>();  // "(self, a, b=1)"
    // Example: "(self, a, b=1)" loses "(self" to leave ", a, b=1)", then the leading ", ", giving
    // "(a, b=1)"; "(self)" gives "()".
    if (s.rfind("(self", 0) != 0) return;
    std::string rest = s.substr(5);
    if (rest.rfind(", ", 0) == 0) rest = rest.substr(2);
    set_class_signature(cls, "(" + rest);
}

}  // namespace tidewell
