// tidewell.backtest._portfolio: the strategy backtest (core and report).
//
// This file only binds. Loading defines things and touches nothing: it imports
// the libraries and the _core helpers, creates the one plot lock, sets the
// constants and builds the result record. The plotting library is imported by
// the chart functions when they draw, never here.
#include <pybind11/pybind11.h>

#include "backtest/portfolio/portfolio.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;

namespace tidewell {

ModuleRef& portfolio_module() {
    static ModuleRef ref;
    return ref;
}

}  // namespace tidewell

namespace {

void import_names(py::module_& m) {
    m.attr("contextlib") = py::module_::import("contextlib");
    m.attr("threading") = py::module_::import("threading");
    m.attr("dataclass") = tidewell::import_attr("dataclasses", "dataclass");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ core = py::module_::import("tidewell.backtest._core");
    m.attr("_build_market_arrays") = core.attr("_build_market_arrays");
    m.attr("_with_datetime_index") = core.attr("_with_datetime_index");
    m.attr("safe_sharpe") = core.attr("safe_sharpe");
}

// A plain dataclass with six required fields, in this order.
void make_result_record(py::module_& m) {
    py::object pd = m.attr("pd");
    py::object builtins = py::module_::import("builtins");
    py::dict annotations;
    annotations["strategy_name"] = builtins.attr("str");
    annotations["daily_return"] = pd.attr("Series");
    annotations["cumulative_return"] = pd.attr("Series");
    annotations["stats"] = builtins.attr("dict");
    annotations["benchmark_summary"] = pd.attr("DataFrame");
    annotations["plot_paths"] = builtins.attr("dict");
    py::dict ns;
    ns["__annotations__"] = annotations;
    py::object cls = tidewell::make_class(
        m, "_PortfolioResult", py::make_tuple(),
        "Result of one strategy backtest run: series, statistics, benchmark summary, chart paths.",
        ns);
    m.attr("_PortfolioResult") = m.attr("dataclass")(cls);
}

}  // namespace

PYBIND11_MODULE(_portfolio, m) {
    tidewell::portfolio_module().bind(m);
    m.doc() = "Strategy backtest: VWAP engine, performance frame, statistics and report.";

    import_names(m);
    m.attr("_MATPLOTLIB_PLOT_LOCK") = m.attr("threading").attr("RLock")();
    m.attr("TRADING_DAYS_PER_YEAR") = py::int_(252);
    m.attr("ROLLING_STABILITY_DAYS") = py::int_(60);
    m.attr("MIN_ROLLING_STABILITY_DAYS") = py::int_(5);
    make_result_record(m);
}
