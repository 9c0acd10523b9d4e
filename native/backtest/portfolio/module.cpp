// tidewell.backtest._portfolio: the strategy backtest (core and report).
//
// This file only binds. Loading defines things and touches nothing: it imports
// the libraries and the _core helpers, creates the one plot lock, sets the
// constants and builds the result record. The plotting library is imported by
// the chart functions when they draw, never here.
#include <pybind11/pybind11.h>

#include "backtest/portfolio/group_core.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "backtest/portfolio/report/report.hpp"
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

void bind_core(py::module_& m) {
    namespace pf = tidewell::portfolio;
    m.def("_smooth_strategy_weights", &pf::smooth_strategy_weights, py::arg("strategy_matrix"),
          py::arg("rolling_window"),
          "Trailing mean of the weights over `rolling_window` rows (no smoothing below 2).");
    m.def("calc_strategy_vwap_daily_return", &pf::calc_strategy_vwap_daily_return,
          py::arg("signal_matrix"), py::arg("can_buy_stock"), py::arg("cant_sell_stock"),
          py::arg("split_factor"), py::arg("dividend_factor"), py::arg("close_price"),
          py::arg("prev_close"), py::arg("buy_price"), py::arg("sell_price"),
          py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
          py::arg("lot_size") = 200,
          "Daily returns of trading towards the previous day's weights in whole lots at VWAP.");
    m.def("_engine_threads", &pf::engine_thread_count, py::arg("threads") = py::none());
    m.def("_build_total_backtesting_frame", &pf::build_total_backtesting_frame,
          py::arg("total_backtesting"),
          "The performance frame: net values, excess return and drawdowns of a daily table.");
    m.def("calc_strategy_stats", &pf::calc_strategy_stats, py::arg("total_frame"),
          py::arg("signal_df"), "The 13 strategy statistics of a performance frame.");
    m.def("run_strategy_backtest_core", &pf::run_strategy_backtest_core, py::arg("strategy_matrix"),
          py::arg("can_buy_stock"), py::arg("cant_sell_stock"), py::arg("split_factor"),
          py::arg("dividend_factor"), py::arg("close_price"), py::arg("prev_close"),
          py::arg("buy_price"), py::arg("sell_price"), py::arg("benchmark_dict") = py::none(),
          py::arg("benchmark_names") = "000852", py::arg("rolling_window") = 0,
          py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
          py::arg("plot_image_kind") = "large", py::arg("plot_save_path") = py::none(),
          py::arg("strategy_name") = "strategy", py::arg("plot_title") = py::none(),
          "Run a strategy backtest: weights to daily returns, statistics and charts.");
    m.def("_factor_group_returns", &pf::factor_group_returns, py::arg("factor"), py::arg("valid"),
          py::arg("forward"), py::arg("positions"), py::arg("market"), py::arg("group_num"),
          py::arg("ascending"), py::arg("total_money"), py::arg("fee"), py::arg("rule_fee"),
          py::arg("lot_size") = 200,
          "Factor groups traded at VWAP in one pass: daily money P&L per group and rank IC.");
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
    bind_core(m);
    tidewell::portfolio::bind_report(m);
}
