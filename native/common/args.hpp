// Argument conventions shared by every extension module.
//
// Text, bytes, list and map arguments take exactly the built-in type (a
// subclass is refused); integer arguments take an int unchanged and any other
// number through int(); float arguments take what the float conversion takes.
// A refusal is always the TypeError
//   "Argument '<name>' has incorrect type (expected <type>, got <type>)".
// The backtest-side modules also attach a note to the error when the value was
// an instance of a subclass of the expected built-in type.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tidewell {
namespace py = pybind11;

enum class Side {
    Query,     // plain message
    Backtest,  // message plus a note when a subclass was refused
};

// Note attached on the backtest side when a subclass of a built-in was refused.
extern const char* const kSubclassNote;

// Builds the TypeError (with the note where it applies), sets it and throws.
[[noreturn]] void raise_arg_type_error(const char* name, const char* expected, py::handle value,
                                       Side side = Side::Query);

// Throws unless `value` is exactly `type` (or None when allowed).
// Returns false for an allowed None, true otherwise.
bool check_exact(py::handle value, PyTypeObject* type, const char* name, const char* expected,
                 bool allow_none = false, Side side = Side::Query);

inline bool check_str(py::handle v, const char* name, bool allow_none = false,
                      Side side = Side::Query) {
    return check_exact(v, &PyUnicode_Type, name, "str", allow_none, side);
}
inline bool check_bytes(py::handle v, const char* name, bool allow_none = false,
                        Side side = Side::Query) {
    return check_exact(v, &PyBytes_Type, name, "bytes", allow_none, side);
}
inline bool check_list(py::handle v, const char* name, bool allow_none = false,
                       Side side = Side::Query) {
    return check_exact(v, &PyList_Type, name, "list", allow_none, side);
}
inline bool check_dict(py::handle v, const char* name, bool allow_none = false,
                       Side side = Side::Query) {
    return check_exact(v, &PyDict_Type, name, "dict", allow_none, side);
}

// Checks and returns the text of an exact str (UTF-8, strict).
std::string arg_str(py::handle v, const char* name, Side side = Side::Query);

// Whether the integer rule takes `v` as a number: it offers an integer, index
// or float conversion (or is a numbers.Number); text, bytes and None are not.
bool is_int_convertible(py::handle v);

// Integer rule: an exact int is returned as it is; any other number goes
// through int(), whose own error passes (a float-only object, NaN, complex);
// anything else (None and text included) is refused.
py::int_ arg_int(py::handle v, const char* name, Side side = Side::Query);
long long arg_int64(py::handle v, const char* name, Side side = Side::Query);

// Float rule: whatever the float conversion accepts (__float__ or __index__).
double arg_double(py::handle v, const char* name, Side side = Side::Query);

// The truth value of `v`, raising the object's own error.
bool truthy(py::handle v);

// Boolean arguments take the truth value of what is given.
inline bool arg_bool(py::handle v) {
    return truthy(v);
}

// The float conversion (__float__ or __index__), raising that conversion's own
// error; for values whose refusal is not the argument TypeError.
double to_double(py::handle v);

}  // namespace tidewell
