// _build_total_backtesting_frame: the performance frame of a joined daily table.
//
// Net values are running sums of daily returns, never compounded. Derived
// columns are computed from the kept rows only and appended in a fixed order; a
// column the input already holds keeps its place and gets the new values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

// Takes the value at position 0, not at label 0, so on a filtered series it is the first kept
// row's value.
py::object first(const py::object& series) {
    return series.attr("iloc")[py::int_(0)];
}

// Pandas' expanding window with its defaults: each row gets the maximum of every row up to and
// including itself.
py::object running_max(const py::object& series) {
    return series.attr("expanding")().attr("max")();
}

// Running sum as pandas takes it: missing values stay missing and add nothing.
std::vector<double> running_sum(const std::vector<double>& x) {
    std::vector<double> out(x.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i] == x[i] ? x[i] : 0.0;
        // For example, {1, NaN, 2} gives {1, NaN, 3}.
        sum = i == 0 ? v : sum + v;
        out[i] = x[i] == x[i] ? sum : x[i];
    }
    return out;
}

// x - (running maximum of x). The maximum skips missing and infinite values,
// as pandas' expanding window does (it takes infinities for missing).
std::vector<double> below_peak(const std::vector<double>& x) {
    std::vector<double> out(x.size());
    // The peak starts as NaN, so the first finite value always sets it, since !(NaN >= x) holds.
    // Rows before any finite value get x - NaN = NaN. For example, {1, 3, 2} gives {0, 0, -1}.
    double peak = std::nan("");
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isfinite(x[i]) && !(peak >= x[i])) peak = x[i];
        out[i] = x[i] - peak;
    }
    return out;
}

// The frame of the usual input (the three float columns the run joins, in
// either order) computed in one loop per column and built at once; None for
// any other input, which takes the table operations below.
py::object frame_of_joined(const py::object& joined) {
    static const std::array<const char*, 3> kInputs = {"daily_return", "composite_return", "close"};
    py::object columns = joined.attr("columns");
    // Any other column count, or repeated labels, goes to the table path.
    if (py::len(columns) != 3 || !arg_bool(columns.attr("is_unique"))) return py::none();
    py::object np = portfolio_module().attr("np");
    py::object float64 = np.attr("dtype")("float64");
    std::array<py::array_t<double>, 3> values;
    std::vector<std::string> order;
    for (std::size_t k = 0; k < 3; ++k) {
        py::object name = columns[py::int_(k)];
        // A non-string label sends the frame to the table path.
        if (!PyUnicode_Check(name.ptr())) return py::none();
        order.push_back(name.cast<std::string>());
    }
    // Finds each expected name among the three columns. Since the labels are unique, at most one
    // column matches. A name that is absent, or a column that is not float64, returns None.
    for (std::size_t k = 0; k < 3; ++k) {
        bool found = false;
        for (std::size_t c = 0; c < 3; ++c) {
            if (order[c] != kInputs[k]) continue;
            py::object column = joined.attr(
                "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
            if (!py::object(column.attr("dtype")).equal(float64)) return py::none();
            values[k] = py::array_t<double>(column.attr("to_numpy")());
            found = true;
        }
        if (!found) return py::none();
    }
    const auto n = static_cast<std::size_t>(values[0].size());
    std::vector<double> daily, composite, close;
    // Keeps a row only when all three values are non-NaN, as dropna does over these columns.
    py::array_t<bool> keep(static_cast<py::ssize_t>(n));
    {
        auto d = values[0].unchecked<1>();
        auto c = values[1].unchecked<1>();
        auto cl = values[2].unchecked<1>();
        bool* kept = keep.mutable_data();
        for (std::size_t i = 0; i < n; ++i) {
            const auto j = static_cast<py::ssize_t>(i);
            kept[i] = d(j) == d(j) && c(j) == c(j) && cl(j) == cl(j);
            if (!kept[i]) continue;
            daily.push_back(d(j));
            composite.push_back(c(j));
            close.push_back(cl(j));
        }
    }
    // With no kept row, the table path returns the empty dropna result, which keeps the input's
    // columns.
    if (daily.empty()) return py::none();  // the empty frame keeps the input's shape
    const std::size_t m = daily.size();
    std::vector<double> extra_daily(m), long_nav, close_net_value(m), extra_return(m),
        extra_level(m);
    for (std::size_t i = 0; i < m; ++i) extra_daily[i] = daily[i] - composite[i];
    // Kept rows hold no NaN, so this is a plain cumulative sum. For example, daily {0.01, 0.02}
    // gives sums {0.01, 0.03}, then {1.01, 1.03}, then divided by 1.01 gives {1, 1.0198...}.
    long_nav = running_sum(daily);
    for (double& v : long_nav) v = v + 1.0;
    const double first_nav = long_nav[0];
    for (double& v : long_nav) v = v / first_nav;
    // Close is never NaN here. A zero first close falls back to the cumulative composite return
    // plus 1, as in the table path's unusable branch, and is not divided by its first value.
    if (close[0] != 0.0) {
        for (std::size_t i = 0; i < m; ++i) close_net_value[i] = close[i] / close[0];
    } else {
        close_net_value = running_sum(composite);
        for (double& v : close_net_value) v = v + 1.0;
    }
    const std::vector<double> extra_cum = running_sum(extra_daily);
    for (std::size_t i = 0; i < m; ++i) {
        // Measured from the first kept row, so extra_return starts at exactly 0.
        extra_return[i] = extra_cum[i] - extra_cum[0];
        extra_level[i] = extra_return[i] + 1.0;
    }
    const std::vector<double>* inputs[3] = {&daily, &composite, &close};
    std::vector<std::string> names;
    std::vector<const std::vector<double>*> data;
    // The three input columns keep their input order. Each name is paired with its values through
    // kInputs.
    for (const std::string& name : order) {
        names.push_back(name);
        for (std::size_t k = 0; k < 3; ++k) {
            if (name == kInputs[k]) data.push_back(inputs[k]);
        }
    }
    // Gives the same result as long - running maximum of long in the table path.
    const std::vector<double> max_drowdown = below_peak(long_nav);
    const std::vector<double> extra_max_drowdown = below_peak(extra_level);
    // The derived columns are appended in the same order the table path assigns them.
    for (const char* name : {"extra_daily_return", "long", "close_net_value", "max_drowdown",
                             "extra_return", "extra_max_drowdown"}) {
        names.push_back(name);
    }
    data.insert(data.end(), {&extra_daily, &long_nav, &close_net_value, &max_drowdown,
                             &extra_return, &extra_max_drowdown});
    py::object index = joined.attr("index");
    // The index is filtered only when rows were dropped.
    if (m != n) index = index[keep];
    return float_frame(names, data, index);
}

}  // namespace

