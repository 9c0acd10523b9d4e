// tidewell.backtest._portfolio: the strategy backtest (core and report).
//
// This file only binds. Loading defines things and touches nothing: it reads
// TIDEWELL_NUM_THREADS, imports the libraries and the _core helpers, creates
// the one plot lock, sets the constants and builds the result record. The
// plotting library is imported by the chart functions when they draw, never
// here.
#include <pybind11/pybind11.h>

#include "backtest/portfolio/group_core.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "backtest/portfolio/report/report.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;

namespace tidewell {

// A function-local static, so the process has one module reference and it exists before any caller
// asks for it. The init function binds it, and the rest of the module reads its attributes through
// it at call time. That is why rebinding a module attribute from Python changes what later calls
// see.
ModuleRef& portfolio_module() {
    static ModuleRef ref;
    return ref;
}

}  // namespace tidewell

namespace {

// Stores each library and each _core helper as an attribute of the module itself, so calls
// elsewhere look them up there (kernel_matrix reaches numpy as the module's np). If any import
// fails, the Python error propagates and importing _portfolio fails.
void import_names(py::module_& m) {
    m.attr("contextlib") = py::module_::import("contextlib");
    m.attr("threading") = py::module_::import("threading");
    m.attr("dataclass") = tidewell::import_attr("dataclasses", "dataclass");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    // Only these three helpers are taken from _core. They are re-exported under the same names so
    // the backtest can reach them through this module.
    py::module_ core = py::module_::import("tidewell.backtest._core");
    m.attr("_build_market_arrays") = core.attr("_build_market_arrays");
    m.attr("_with_datetime_index") = core.attr("_with_datetime_index");
    m.attr("safe_sharpe") = core.attr("safe_sharpe");
}

// A plain dataclass with six required fields, in this order.
void make_result_record(py::module_& m) {
    // Read back from the module attribute set in import_names, so import_names must run before
    // this function.
    py::object pd = m.attr("pd");
    py::object builtins = py::module_::import("builtins");
    // The dataclass decorator turns annotations into fields in insertion order. So the order of
    // these six assignments is the constructor's positional order, and since none has a default
    // value, all six are required.
    py::dict annotations;
    annotations["strategy_name"] = builtins.attr("str");
    annotations["daily_return"] = pd.attr("Series");
    annotations["cumulative_return"] = pd.attr("Series");
    annotations["stats"] = builtins.attr("dict");
    annotations["benchmark_summary"] = pd.attr("DataFrame");
    annotations["plot_paths"] = builtins.attr("dict");
    py::dict ns;
    ns["__annotations__"] = annotations;
    // The class is built with no bases and a namespace holding only the annotations. The dataclass
    // decorator applied next adds the constructor and the other generated methods.
    py::object cls = tidewell::make_class(
        m, "_PortfolioResult", py::make_tuple(),
        "Result of one strategy backtest run: series, statistics, benchmark summary, chart paths.",
        ns);
    // The decorated class is what gets stored under the module attribute, replacing nothing else.
    // Callers construct results through this attribute.
    m.attr("_PortfolioResult") = m.attr("dataclass")(cls);
}

void bind_core(py::module_& m) {
    namespace pf = tidewell::portfolio;
    // A rolling_window below 2 returns the weights unsmoothed, as the docstring states.
    m.def("_smooth_strategy_weights", &pf::smooth_strategy_weights, py::arg("strategy_matrix"),
          py::arg("rolling_window"),
          tidewell::doc("Trailing mean of the weights over `rolling_window` rows (no smoothing "
                        "below 2)."));
    // The keyword defaults here are the public defaults: capital 1e8, commission 1e-4, sell levy
    // 5e-4 and 200-share lots.
    m.def("calc_strategy_vwap_daily_return", &pf::calc_strategy_vwap_daily_return,
          py::arg("signal_matrix"), py::arg("can_buy_stock"), py::arg("cant_sell_stock"),
          py::arg("split_factor"), py::arg("dividend_factor"), py::arg("close_price"),
          py::arg("prev_close"), py::arg("buy_price"), py::arg("sell_price"),
          py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
          py::arg("lot_size") = 200,
          tidewell::doc(
              "Daily returns of trading towards the previous day's weights in whole "
              "lots at VWAP.\n\n"
              "signal_matrix: target weights, rows = 'YYYYMMDD' dates (ascending), columns = stock "
              "codes; a weight is a fraction of total_money; missing = no position (target 0 "
              "shares). The weights of one row are traded on the next row's date (signal "
              "T-1, trade T); a row with every weight missing makes the next date skipped "
              "(holdings carried, no return), while a row of zeros sells everything.\n"
              "can_buy_stock / cant_sell_stock: bool tables (True = may buy / may not "
              "sell that day).\n"
              "split_factor: per-share multiplier of that date (shares one share held at the "
              "previous close has become; 1 = none, missing counts 1).\n"
              "dividend_factor: cash per share paid that date to shares held at the previous "
              "close (missing counts 0). The prepared data's rq_get_split and "
              "rq_get_dividend are already per share: the service sends both per 10 shares "
              "and the builder divides by 10 (the dividend also x 0.9).\n"
              "close_price, prev_close, buy_price, sell_price: prices per share; targets are "
              "sized at prev_close, buys fill at buy_price, sells at sell_price (the day's "
              "VWAPs).\n"
              "total_money: fixed capital sizing every target (profits never resize it); "
              "fee: commission rate on buys and sells; rule_fee: levy rate on sells; "
              "lot_size: shares per lot, targets rounded down to whole lots.\n"
              "Returns a float64 Series of daily returns (fractions: 0.01 is 1 %) on the "
              "traded dates; empty when no row holds a weight."));
    // Defaults to None so that a call with no argument only reads the count. A number sets the
    // count first, and 0 restores the default taken at load.
    m.def("_engine_threads", &pf::engine_thread_count, py::arg("threads") = py::none(),
          tidewell::doc("The engine's worker thread count; sets it first when threads is given (0 "
                        "= the default: TIDEWELL_NUM_THREADS as read at load, else the CPUs this "
                        "process may run on)."));
    m.def("_build_total_backtesting_frame", &pf::build_total_backtesting_frame,
          py::arg("total_backtesting"),
          tidewell::doc("The performance frame: net values, excess return and drawdowns of a "
                        "daily table.\n\n"
                        "total_backtesting: date-indexed DataFrame with daily_return, "
                        "composite_return and usually close. Rows with any missing value are "
                        "dropped. Net values are running sums, not compounded: long = (1 + cumsum"
                        "(daily_return)) / (1 + first daily_return); extra_return = cumsum of the "
                        "daily excess minus its first value; drawdowns are 0 or negative "
                        "fractions."));
    m.def(
        "calc_strategy_stats", &pf::calc_strategy_stats, py::arg("total_frame"),
        py::arg("signal_df"),
        tidewell::doc("The 13 strategy statistics of a performance frame.\n\n"
                      "total_frame: the performance frame; signal_df: the weight matrix or None.\n"
                      "Units: annual_return, benchmark_annual_return and extra_annual_return are "
                      "percent points (12.5 means 12.5 %), arithmetic (mean daily x 252, not "
                      "compounded); max_dd, extra_max_dd (>= 0), win_rate, excess_win_rate and "
                      "turnover are fractions; long_sharp, benchmark_sharp, extra_sharp are "
                      "annualised Sharpe ratios; return_corr a correlation; holding_count the mean "
                      "number of weighted stocks per row. Every value is NaN when the frame has no "
                      "complete row."));
    // Defaults match calc_strategy_vwap_daily_return's total_money, fee and rule_fee. There is no
    // lot_size argument here, so this entry point never overrides that function's lot default.
    m.def("run_strategy_backtest_core", &pf::run_strategy_backtest_core, py::arg("strategy_matrix"),
          py::arg("can_buy_stock"), py::arg("cant_sell_stock"), py::arg("split_factor"),
          py::arg("dividend_factor"), py::arg("close_price"), py::arg("prev_close"),
          py::arg("buy_price"), py::arg("sell_price"), py::arg("benchmark_dict") = py::none(),
          py::arg("benchmark_names") = "000852", py::arg("rolling_window") = 0,
          py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
          py::arg("plot_image_kind") = "large", py::arg("plot_save_path") = py::none(),
          py::arg("strategy_name") = "strategy", py::arg("plot_title") = py::none(),
          tidewell::doc(
              "Run a strategy backtest: weights to daily returns, statistics and charts.\n\n"
              "strategy_matrix and the eight market matrices: as calc_strategy_vwap_daily_return "
              "(weights of one date traded on the next; split_factor a per-share multiplier, "
              "dividend_factor cash per share); only dates and stocks that close_price has take "
              "part.\n"
              "benchmark_dict: None or exactly a dict, code -> Series of daily benchmark returns "
              "(fractions) on 'YYYYMMDD' text labels. benchmark_names: the primary benchmark's "
              "code as str; otherwise the first key of benchmark_dict (\"000852\" without one). "
              "Without the primary series the benchmark is flat (0 return).\n"
              "rolling_window: int; > 1 smooths the weights over that many rows.\n"
              "plot_image_kind: \"large\" is the large chart layout, any other text the compact "
              "one, None no chart; plot_save_path: image path (its folder must exist), None no "
              "chart; the weekly chart goes beside it as <stem>_weekly_net_value<suffix>.\n\n"
              "Returns _PortfolioResult: daily_return (fractions), cumulative_return (net value "
              "from 1.0, a running sum of the daily returns, not compounded), stats (see "
              "calc_strategy_stats for units), benchmark_summary (one row per benchmark, all "
              "fractions) and plot_paths ({\"main\", \"weekly_net_value\"} when drawn). The "
              "inputs are never changed."));
    // This binding has a plain string docstring rather than tidewell::doc, and every argument
    // except lot_size is required.
    m.def("_factor_group_returns", &pf::factor_group_returns, py::arg("factor"), py::arg("valid"),
          py::arg("forward"), py::arg("positions"), py::arg("market"), py::arg("group_num"),
          py::arg("ascending"), py::arg("total_money"), py::arg("fee"), py::arg("rule_fee"),
          py::arg("lot_size") = 200,
          "Factor groups traded at VWAP in one pass: daily money P&L per group and rank IC.");
}

}  // namespace

