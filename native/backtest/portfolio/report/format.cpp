// Number formatters of the report texts: percent, percent points, fixed point
// and the one-line list of yearly excess returns. A missing figure prints "--".
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

namespace {

const char* const kMissing = "--";

int checked_digits(py::handle digits) {
    long long d = arg_int64(digits, "digits", Side::Backtest);
    if (d < 0) throw py::value_error("Format specifier missing precision");
    if (d > INT_MAX) throw py::value_error("precision too big");
    return static_cast<int>(d);
}

bool is_missing(py::handle value) {
    if (value.is_none()) return true;
    return arg_bool(mod("pd").attr("isna")(value));
}

double to_double(py::handle value) {
    PyObject* f = PyNumber_Float(value.ptr());
    if (f == nullptr) throw py::error_already_set();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// Fixed point with `digits` decimals, correctly rounded (the C library prints
// the exact binary value, ties to even); the sign of a negative zero is kept.
std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    int n = std::snprintf(nullptr, 0, "%.*f", digits, v);
    if (n < 0) throw py::value_error("cannot format number");
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), "%.*f", digits, v);
    return std::string(buf.data(), static_cast<size_t>(n));
}

py::str format_value(py::handle value, py::handle digits, double scale, const char* suffix) {
    int d = checked_digits(digits);  // checked before the value is looked at
    if (is_missing(value)) return py::str(kMissing);
    double v = to_double(value);
    if (scale != 1.0) v = v * scale;
    return py::str(fixed(v, d) + suffix);
}

}  // namespace

py::str format_pct(py::object value, py::object digits) {
    return format_value(value, digits, 100.0, "%");
}

py::str format_pct_points(py::object value, py::object digits) {
    return format_value(value, digits, 1.0, "%");
}

py::str format_num(py::object value, py::object digits) {
    return format_value(value, digits, 1.0, "");
}

py::str format_annual_excess(py::object annual_excess) {
    if (annual_excess.is_none() || py::len(annual_excess) == 0) return py::str(kMissing);
    py::object isna = mod("pd").attr("isna");
    py::object fmt = mod("_format_pct");
    py::list pieces;
    for (py::handle item : annual_excess.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object value = pair[1];
        if (value.is_none() || arg_bool(isna(value))) continue;
        pieces.append(py::str(pair[0]) + py::str(": ") + py::str(fmt(value)));
    }
    if (pieces.empty()) return py::str(kMissing);
    return py::str(" | ").attr("join")(pieces);
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
