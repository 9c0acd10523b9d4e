// run_strategy_backtest_core: the strategy backtest pipeline.
//
// Every step is a whole-table pandas operation or a call of a sibling function
// through the module, so rebinding one of them from outside takes effect. Having
// nothing to evaluate is no error: it gives the empty run result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

constexpr const char* kDefaultBenchmark = "000852";

py::object rich_compare(const py::object& a, const py::object& b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_empty(const py::object& table) {
    return arg_bool(table.attr("empty"));
}

py::object empty_result(const py::object& strategy_name, const py::object& empty_stats) {
    ModuleRef& mod = portfolio_module();
    py::object pd = mod.attr("pd");
    py::object series = pd.attr("Series")(py::arg("dtype") = "float64");
    return mod.attr("_PortfolioResult")(
        py::arg("strategy_name") = strategy_name, py::arg("daily_return") = series,
        py::arg("cumulative_return") = series, py::arg("stats") = empty_stats,
        py::arg("benchmark_summary") = pd.attr("DataFrame")(), py::arg("plot_paths") = py::dict());
}

// Mask of the labels of `labels` that `other` also has, or None when every
// label qualifies. A hash lookup where `other` is unique (the string index's
// own isin walks the labels one by one in Python).
py::object shared_labels(const py::object& labels, const py::object& other) {
    if (arg_bool(labels.attr("equals")(other))) return py::none();
    py::object mask;
    if (arg_bool(other.attr("is_unique"))) {
        mask = rich_compare(other.attr("get_indexer")(labels), py::int_(0), Py_GE);
    } else {
        mask = labels.attr("isin")(other);
    }
    if (arg_bool(mask.attr("all")())) return py::none();
    return mask;
}

// Rows of `table` whose date `close_price` also has, in `table`'s order; the
// table itself when every row qualifies (no copy).
py::object rows_in(const py::object& table, const py::object& other_index) {
    py::object mask = shared_labels(table.attr("index"), other_index);
    if (mask.is_none()) return table;
    return table.attr("loc")[mask];
}

py::object columns_in(const py::object& table, const py::object& other_columns) {
    py::object mask = shared_labels(table.attr("columns"), other_columns);
    if (mask.is_none()) return table;
    return table.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), mask)];
}

// The weights as one float64 matrix, read in place when they are one; None
// when their values are not float64 (other dtypes keep pandas' own notion of
// missing). One look at the values rather than at every column's dtype.
py::object float_matrix(const py::object& table) {
    if (py::len(table.attr("columns")) == 0) return py::none();
    py::array values = table.attr("to_numpy")(py::arg("copy") = false);
    if (values.ndim() != 2 || !values.dtype().is(py::dtype::of<double>())) return py::none();
    return std::move(values);
}

// Which rows (by_row) or columns of a float64 matrix hold a value: a numpy
// bool array, filled by a scan with the GIL released.
py::array_t<bool> presence(const py::object& values, bool by_row) {
    const py::array arr = py::reinterpret_borrow<py::array>(values);
    const auto rows = static_cast<std::size_t>(arr.shape(0));
    const auto cols = static_cast<std::size_t>(arr.shape(1));
    const StridedMatrix<double> m = strided_view<double>(arr);
    py::array_t<bool> mask(static_cast<py::ssize_t>(by_row ? rows : cols));
    bool* out = mask.mutable_data();
    {
        py::gil_scoped_release release;
        if (by_row) {
            rows_with_values(m, rows, cols, out);
        } else {
            columns_with_values(m, rows, cols, out);
        }
    }
    return mask;
}

// The table without its all-missing columns (dropna(axis=1, how="all")); the
// table itself when none is, found by a scan that stops at each column's first
// value.
py::object without_empty_columns(const py::object& table, const py::object& values) {
    if (values.is_none()) {
        return table.attr("dropna")(py::arg("axis") = 1, py::arg("how") = "all");
    }
    py::array_t<bool> keep = presence(values, false);
    if (arg_bool(keep.attr("all")())) return table;
    return table.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
}

// The labels of the rows holding at least one weight (the index of
// dropna(how="all")), without copying the rows.
py::object rows_with_weights(const py::object& table, const py::object& values) {
    if (values.is_none()) return table.attr("dropna")(py::arg("how") = "all").attr("index");
    return table.attr("index")[presence(values, true)];
}

