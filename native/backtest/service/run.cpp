// BacktestService: the factor-group and strategy backtests, the date-window cut
// of a loaded data set, the universe filter and the public result.
//
// Each backtest works on its own cut copy of the caller's data map, so one
// loaded data set serves any number of backtests unchanged. Nothing here is
// caught: the cores' and pandas' errors reach the caller as they are.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "backtest/service/service.hpp"
#include "common/args.hpp"
#include "common/context.hpp"
#include "common/query_service.hpp"

namespace tidewell::service {

namespace {

using tidewell::Side;
using tidewell::truthy;

// Messages of the ValueErrors raised before a core runs, plus the two texts that
// RunInputs.without_benchmark carries into the input warnings.
constexpr const char* kEmptyFactor = "因子宽表为空";
constexpr const char* kEmptyStrategy = "策略权重矩阵为空";
constexpr const char* kGroupRange = "group_num 取值范围 [2, 100]";
constexpr const char* kNeedOutputDir = "plot 非 None 时,output_dir 必须提供";
constexpr const char* kNeedPlotFilename = "plot 非 None 时,plot_filename 必须提供";
constexpr const char* kFactorWithoutBenchmark =
    "图中没有它的收益曲线，benchmark_summary 只含数据中的基准。";
constexpr const char* kStrategyWithoutBenchmark =
    "基准按 0 收益计算，基准净值是一条平线，benchmark_annual_return 为 0，超额收益就是策略收益。";

// Python's rich comparison, so pandas and numpy operands give element-wise results instead of a
// single bool.
py::object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// start <= label <= end for every row label, as texts, row by row.
py::object window_mask(py::handle index, py::handle start, py::handle end) {
    // Each bound is compared as text: with string labels, "20240105" lies between "20240101" and
    // "20240131". The & then combines the two boolean results element by element.
    py::object ge = compare(index, start, Py_GE);
    py::object le = compare(index, end, Py_LE);
    return steal_or_throw(PyNumber_And(ge.ptr(), le.ptr()));
}

// The rows of a table or series inside the window: a new object, order kept.
// Stored dates are ascending, so the rows kept are usually one run: that is a
// positional slice, which pandas' copy-on-write keeps independent of the caller's
// table without copying the window up front. Any other selection is a mask.
py::object rows_in_window(py::handle obj, py::handle start, py::handle end) {
    py::object mask = window_mask(obj.attr("index"), start, end);
    // Only a one-dimensional numpy bool array is scanned. Any other mask, such as a pandas Series,
    // goes straight to .loc.
    if (py::isinstance<py::array_t<bool>>(mask)) {
        auto flags = py::reinterpret_borrow<py::array_t<bool>>(mask);
        if (flags.ndim() == 1) {
            auto view = flags.unchecked<1>();
            const py::ssize_t n = view.shape(0);
            // Three scans: skip the leading False values, take the run of True, then require only
            // False after it. Mask F T T F gives first=1 and stop=3, and rest reaches n=4, so the
            // result is iloc[1:3]. Mask F T F T stops rest at 3 and falls back to .loc. An
            // all-False mask gives first=stop=n, an empty slice.
            py::ssize_t first = 0;
            while (first < n && !view(first)) ++first;
            py::ssize_t stop = first;
            while (stop < n && view(stop)) ++stop;
            py::ssize_t rest = stop;
            while (rest < n && !view(rest)) ++rest;
            if (rest == n) return obj.attr("iloc")[py::slice(first, stop, 1)];
        }
    }
    return obj.attr("loc")[mask];
}

Py_ssize_t length(py::handle v) {
    // PyObject_Length returns -1 with an exception set for an object without a length; that
    // exception is rethrown.
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object concat(py::handle a, py::handle b) {
    // Python's +, used both to join strings and to add pandas objects.
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// str(Path(output_dir) / (plot_filename + ".png"))
py::object chart_path(py::handle output_dir, py::handle plot_filename) {
    py::object dir = mod("Path")(output_dir);
    py::object name = concat(plot_filename, py::str(".png"));
    // / on a Path joins the parts, so "out" and "report" give out/report.png, turned into a str.
    return py::str(steal_or_throw(PyNumber_TrueDivide(dir.ptr(), name.ptr())));
}

// `from <module> import <name>`, with the import statement's error for a
// missing name.
py::object import_from(const char* module, const char* name) {
    // The fromlist makes the module load as the from-import statement would. The attribute lookup
    // is then done separately.
    py::list fromlist;
    fromlist.append(name);
    py::object m =
        steal_or_throw(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* attr = PyObject_GetAttrString(m.ptr(), name);
    if (attr == nullptr) {
        // Only an AttributeError is turned into the statement's ImportError; any other failure of
        // the lookup propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(attr);
}

void raise_value_error(const py::object& message) {
    raise_with(py::handle(PyExc_ValueError), message);
}

// The market tables both cores take, read from the cut map in the cores' order
// (a missing one is a KeyError naming it), then the benchmark series.
void put_market(py::dict& kw, const py::object& matrices) {
    // Left is the core's keyword, right is the key in the cut map. split_factor and
    // dividend_factor are the only pairs whose keyword and key differ.
    static const std::pair<const char*, const char*> kMarket[] = {
        {"can_buy_stock", "can_buy_stock"},   {"cant_sell_stock", "cant_sell_stock"},
        {"split_factor", "rq_get_split"},     {"dividend_factor", "rq_get_dividend"},
        {"close_price", "close_price"},       {"prev_close", "prev_close"},
        {"buy_price", "buy_price"},           {"sell_price", "sell_price"},
        {"benchmark_dict", "benchmark_dict"},
    };
    // item raises KeyError for a missing key, so an incomplete map fails here, before any check or
    // core call.
    for (const auto& [keyword, key] : kMarket) kw[keyword] = item(matrices, key);
}

// total_money, fee and rule_fee, each through the float conversion, in this order;
// the caller's arguments are kept for the warnings to quote.
struct Costs {
    RunInputs::Amount total_money, fee, rule_fee;
};
// value feeds the core and the checks, while given keeps the caller's own object for the warnings
// to quote.
Costs arg_costs(const py::object& total_money, const py::object& fee, const py::object& rule_fee) {
    Costs c;
    c.total_money = {tidewell::to_double(total_money), total_money};
    c.fee = {tidewell::to_double(fee), fee};
    c.rule_fee = {tidewell::to_double(rule_fee), rule_fee};
    return c;
}
void put_costs(py::dict& kw, const Costs& c) {
    kw["total_money"] = py::float_(c.total_money.value);
    kw["fee"] = py::float_(c.fee.value);
    kw["rule_fee"] = py::float_(c.rule_fee.value);
}

// The strategy core called under np.errstate(divide="ignore", invalid="ignore")
// when the capital is 0: its returns divide by it, and the warning about
// total_money has said so already, so numpy's own warnings of that division
// (which the engine leaves to numpy) would only repeat it.
py::object call_strategy_core(const py::object& run, const py::dict& kw, const Costs& costs) {
    // Only an exact 0.0 enters the errstate context; any other capital, negative included, runs
    // the core directly.
    if (costs.total_money.value != 0.0) return run(**kw);
    py::object result;
    py::object quiet = py::module_::import("numpy").attr("errstate")(py::arg("divide") = "ignore",
                                                                     py::arg("invalid") = "ignore");
    // The core runs inside the errstate context, and its result is captured by the callback for
    // return.
    tidewell::with_context(quiet, [&](const py::object&) { result = run(**kw); });
    return result;
}

py::object stored_close(const py::object& loaded) {
    // None when the loaded data is not a plain dict or has no close_price. A borrowed reference is
    // turned into an owned object.
    if (!PyDict_Check(loaded.ptr())) return py::none();
    PyObject* close = PyDict_GetItemString(loaded.ptr(), "close_price");
    return close == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(close);
}

// What the checks read of the window and the arguments, alike for both backtests.
RunInputs window_inputs(const py::dict& kw, const py::object& loaded, const py::object& start_date,
                        const py::object& end_date, const py::object& start, const py::object& end,
                        const py::object& benchmark, const Costs& costs) {
    RunInputs in;
    // kw is already filled, so close and benchmark_dict are the cut tables the core is about to
    // receive.
    in.close = kw["close_price"];
    in.stored_close = stored_close(loaded);
    in.start_date = start_date;
    in.end_date = end_date;
    in.start = start;
    in.end = end;
    in.benchmark_dict = kw["benchmark_dict"];
    in.benchmark = benchmark;
    in.total_money = costs.total_money;
    in.fee = costs.fee;
    in.rule_fee = costs.rule_fee;
    return in;
}

bool is_empty_input(const py::object& table) {
    // None or zero length; for a DataFrame, the length is its row count.
    return table.is_none() || length(table) == 0;
}

}  // namespace

// Order: argument conversion and type checks, emptiness and group-range checks, cleaning, window
// cut, universe filter, input warnings, core call, public result, and last the warning about the
// result.
py::object backtest(py::object self, py::object factor, py::object data, py::object start_date,
                    py::object end_date, py::object output_dir, py::object plot_filename,
                    py::object group_num, py::object benchmark, py::object universe,
                    py::object rolling_window, py::object ascending, py::object total_money,
                    py::object fee, py::object rule_fee, py::object plot) {
    py::int_ groups = tidewell::arg_int(group_num, "group_num", Side::Backtest);
    py::int_ window = tidewell::arg_int(rolling_window, "rolling_window", Side::Backtest);
    const bool ascend = truthy(ascending);
    const Costs costs = arg_costs(total_money, fee, rule_fee);
    tidewell::check_str(plot_filename, "plot_filename", false, Side::Backtest);
    tidewell::check_str(plot, "plot", false, Side::Backtest);

    if (is_empty_input(factor)) raise_with(py::handle(PyExc_ValueError), kEmptyFactor);
    // Inclusive bounds through Python comparisons: a group_num of 2 or 100 passes, while 1 or 101
    // raises.
    if (!(truthy(compare(py::int_(2), groups, Py_LE)) &&
          truthy(compare(groups, py::int_(100), Py_LE)))) {
        raise_with(py::handle(PyExc_ValueError), kGroupRange);
    }
    py::object factor_matrix = mod("clean_matrix")(factor);
    py::object bt_start = mod("normalize_yyyymmdd")(start_date);
    py::object bt_end = mod("normalize_yyyymmdd")(end_date);
    py::object loaded = data.attr("data");
    // _slice_data returns a new dict, so the universe filter below replaces close_price_valid only
    // in this copy. The loaded data stays unchanged for later backtests.
    py::object matrices = self.attr("_slice_data")(loaded, bt_start, bt_end);
    self.attr("_apply_universe_filter")(matrices, universe, bt_start, bt_end);
    py::object name = self.attr("_factor_name")(factor);
    // Built even when plot is None, unlike in backtest_strategy, so output_dir and plot_filename
    // still go through Path and +.
    py::object plot_save_path = chart_path(output_dir, plot_filename);

    py::object run = mod("core").attr("run_alpha_vwap_backtest_core");
    py::dict kw;
    // The factor is cut with the same bounds as the market tables, so its rows cover the same
    // window.
    kw["factor_matrix"] = rows_in_window(factor_matrix, bt_start, bt_end);
    // Read with get and a None default, whereas close_price_valid and the market tables are read
    // with item and raise KeyError when absent.
    kw["industry_matrix"] = get(matrices, "industry_matrix", py::none());
    kw["close_price_valid"] = item(matrices, "close_price_valid");
    put_market(kw, matrices);
    kw["forward_return_rank_cache"] = get(matrices, "forward_return_rank_cache", py::none());
    kw["open_price"] = get(matrices, "open_price", py::none());
    kw["benchmark_names"] = benchmark;
    kw["rolling_window"] = window;
    kw["ascending"] = py::bool_(ascend);
    kw["group_num"] = groups;
    put_costs(kw, costs);
    kw["plot_image_kind"] = plot;
    kw["plot_save_path"] = plot_save_path;
    kw["factor_name"] = name;
    kw["plot_title"] = plot_filename;
    RunInputs inputs =
        window_inputs(kw, loaded, start_date, end_date, bt_start, bt_end, benchmark, costs);
    inputs.what = "因子宽表";
    inputs.raw = factor;
    inputs.table = factor_matrix;
    inputs.window_table = kw["factor_matrix"];
    inputs.valid = kw["close_price_valid"];
    inputs.without_benchmark = kFactorWithoutBenchmark;
    // Cast to long long for the checks; the core receives groups as the Python int.
    inputs.group_num = groups.cast<long long>();
    // The input warnings run before the core; facts carries what they found on to
    // warn_about_result.
    const RunFacts facts = warn_about_inputs(inputs);
    py::object core_result = run(**kw);
    py::object result = self.attr("_to_public_result")(core_result, name);
    warn_about_result(inputs, facts, core_result, "group_daily_return");
    return result;
}

py::object backtest_strategy(py::object self, py::object strategy, py::object data,
                             py::object start_date, py::object end_date, py::object output_dir,
                             py::object plot_filename, py::object benchmark,
                             py::object rolling_window, py::object total_money, py::object fee,
                             py::object rule_fee, py::object plot) {
    py::int_ window = tidewell::arg_int(rolling_window, "rolling_window", Side::Backtest);
    const Costs costs = arg_costs(total_money, fee, rule_fee);
    tidewell::check_str(plot_filename, "plot_filename", false, Side::Backtest);
    // plot is checked with the flag set to true, unlike in backtest. A None plot skips the output
    // checks and the chart path below.
    tidewell::check_str(plot, "plot", true, Side::Backtest);

    // Loaded at the first strategy backtest, never when this module loads.
    py::object run = import_from("tidewell.backtest._portfolio", "run_strategy_backtest_core");

    if (is_empty_input(strategy)) raise_with(py::handle(PyExc_ValueError), kEmptyStrategy);
    py::object cleaned = mod("clean_matrix")(strategy);
    if (!plot.is_none()) {
        // The output arguments matter only when a chart is drawn: a falsy output_dir or an empty
        // plot_filename then raises ValueError.
        if (!truthy(output_dir)) raise_with(py::handle(PyExc_ValueError), kNeedOutputDir);
        if (length(plot_filename) == 0) raise_with(py::handle(PyExc_ValueError), kNeedPlotFilename);
    }
    py::object bt_start = mod("normalize_yyyymmdd")(start_date);
    py::object bt_end = mod("normalize_yyyymmdd")(end_date);
    py::object loaded = data.attr("data");
    // The strategy backtest applies no universe filter to the cut map.
    py::object matrices = self.attr("_slice_data")(loaded, bt_start, bt_end);
    py::object plot_save_path =
        plot.is_none() ? py::object(py::none()) : chart_path(output_dir, plot_filename);

    py::dict kw;
    kw["strategy_matrix"] = rows_in_window(cleaned, bt_start, bt_end);
    put_market(kw, matrices);
    kw["benchmark_names"] = benchmark;
    kw["rolling_window"] = window;
    put_costs(kw, costs);
    kw["plot_image_kind"] = plot;
    kw["plot_save_path"] = plot_save_path;
    // plot_filename serves as both the strategy's name and the chart title.
    kw["strategy_name"] = plot_filename;
    kw["plot_title"] = plot_filename;
    RunInputs inputs =
        window_inputs(kw, loaded, start_date, end_date, bt_start, bt_end, benchmark, costs);
    inputs.what = "策略权重矩阵";
    inputs.raw = strategy;
    inputs.table = cleaned;
    inputs.window_table = kw["strategy_matrix"];
    inputs.without_benchmark = kStrategyWithoutBenchmark;
    const RunFacts facts = warn_about_inputs(inputs);
    py::object core_result = call_strategy_core(run, kw, costs);

    // The core's fields are passed to the result unchanged, with no reshaping of best group or
    // plot paths as the factor-group result gets.
    py::object daily = core_result.attr("daily_return");
    py::object cumulative = core_result.attr("cumulative_return");
    py::object stats = core_result.attr("stats");
    py::object summary = core_result.attr("benchmark_summary");
    py::object paths = core_result.attr("plot_paths");
    py::object result = mod("StrategyBacktestResult")(
        py::arg("strategy_name") = plot_filename, py::arg("daily_return") = daily,
        py::arg("cumulative_return") = cumulative, py::arg("stats") = stats,
        py::arg("benchmark_summary") = summary, py::arg("plot_paths") = paths);
    warn_about_result(inputs, facts, core_result, "daily_return");
    return result;
}

// Builds a new dict in which benchmark_dict is rebuilt from each benchmark series cut to the
// window, every DataFrame is cut, and every other value is kept as the same object.
py::dict slice_data(py::object data, py::object start_date, py::object end_date) {
    tidewell::check_dict(data, "data", false, Side::Backtest);
    tidewell::check_str(start_date, "start_date", false, Side::Backtest);
    tidewell::check_str(end_date, "end_date", false, Side::Backtest);

    py::object frame_type = mod("pd").attr("DataFrame");
    py::str benchmark_key("benchmark_dict");
    py::dict sliced;
    for (auto entry : py::reinterpret_borrow<py::dict>(data)) {
        py::object key = py::reinterpret_borrow<py::object>(entry.first);
        py::object value = py::reinterpret_borrow<py::object>(entry.second);
        // Compared with ==, so any key equal to "benchmark_dict" matches, not only that exact str
        // object.
        if (truthy(compare(key, benchmark_key, Py_EQ))) {
            py::dict cut;
            for (py::handle pair : value.attr("items")()) {
                auto [code, series] = tidewell::unpack_pair(pair);
                cut[code] = rows_in_window(series, start_date, end_date);
            }
            sliced[key] = cut;
            continue;
        }
        // A value that is not a DataFrame, such as a Series outside benchmark_dict, is kept whole.
        int is_frame = PyObject_IsInstance(value.ptr(), frame_type.ptr());
        if (is_frame < 0) throw py::error_already_set();
        sliced[key] = is_frame ? rows_in_window(value, start_date, end_date) : value;
    }
    return sliced;
}

// Narrows close_price_valid in data to the stocks that are in any requested universe on each date.
// An empty code list returns before anything is read.
void apply_universe_filter(py::object self, py::object data, py::object universe,
                           py::object start_date, py::object end_date) {
    tidewell::check_dict(data, "data", false, Side::Backtest);
    tidewell::check_str(start_date, "start_date", false, Side::Backtest);
    tidewell::check_str(end_date, "end_date", false, Side::Backtest);

    py::object codes = self.attr("_parse_universe")(universe);
    if (!truthy(codes)) return;
    py::object close_price_valid = item(data, "close_price_valid");
    py::object index = close_price_valid.attr("index");
    py::object columns = close_price_valid.attr("columns");
    py::object table = mod("_UNIVERSE_TO_COMPONENT");
    py::object union_ = py::none();
    for (py::handle code : codes) {
        // Each code is mapped through _UNIVERSE_TO_COMPONENT; a code without an entry raises
        // ValueError naming it.
        py::object component_name = table.attr("get")(code);
        if (component_name.is_none()) {
            raise_value_error(concat(py::str("不支持的选股范围: "), code));
        }
        py::object key = mod("component_dataset_key")(component_name);
        py::object matrix = data.attr("get")(key);
        if (matrix.is_none() || length(matrix) == 0) {
            raise_value_error(concat(concat(py::str("选股范围 "), code),
                                     py::str(" 无成分股数据,请重新准备数据")));
        }
        // Reindexed to close_price_valid's dates and stocks so the matrices add cell by cell.
        // Cells a component matrix lacks become NaN.
        matrix = matrix.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
        union_ =
            union_.is_none() ? matrix : union_.attr("add")(matrix, py::arg("fill_value") = 0.0);
    }
    // 1.0 where the stock is in the universe on that date, missing elsewhere.
    py::object mask = union_.attr("where")(compare(union_, py::int_(0), Py_GT));
    // The where keeps positive sums and turns the rest to NaN; then multiplying by 0 and adding 1
    // makes each kept value 1 while NaN stays NaN. Example: 2 becomes 1, and 0 becomes NaN.
    mask = concat(steal_or_throw(PyNumber_Multiply(mask.ptr(), py::int_(0).ptr())), py::int_(1));
    // close_price_valid is kept where the mask is 1 and becomes NaN elsewhere.
    py::object filtered = steal_or_throw(PyNumber_Multiply(close_price_valid.ptr(), mask.ptr()));
    data["close_price_valid"] = filtered;
}

// None gives no codes, and a single str gives at most one. Any other iterable gives each entry as
// text, stripped, with blanks dropped: [" 000300 ", "", 905] gives ["000300", "905"].
py::list parse_universe(py::object universe) {
    py::list codes;
    if (universe.is_none()) return codes;
    if (PyUnicode_Check(universe.ptr())) {
        py::object code = universe.attr("strip")();
        if (length(code) > 0) codes.append(code);
        return codes;
    }
    for (py::handle entry : universe) {
        py::object text = PyUnicode_Check(entry.ptr()) ? py::reinterpret_borrow<py::object>(entry)
                                                       : py::object(py::str(entry));
        py::object code = text.attr("strip")();
        if (length(code) > 0) codes.append(code);
    }
    return codes;
}

py::object factor_name(py::object factor) {
    // Tries the columns' name first, then the object's own name. Any falsy name, such as "" or 0,
    // falls back to "factor".
    py::object name = py::getattr(factor.attr("columns"), "name", py::none());
    if (!truthy(name)) name = py::getattr(factor, "name", py::none());
    if (!truthy(name)) return py::str("factor");
    // An exact str is returned as is; anything else, str subclasses included, goes through str().
    if (PyUnicode_CheckExact(name.ptr())) return name;
    return py::str(name);
}

py::object to_public_result(py::object core_result, py::object factor_name) {
    tidewell::check_str(factor_name, "factor_name", false, Side::Backtest);

    // Each chart keeps only its "primary" path, or "" when there is none. A falsy plot_paths gives
    // an empty dict.
    py::dict plot_paths;
    py::object raw_paths = core_result.attr("plot_paths");
    if (truthy(raw_paths)) {
        for (py::handle pair : raw_paths.attr("items")()) {
            auto [chart, per_chart] = tidewell::unpack_pair(pair);
            plot_paths[chart] = per_chart.attr("get")("primary", "");
        }
    }
    py::object raw_best = core_result.attr("best_group");
    py::object best;
    // A missing best group becomes -1. An exact int is kept, and anything else, such as a numpy
    // integer or 2.0, goes through int().
    if (truthy(mod("pd").attr("isna")(raw_best))) {
        best = py::int_(-1);
    } else if (PyLong_CheckExact(raw_best.ptr())) {
        best = raw_best;
    } else {
        best = steal_or_throw(PyNumber_Long(raw_best.ptr()));
    }
    py::object daily = core_result.attr("group_daily_return");
    py::object cumulative = core_result.attr("group_cumulative_return");
    py::object rank_ic = core_result.attr("rank_ic");
    // Here benchmark_summary is called as a method, whereas backtest_strategy reads the field as a
    // value.
    py::object summary = core_result.attr("benchmark_summary")();
    return mod("BacktestResult")(
        py::arg("factor_name") = factor_name, py::arg("best_group") = best,
        py::arg("group_daily_return") = daily, py::arg("group_cumulative_return") = cumulative,
        py::arg("rank_ic") = rank_ic, py::arg("benchmark_summary") = summary,
        py::arg("plot_paths") = plot_paths);
}

}  // namespace tidewell::service
