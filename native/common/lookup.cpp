/*
 * Builds Python-level classes from C++ and checks self for method-style bindings. make_class calls
 * type() with a namespace carrying __module__ and __qualname__, so the class reports the extension
 * module's name, and then publishes the class on that module.
 */
#include "common/lookup.hpp"

namespace tidewell {

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc,
                      py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc != nullptr) ns["__doc__"] = py::str(doc);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

void check_self(py::handle self, py::handle cls, const char* name) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Mirrors the descriptor error that Python raises itself; when cls is not a type, its own
    // type's name is reported instead.
    if (PyType_Check(cls.ptr()) && PyObject_TypeCheck(self.ptr(), type)) return;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                 name, PyType_Check(cls.ptr()) ? type->tp_name : Py_TYPE(cls.ptr())->tp_name,
                 Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

void set_doc(py::handle obj, const char* doc) {
    // A null doc sets __doc__ to None rather than deleting the attribute.
    if (PyObject_SetAttrString(obj.ptr(), "__doc__", doc ? py::str(doc).ptr() : Py_None) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace tidewell