// The primary benchmark (already float) joined to the daily returns as the
// rule's table operations join them (infinities and missing values as 0,
// close = 1 + running sum from its first date, dates within the returns'
// range, the dates both have in the returns' order), by one label lookup and
// a loop. None where the dates on either side are not unique (the table
// operations then decide).
py::object join_benchmark(const py::object& df, const py::object& bm_float) {
    py::object dates = df.attr("index");
    py::object bm_dates = bm_float.attr("index");
    if (py::len(dates) == 0 || !arg_bool(dates.attr("is_unique")) ||
        !arg_bool(bm_dates.attr("is_unique"))) {
        return py::none();
    }
    const py::array_t<double> returns(df["daily_return"].attr("to_numpy")());
    const py::array_t<double> raw(bm_float.attr("to_numpy")());
    py::object in_range = rich_compare(bm_dates, dates.attr("min")(), Py_GE);
    in_range = in_range & rich_compare(bm_dates, dates.attr("max")(), Py_LE);
    const py::array_t<bool> range_ok(in_range);
    const py::array_t<std::int64_t> at(bm_dates.attr("get_indexer")(dates));
    const auto n_bm = static_cast<std::size_t>(raw.size());
    std::vector<double> composite(n_bm), close(n_bm);
    double sum = 0.0;
    for (std::size_t i = 0; i < n_bm; ++i) {
        const double v = raw.data()[i];
        composite[i] = std::isfinite(v) ? v : 0.0;
        sum = i == 0 ? composite[i] : sum + composite[i];
        close[i] = sum + 1.0;
    }
    const auto n = static_cast<std::size_t>(at.size());
    py::array_t<bool> keep(static_cast<py::ssize_t>(n));
    std::vector<double> out_returns, out_close, out_composite;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t pos = at.data()[k];
        const bool kept = pos >= 0 && range_ok.data()[pos];
        keep.mutable_data()[k] = kept;
        if (!kept) continue;
        out_returns.push_back(returns.data()[k]);
        out_close.push_back(close[static_cast<std::size_t>(pos)]);
        out_composite.push_back(composite[static_cast<std::size_t>(pos)]);
    }
    py::object index = dates[keep];
    // The joined dates keep a name both sides share, as an intersection does.
    if (!py::object(dates.attr("name")).equal(bm_dates.attr("name"))) {
        index = index.attr("rename")(py::none());
    }
    return float_frame({"daily_return", "close", "composite_return"},
                       {&out_returns, &out_close, &out_composite}, index);
}

py::object infinities(const py::object& np) {
    py::list values;
    values.append(np.attr("inf"));
    values.append(-np.attr("inf"));
    return values;
}

// The same join as whole-table operations, for any dates.
py::object join_by_tables(const py::object& df, const py::object& bm_float, const py::object& pd,
                          const py::object& np) {
    py::object bm_daily =
        bm_float.attr("replace")(infinities(np), np.attr("nan")).attr("fillna")(0.0);
    py::dict bm_data;
    bm_data["close"] = bm_daily.attr("cumsum")().attr("add")(1.0);
    bm_data["composite_return"] = bm_daily;
    py::object benchmark = pd.attr("DataFrame")(bm_data);
    if (is_empty(df)) {
        benchmark = benchmark.attr("iloc")[py::slice(0, 0, 1)];
    } else {
        py::object dates = df.attr("index");
        benchmark = benchmark[rich_compare(benchmark.attr("index"), dates.attr("min")(), Py_GE)];
        benchmark = benchmark[rich_compare(benchmark.attr("index"), dates.attr("max")(), Py_LE)];
    }
    py::list parts;
    parts.append(df);
    parts.append(benchmark);
    return pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("join") = "inner");
}

// One summary row per benchmark that shares dates with the performance frame.
// The smallest (running sum - its running maximum) of x, as pandas' cumsum,
// cummax and min take them: missing values are skipped and stay missing.
double deepest_fall(const std::vector<double>& x) {
    double sum = 0.0;
    double peak = -std::numeric_limits<double>::infinity();
    double low = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < x.size(); ++i) {
        // a missing value adds 0.0 to the running sum and is itself skipped
        sum = i == 0 ? (x[i] == x[i] ? x[i] : 0.0) : sum + (x[i] == x[i] ? x[i] : 0.0);
        if (x[i] != x[i]) continue;
        peak = sum > peak ? sum : peak;
        const double fall = sum - peak;
        if (fall == fall && !(low <= fall)) low = fall;
    }
    return low;
}

