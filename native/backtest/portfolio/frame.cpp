// _build_total_backtesting_frame: the performance frame of a joined daily table.
//
// Net values are running sums of daily returns, never compounded. Derived
// columns are computed from the kept rows only and appended in a fixed order; a
// column the input already holds keeps its place and gets the new values.
#include <pybind11/pybind11.h>

#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

py::object first(const py::object& series) {
    return series.attr("iloc")[py::int_(0)];
}

py::object running_max(const py::object& series) {
    return series.attr("expanding")().attr("max")();
}

}  // namespace

py::object build_total_backtesting_frame(py::object total_backtesting) {
    py::object total = total_backtesting.attr("dropna")();
    if (arg_bool(total.attr("empty"))) return total;

    py::object daily = total["daily_return"];
    py::object composite = total["composite_return"];
    py::object extra_daily = daily - composite;
    total["extra_daily_return"] = extra_daily;

    py::object strategy_nav = daily.attr("cumsum")() + py::float_(1.0);
    py::object long_nav = strategy_nav / first(strategy_nav);
    total["long"] = long_nav;

    bool has_close = arg_bool(total.attr("columns").attr("__contains__")("close"));
    py::object close_net_value;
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
        py::object close_proxy = composite.attr("cumsum")() + py::float_(1.0);
        total["close"] = close_proxy;
        close_net_value = close_proxy / first(close_proxy);
    }
    total["close_net_value"] = close_net_value;

    total["max_drowdown"] = long_nav - running_max(long_nav);

    py::object extra_cum = extra_daily.attr("cumsum")();
    py::object extra_return = extra_cum - first(extra_cum);
    total["extra_return"] = extra_return;

    py::object extra_level = extra_return + py::float_(1.0);
    total["extra_max_drowdown"] = extra_level - running_max(extra_level);
    return total;
}

}  // namespace portfolio
}  // namespace tidewell