PYBIND11_MODULE(_portfolio, m) {
    // Runs before anything is bound. A malformed TIDEWELL_NUM_THREADS raises ValueError here, so
    // the import fails with nothing half-set.
    tidewell::portfolio::read_thread_setting();
    // Bound before any attribute is set, because every helper that reads module attributes goes
    // through this reference.
    tidewell::portfolio_module().bind(m);
    m.doc() = "Strategy backtest: VWAP engine, performance frame, statistics and report.";

    import_names(m);
    // A reentrant lock, so a thread already holding it can acquire it again without deadlocking.
    // The chart entry points look it up by name on each call rather than keeping this object.
    m.attr("_MATPLOTLIB_PLOT_LOCK") = m.attr("threading").attr("RLock")();
    // These constants are module attributes, not C++ constants, so code that reads them through
    // the module sees any value rebound from Python. 252 is the annualisation factor the
    // statistics docstring describes.
    m.attr("TRADING_DAYS_PER_YEAR") = py::int_(252);
    m.attr("ROLLING_STABILITY_DAYS") = py::int_(60);
    m.attr("MIN_ROLLING_STABILITY_DAYS") = py::int_(5);
    // Must follow import_names, because the record's annotations and decorator come from the pd
    // and dataclass attributes set there.
    make_result_record(m);
    bind_core(m);
    // Adds the report's formatting and chart functions to the same module, after the plot lock
    // they use exists.
    tidewell::portfolio::bind_report(m);
}