// The summary row of one float64 entry with unique dates, by one label lookup
// and a loop: None when it shares no date with the frame; an absent optional
// value when its dates are not unique (the table operations then decide).
// `lookup` holds the last dates looked up and their positions: benchmarks
// usually share one date index, which then is looked up once.
std::optional<py::object> summary_row_by_positions(const py::object& name, const py::object& series,
                                                   const py::object& total, ModuleRef& mod,
                                                   std::pair<py::object, py::object>& lookup) {
    py::object pd = mod.attr("pd");
    py::object float64 = mod.attr("np").attr("dtype")("float64");
    py::object entry_dates = series.attr("index");
    if (!py::object(series.attr("dtype")).equal(float64) ||
        !arg_bool(entry_dates.attr("is_unique"))) {
        return std::nullopt;
    }
    py::object dates = total.attr("index");
    py::object strategy = total["daily_return"];
    const py::array_t<double> values(series.attr("to_numpy")());
    const py::array_t<double> returns(strategy.attr("to_numpy")());
    if (!lookup.first || !lookup.first.is(entry_dates)) {
        lookup = {entry_dates, entry_dates.attr("get_indexer")(dates)};
    }
    const py::array_t<std::int64_t> at(lookup.second);
    const auto n = static_cast<std::size_t>(at.size());
    py::array_t<bool> common(static_cast<py::ssize_t>(n));
    std::vector<double> bm, excess;
    bool all_common = true;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t pos = at.data()[k];
        const double v = pos >= 0 ? values.data()[pos] : std::numeric_limits<double>::quiet_NaN();
        common.mutable_data()[k] = v == v;
        all_common = all_common && v == v;
        if (v != v) continue;
        bm.push_back(v);
        excess.push_back(returns.data()[k] - v);
    }
    if (bm.empty()) return py::object(py::none());
    // The excess series as the subtraction of the two series names it.
    py::object strategy_name = strategy.attr("name");
    py::object excess_name = py::none();
    if (py::object(series.attr("name")).equal(strategy_name)) excess_name = strategy_name;
    auto array = [](const std::vector<double>& v) {
        return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
    };
    py::object excess_series =
        pd.attr("Series")(array(excess), py::arg("index") = all_common ? dates : dates[common],
                          py::arg("name") = excess_name);
    py::object periods = mod.attr("TRADING_DAYS_PER_YEAR");
    py::dict row;
    row["benchmark_name"] = name;
    row["benchmark_annual_return"] = pd.attr("Series")(array(bm)).attr("mean")() * periods;
    row["excess_annual_return"] = excess_series.attr("mean")() * periods;
    row["excess_sharpe"] = mod.attr("safe_sharpe")(excess_series, py::arg("periods") = periods);
    row["excess_max_dd"] = py::float_(deepest_fall(excess));
    return py::object(row);
}

// One summary row per benchmark that shares dates with the performance frame.
py::object benchmark_summary(const py::dict& benchmark_dict, const py::object& total) {
    ModuleRef& mod = portfolio_module();
    py::object pd = mod.attr("pd");
    if (benchmark_dict.empty()) return pd.attr("DataFrame")();
    py::object dates = total.attr("index");
    py::object strategy = total["daily_return"];
    py::list rows;
    std::pair<py::object, py::object> lookup;
    for (auto item : benchmark_dict) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object series = py::reinterpret_borrow<py::object>(item.second);
        std::optional<py::object> fast = summary_row_by_positions(name, series, total, mod, lookup);
        if (fast) {
            if (!fast->is_none()) rows.append(*fast);
            continue;
        }
        // Reindexed to the frame's dates, so what is left is already in their
        // order: the common dates are where the reindexed entry has a value.
        py::object reindexed = series.attr("reindex")(dates);
        py::object present = reindexed.attr("notna")().attr("to_numpy")();
        py::object bm = reindexed;
        py::object strat = strategy;
        if (!arg_bool(present.attr("all")())) {
            if (!arg_bool(present.attr("any")())) continue;
            bm = reindexed[present];
            strat = strategy[present];
        }
        py::object excess = strat - bm;
        py::object excess_cum = excess.attr("cumsum")();
        py::object periods = mod.attr("TRADING_DAYS_PER_YEAR");
        py::dict row;
        row["benchmark_name"] = name;
        row["benchmark_annual_return"] = bm.attr("mean")() * periods;
        row["excess_annual_return"] = excess.attr("mean")() * periods;
        row["excess_sharpe"] = mod.attr("safe_sharpe")(excess, py::arg("periods") = periods);
        row["excess_max_dd"] = (excess_cum - excess_cum.attr("cummax")()).attr("min")();
        rows.append(row);
    }
    if (rows.empty()) return pd.attr("DataFrame")();
    return pd.attr("DataFrame")(rows);
}