py::object float_frame(const std::vector<std::string>& names,
                       const std::vector<const std::vector<double>*>& columns,
                       const py::object& index) {
    // The row count is taken from the first column. Every column is copied in with that length, so
    // all columns must have the same size.
    const std::size_t rows = columns.empty() ? 0 : columns[0]->size();
    // Fortran order puts each column in one contiguous run, so each one is a single std::copy at
    // offset k * rows.
    py::array_t<double, py::array::f_style> values(
        {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns.size())});
    double* out = values.mutable_data();
    for (const std::vector<double>* column : columns) {
        std::copy(column->begin(), column->end(), out);
        out += rows;
    }
    py::list labels;
    for (const std::string& name : names) labels.append(py::str(name));
    // The array is passed with copy=False.
    return portfolio_module().attr("pd").attr("DataFrame")(
        values, py::arg("index") = index, py::arg("columns") = labels, py::arg("copy") = false);
}

py::object build_total_backtesting_frame(py::object total_backtesting) {
    // The fast path handles the usual three float columns. Any other input falls through to the
    // pandas operations below.
    py::object fast = frame_of_joined(total_backtesting);
    if (!fast.is_none()) return fast;
    // Drops every row with a missing value in any column, not just the three inputs.
    py::object total = total_backtesting.attr("dropna")();
    if (arg_bool(total.attr("empty"))) return total;

    py::object daily = total["daily_return"];
    py::object composite = total["composite_return"];
    py::object extra_daily = daily - composite;
    // Assigning a name the frame already holds replaces its values in place; a new name is
    // appended.
    total["extra_daily_return"] = extra_daily;

    py::object strategy_nav = daily.attr("cumsum")() + py::float_(1.0);
    py::object long_nav = strategy_nav / first(strategy_nav);
    total["long"] = long_nav;

    bool has_close = arg_bool(total.attr("columns").attr("__contains__")("close"));
    py::object close_net_value;
    // Close present: it is divided by its first value, unless that value is NaN or 0. In that case
    // the cumulative composite return plus 1 is used, undivided.
    if (has_close && py::len(total["close"]) > 0) {
        py::object close = total["close"];
        py::object first_close = first(close);
        bool usable = !arg_bool(portfolio_module().attr("pd").attr("isna")(first_close)) &&
                      first_close.not_equal(py::int_(0));
        if (usable) {
            close_net_value = close / first_close;
        } else {
            close_net_value = composite.attr("cumsum")() + py::float_(1.0);
        }
    } else {
        // No close column: this proxy is written as the close column, and its ratio to its first
        // value becomes the net value.
        py::object close_proxy = composite.attr("cumsum")() + py::float_(1.0);
        total["close"] = close_proxy;
        close_net_value = close_proxy / first(close_proxy);
    }
    total["close_net_value"] = close_net_value;

    total["max_drowdown"] = long_nav - running_max(long_nav);

    py::object extra_cum = extra_daily.attr("cumsum")();
    // Starts at 0 on the first row, like the fast path's extra_return.
    py::object extra_return = extra_cum - first(extra_cum);
    total["extra_return"] = extra_return;

    py::object extra_level = extra_return + py::float_(1.0);
    total["extra_max_drowdown"] = extra_level - running_max(extra_level);
    return total;
}

}  // namespace portfolio
}  // namespace tidewell
