/*
 * Implements the shared argument rules. Text, bytes, list and map arguments go through exact-type
 * checks. The integer rule passes exact ints through and converts other numbers with int(), and
 * the float rule rests on the float conversion. Every refusal goes through raise_arg_type_error,
 * which formats one TypeError and, on the backtest side, adds kSubclassNote when the value's type
 * derives from the expected built-in. The header's check_* helpers all call check_exact, and
 * arg_str uses check_str before reading the text as UTF-8.
 */
#include "common/args.hpp"

namespace tidewell {

const char* const kSubclassNote =
    "Subclasses of built-in types are refused: pass an instance of the built-in type itself.";

namespace {

// Maps the expected type's name back to a built-in type object. Any other name matches no base and
// yields false, so no note is added. Only a strict subclass counts, because the exact type fails
// the first test.
bool is_subclass_instance(py::handle value, const char* expected) {
    PyTypeObject* base = nullptr;
    std::string e(expected);
    if (e == "str")
        base = &PyUnicode_Type;
    else if (e == "bytes")
        base = &PyBytes_Type;
    else if (e == "list")
        base = &PyList_Type;
    else if (e == "dict")
        base = &PyDict_Type;
    else if (e == "tuple")
        base = &PyTuple_Type;
    else if (e == "int")
        base = &PyLong_Type;
    else if (e == "float")
        base = &PyFloat_Type;
    if (base == nullptr) return false;
    return Py_TYPE(value.ptr()) != base && PyObject_TypeCheck(value.ptr(), base);
}

}  // namespace

// The exception object is built before it is raised so that a note can be attached. It is then set
// as the current error and thrown as error_already_set for pybind11 to pass back. The C formatter
// cuts each name at 200 bytes.
void raise_arg_type_error(const char* name, const char* expected, py::handle value, Side side) {
    PyObject* msg =
        PyUnicode_FromFormat("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             name, expected, Py_TYPE(value.ptr())->tp_name);
    if (msg == nullptr) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(msg);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_TypeError)(text);
    if (side == Side::Backtest && is_subclass_instance(value, expected)) {
        exc.attr("add_note")(kSubclassNote);
    }
    PyErr_SetObject(PyExc_TypeError, exc.ptr());
    throw py::error_already_set();
}

bool check_exact(py::handle value, PyTypeObject* type, const char* name, const char* expected,
                 bool allow_none, Side side) {
    if (allow_none && value.is_none()) return false;
    // Only the exact type passes, so a str or dict subclass is refused here rather than converted.
    if (Py_TYPE(value.ptr()) != type) raise_arg_type_error(name, expected, value, side);
    return true;
}

std::string arg_str(py::handle v, const char* name, Side side) {
    check_str(v, name, false, side);
    Py_ssize_t size = 0;
    // The size is taken from the call so that embedded NUL characters survive. A str holding lone
    // surrogates cannot be encoded and makes this return null.
    const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

bool is_int_convertible(py::handle v) {
    PyObject* o = v.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || v.is_none()) return false;
    // Anything with an integer, index or float conversion counts (numpy.bool_,
    // a class with only __index__ or __int__), as does a registered Number such
    // as complex, whose int() then raises its own error.
    const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb != nullptr &&
        (nb->nb_int != nullptr || nb->nb_index != nullptr || nb->nb_float != nullptr))
        return true;
    // Looked up once and kept for the life of the process; release() means the reference is never
    // dropped.
    static PyObject* number_abc =
        py::object(py::module_::import("numbers").attr("Number")).release().ptr();
    const int r = PyObject_IsInstance(o, number_abc);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::int_ arg_int(py::handle v, const char* name, Side side) {
    // Only an exact int is returned as the same object. A bool passes is_int_convertible and comes
    // back from int() as a plain int, so True becomes 1.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    if (!is_int_convertible(v)) raise_arg_type_error(name, "int", v, side);
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

long long arg_int64(py::handle v, const char* name, Side side) {
    py::int_ i = arg_int(v, name, side);
    // A value outside the 64-bit range makes this raise OverflowError, which is passed on. The
    // PyErr_Occurred test tells that apart from a real -1.
    long long out = PyLong_AsLongLong(i.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

double arg_double(py::handle v, const char* name, Side side) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    // Text, bytes and None are refused up front. For anything else, only a TypeError from the
    // conversion is rewritten into the argument error, so an OverflowError from a huge int keeps
    // its own type.
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || v.is_none()) {
        raise_arg_type_error(name, "float", v, side);
    }
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type_error(name, "float", v, side);
        }
        throw py::error_already_set();
    }
    return d;
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

double to_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

}  // namespace tidewell