// Draws both charts through the module's entry points and returns their paths.
py::dict chart_step(const py::object& total, const py::object& stats,
                    const py::object& strategy_name, const py::object& plot_title,
                    const py::object& plot_image_kind, const py::object& plot_save_path,
                    const py::object& rolling_window, const py::object& primary_bm) {
    ModuleRef& mod = portfolio_module();
    py::object bm_name =
        PyUnicode_Check(primary_bm.ptr()) ? primary_bm : py::object(py::str(kDefaultBenchmark));
    py::object main_path = mod.attr("Path")(plot_save_path);
    py::str weekly_name =
        py::str("{}_weekly_net_value{}").format(main_path.attr("stem"), main_path.attr("suffix"));
    // An empty name (empty text, ".", "/") has nothing to derive from: ValueError.
    py::object weekly_path = main_path.attr("with_name")(weekly_name);

    mod.attr("plot_strategy_performance")(
        py::arg("total") = total, py::arg("stats") = stats,
        py::arg("strategy_name") = strategy_name, py::arg("plot_title") = plot_title,
        py::arg("save_path") = main_path, py::arg("image_kind") = plot_image_kind,
        py::arg("benchmark_name") = bm_name, py::arg("rolling_window") = rolling_window);
    mod.attr("plot_weekly_net_value")(
        py::arg("total") = total, py::arg("strategy_name") = strategy_name,
        py::arg("plot_title") = plot_title, py::arg("save_path") = weekly_path,
        py::arg("image_kind") = plot_image_kind, py::arg("benchmark_name") = bm_name);

    py::dict paths;
    paths["main"] = py::str(main_path);
    paths["weekly_net_value"] = py::str(weekly_path);
    return paths;
}

}  // namespace

py::object run_strategy_backtest_core(py::object strategy_matrix, py::object can_buy_stock,
                                      py::object cant_sell_stock, py::object split_factor,
                                      py::object dividend_factor, py::object close_price,
                                      py::object prev_close, py::object buy_price,
                                      py::object sell_price, py::object benchmark_dict,
                                      py::object benchmark_names, py::object rolling_window,
                                      py::object total_money, py::object fee, py::object rule_fee,
                                      py::object plot_image_kind, py::object plot_save_path,
                                      py::object strategy_name, py::object plot_title) {
    py::int_ window = arg_int(rolling_window, "rolling_window", Side::Backtest);
    py::float_ money(to_double(total_money));
    py::float_ fee_rate(to_double(fee));
    py::float_ rule_rate(to_double(rule_fee));
    const bool has_benchmarks = check_dict(benchmark_dict, "benchmark_dict", true, Side::Backtest);
    check_str(plot_image_kind, "plot_image_kind", true, Side::Backtest);
    check_str(strategy_name, "strategy_name", false, Side::Backtest);
    check_str(plot_title, "plot_title", true, Side::Backtest);

    ModuleRef& mod = portfolio_module();
    py::object pd = mod.attr("pd");
    py::object np = mod.attr("np");

    // Weights on the dates and stocks that the market data covers.
    py::object work = rows_in(strategy_matrix, close_price.attr("index"));
    work = columns_in(work, close_price.attr("columns"));
    py::object values = float_matrix(work);
    const bool scanned = !values.is_none();
    py::object kept = without_empty_columns(work, values);
    py::object smoothed = mod.attr("_smooth_strategy_weights")(kept, window);
    // The values scanned above serve again while the table is the same one.
    if (!smoothed.is(work)) values = float_matrix(smoothed);
    // Each column the scan kept holds a weight, so some row does: which rows
    // do is then only needed after the engine call.
    const bool columns_hold = scanned && smoothed.is(kept) && !values.is_none();
    work = smoothed;
    // The weight figures of the statistics (and then the rows holding a
    // weight), worked out while the engine runs.
    std::optional<WeightFiguresAhead> figures_ahead;
    if (!values.is_none()) {
        figures_ahead.emplace(work, py::reinterpret_borrow<py::array>(values), columns_hold);
    }
    // Only the dates of valid_signal are used: found by a scan, not a copy.
    py::object signal_dates = columns_hold ? py::none() : rows_with_weights(work, values);

    py::list frame_columns;
    for (const char* c :
         {"daily_return", "composite_return", "long", "close_net_value", "max_drowdown",
          "extra_return", "extra_max_drowdown", "extra_daily_return"}) {
        frame_columns.append(c);
    }
    py::object empty_stats = mod.attr("calc_strategy_stats")(
        pd.attr("DataFrame")(py::arg("columns") = frame_columns), work);

    if ((!columns_hold && py::len(signal_dates) == 0) || py::len(work.attr("columns")) == 0) {
        return empty_result(strategy_name, empty_stats);
    }

    py::object daily_return = mod.attr("calc_strategy_vwap_daily_return")(
        py::arg("signal_matrix") = work, py::arg("can_buy_stock") = can_buy_stock,
        py::arg("cant_sell_stock") = cant_sell_stock, py::arg("split_factor") = split_factor,
        py::arg("dividend_factor") = dividend_factor, py::arg("close_price") = close_price,
        py::arg("prev_close") = prev_close, py::arg("buy_price") = buy_price,
        py::arg("sell_price") = sell_price, py::arg("total_money") = money,
        py::arg("fee") = fee_rate, py::arg("rule_fee") = rule_rate);
    if (is_empty(daily_return)) return empty_result(strategy_name, empty_stats);

    // Returns dated after the last row that holds a weight are not the strategy's.
    if (signal_dates.is_none()) {
        py::object seen = figures_ahead ? figures_ahead->rows_seen() : py::none();
        signal_dates = seen.is_none() ? rows_with_weights(work, values) : work.attr("index")[seen];
    }
    py::object last_signal = signal_dates.attr("max")();
    py::object in_window = rich_compare(daily_return.attr("index"), last_signal, Py_LE);
    // No copy when every date qualifies (a plain bool mask; any other mask
    // goes through the indexing and its own checks).
    const bool all_in = py::isinstance<py::array_t<bool>>(in_window) &&
                        py::array(in_window).dtype().is(py::dtype::of<bool>()) &&
                        arg_bool(in_window.attr("all")());
    if (!all_in) daily_return = daily_return[in_window];

    py::object primary_bm;
    if (PyUnicode_Check(benchmark_names.ptr())) {
        primary_bm = benchmark_names;
    } else if (has_benchmarks && PyDict_GET_SIZE(benchmark_dict.ptr()) > 0) {
        primary_bm = py::reinterpret_borrow<py::object>(*py::iter(benchmark_dict));
    } else {
        primary_bm = py::str(kDefaultBenchmark);
    }

    py::dict df_data;
    df_data["daily_return"] = daily_return;
    py::object df = pd.attr("DataFrame")(df_data);

    py::object total_backtesting;
    if (has_benchmarks && benchmark_dict.contains(primary_bm)) {
        py::object bm_float = benchmark_dict[primary_bm].attr("astype")(py::type::of(py::float_()));
        total_backtesting = join_benchmark(df, bm_float);
        if (total_backtesting.is_none()) total_backtesting = join_by_tables(df, bm_float, pd, np);
    } else {
        total_backtesting = df.attr("copy")();
        total_backtesting["composite_return"] = 0.0;
        total_backtesting["close"] = 1.0;
    }
    if (is_empty(total_backtesting)) return empty_result(strategy_name, empty_stats);

    py::object total = mod.attr("_build_total_backtesting_frame")(total_backtesting);
    if (py::len(total) == 0) return empty_result(strategy_name, empty_stats);

    py::object stats = mod.attr("calc_strategy_stats")(total, work);

    py::object summary =
        has_benchmarks ? benchmark_summary(py::reinterpret_borrow<py::dict>(benchmark_dict), total)
                       : pd.attr("DataFrame")();

    py::dict plot_paths;
    if (!plot_image_kind.is_none() && !plot_save_path.is_none()) {
        plot_paths = chart_step(total, stats, strategy_name, plot_title, plot_image_kind,
                                plot_save_path, window, primary_bm);
    }

    return mod.attr("_PortfolioResult")(
        py::arg("strategy_name") = strategy_name, py::arg("daily_return") = total["daily_return"],
        py::arg("cumulative_return") = total["long"], py::arg("stats") = stats,
        py::arg("benchmark_summary") = summary, py::arg("plot_paths") = plot_paths);
}

}  // namespace portfolio
}  // namespace tidewell
