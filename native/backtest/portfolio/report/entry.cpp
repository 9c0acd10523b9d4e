// Chart entry points: argument checks, the process-wide plot lock around the
// drawing and saving of one chart, and the binding of every report function.
#include "backtest/portfolio/report/fonts.hpp"
#include "backtest/portfolio/report/report.hpp"
#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"
#include "common/doc.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

using namespace pybind11::literals;

namespace {

// Passed to every argument check below, so all their error messages describe the backtest side.
const Side kSide = Side::Backtest;

// Checks shared by the strategy chart and its lock-free counterpart; returns
// the converted rolling window.
py::int_ check_performance_args(py::handle stats, py::handle strategy_name, py::handle plot_title,
                                py::handle image_kind, py::handle benchmark_name,
                                py::handle rolling_window) {
    // Converted first, so a rolling_window that is not an int is reported before any other bad
    // argument. The converted value, not the raw object, goes on to the drawing.
    py::int_ window = arg_int(rolling_window, "rolling_window", kSide);
    check_dict(stats, "stats", false, kSide);
    check_str(strategy_name, "strategy_name", false, kSide);
    // The boolean is true only for plot_title, the one checked argument whose public default is
    // None.
    check_str(plot_title, "plot_title", true, kSide);
    check_str(image_kind, "image_kind", false, kSide);
    check_str(benchmark_name, "benchmark_name", false, kSide);
    return window;
}

// The weekly chart takes neither stats nor a rolling window, so only the four string arguments are
// checked, in the same order and with the same flags as above.
void check_weekly_args(py::handle strategy_name, py::handle plot_title, py::handle image_kind,
                       py::handle benchmark_name) {
    check_str(strategy_name, "strategy_name", false, kSide);
    check_str(plot_title, "plot_title", true, kSide);
    check_str(image_kind, "image_kind", false, kSide);
    check_str(benchmark_name, "benchmark_name", false, kSide);
}

// Runs `body` inside `with _MATPLOTLIB_PLOT_LOCK:`, the lock looked up now.
template <typename F>
void with_plot_lock(F&& body) {
    // Looked up on every call, so a lock rebound from Python is the one used.
    py::object lock = mod("_MATPLOTLIB_PLOT_LOCK");
    // __enter__ and __exit__ are taken from the type and called with the lock, as a with statement
    // does.
    py::object type = py::type::of(lock);
    py::object exit = type.attr("__exit__");
    // Entered outside the try, so if entering raises, __exit__ is never called for a lock that was
    // not taken.
    type.attr("__enter__")(lock);
    try {
        with_glyph_check(body);
    } catch (py::error_already_set& e) {
        // A Python error is handed to __exit__ with its type, value and traceback. A true result
        // swallows it as a with statement would; otherwise it is rethrown after the lock is
        // released.
        if (arg_bool(exit(lock, e.type(), e.value(), e.trace()))) return;
        throw;
    } catch (...) {
        // Any other C++ exception still releases the lock, with the no-error arguments, before
        // propagating.
        exit(lock, py::none(), py::none(), py::none());
        throw;
    }
    exit(lock, py::none(), py::none(), py::none());
}

// A str save path is returned as given. Any other object, such as a Path, is turned into text with
// str(). The map is built whether or not anything was drawn.
py::dict path_map(const char* key, py::handle save_path) {
    py::dict out;
    if (PyUnicode_Check(save_path.ptr())) {
        out[key] = save_path;
    } else {
        out[key] = py::str(save_path);
    }
    return out;
}

// Arguments are validated before the lock is taken, so a bad argument never waits on another
// thread's drawing.
py::dict plot_strategy_performance(py::object total, py::object stats, py::object strategy_name,
                                   py::object plot_title, py::object save_path,
                                   py::object image_kind, py::object benchmark_name,
                                   py::object rolling_window) {
    py::int_ window = check_performance_args(stats, strategy_name, plot_title, image_kind,
                                             benchmark_name, rolling_window);
    with_plot_lock([&] {
        // The unlocked drawer is called through the module attribute rather than directly, so
        // replacing _plot_strategy_performance_unlocked from Python changes what runs under the
        // lock.
        mod("_plot_strategy_performance_unlocked")(
            "total"_a = total, "stats"_a = stats, "strategy_name"_a = strategy_name,
            "plot_title"_a = plot_title, "save_path"_a = save_path, "image_kind"_a = image_kind,
            "benchmark_name"_a = benchmark_name, "rolling_window"_a = window);
    });
    return path_map("main", save_path);
}

// Repeats the checks because Python can call this directly. When reached through
// plot_strategy_performance, the window is checked twice, and converting the already converted int
// leaves it unchanged.
void plot_strategy_performance_unlocked(py::object total, py::object stats,
                                        py::object strategy_name, py::object plot_title,
                                        py::object save_path, py::object image_kind,
                                        py::object benchmark_name, py::object rolling_window) {
    py::int_ window = check_performance_args(stats, strategy_name, plot_title, image_kind,
                                             benchmark_name, rolling_window);
    plot_strategy_performance_body(total, stats, strategy_name, plot_title, save_path, image_kind,
                                   benchmark_name, window);
}

// Same shape as plot_strategy_performance: check, draw through the module's unlocked function
// under the lock, then return the path under its own key.
py::dict plot_weekly_net_value(py::object total, py::object strategy_name, py::object plot_title,
                               py::object save_path, py::object image_kind,
                               py::object benchmark_name) {
    check_weekly_args(strategy_name, plot_title, image_kind, benchmark_name);
    with_plot_lock([&] {
        mod("_plot_weekly_net_value_unlocked")(
            "total"_a = total, "strategy_name"_a = strategy_name, "plot_title"_a = plot_title,
            "save_path"_a = save_path, "image_kind"_a = image_kind,
            "benchmark_name"_a = benchmark_name);
    });
    return path_map("weekly_net_value", save_path);
}

void plot_weekly_net_value_unlocked(py::object total, py::object strategy_name,
                                    py::object plot_title, py::object save_path,
                                    py::object image_kind, py::object benchmark_name) {
    check_weekly_args(strategy_name, plot_title, image_kind, benchmark_name);
    plot_weekly_net_value_body(total, strategy_name, plot_title, save_path, image_kind,
                               benchmark_name);
}

// Another chart (the factor-group chart of _core) drawn with the strategy
// charts' lock and glyph check.
void draw_with_plot_lock(py::object draw) {
    // Any zero-argument callable runs under the same lock and glyph check as the strategy charts.
    // Its return value is dropped.
    with_plot_lock([&] { draw(); });
}

}  // namespace
}  // namespace report

void bind_report(py::module_& m) {
    using namespace report;
    // One None object serves as the default for both plot_title arguments.
    const py::object none = py::none();
    m.def("_format_pct", &format_pct, py::arg("value"), py::arg("digits") = 2,
          tidewell::doc("A fraction as percent text with `digits` decimals; '--' when missing."));
    m.def("_format_pct_points", &format_pct_points, py::arg("value"), py::arg("digits") = 2,
          tidewell::doc("A value in percent points as percent text with `digits` decimals; '--' "
                        "when missing."));
    m.def("_format_num", &format_num, py::arg("value"), py::arg("digits") = 2,
          tidewell::doc("A number in fixed point with `digits` decimals; '--' when missing."));
    m.def("_format_annual_excess", &format_annual_excess, py::arg("annual_excess"),
          tidewell::doc(
              "Yearly excess returns on one line: 'year: pct | year: pct'; '--' when none."));
    m.def("_period_return_drawdown_calmar", &period_return_drawdown_calmar, py::arg("daily_return"),
          tidewell::doc("Summed return, largest drawdown (peak floored at 0) and Calmar ratio of "
                        "daily returns."));
    m.def(
        "_calc_yearly_performance_metrics", &calc_yearly_performance_metrics, py::arg("daily"),
        tidewell::doc(
            "Per calendar year: return, Sharpe, max drawdown and Calmar of strategy and excess."));
    m.def("_configure_strategy_plot_style", &configure_strategy_plot_style, py::arg("plt"),
          tidewell::doc("Apply the process-wide style of the strategy charts."));
    m.def("_style_panel", &style_panel, py::arg("ax"),
          tidewell::doc(
              "Grid colour and spines of a chart panel, as the strategy charts have them."));
    m.def("_draw_with_plot_lock", &draw_with_plot_lock, py::arg("draw"),
          tidewell::doc(
              "Call draw() (drawing and saving one chart) under _MATPLOTLIB_PLOT_LOCK. Characters "
              "that no installed font can show give one UserWarning naming them and the font to "
              "install, in place of the plotting library's warning per glyph; it points at the "
              "first line outside the tidewell package."));
    // compact is keyword-only, so a third positional argument is rejected.
    m.def("_draw_yearly_metrics_table", &draw_yearly_metrics_table, py::arg("ax"),
          py::arg("yearly_metrics"), py::kw_only(), py::arg("compact") = false,
          tidewell::doc("Draw the yearly metrics table into `ax` (short labels when `compact`)."));
    m.def("_build_weekly_net_value_frame", &build_weekly_net_value_frame, py::arg("total"),
          tidewell::doc("Weekly (W-FRI) last net values of strategy, benchmark and excess."));
    // The public defaults live here: the save path, the large layout and the benchmark code shown
    // in the chart.
    m.def("plot_strategy_performance", &plot_strategy_performance, py::arg("total"),
          py::arg("stats"), py::arg("strategy_name") = "strategy", py::arg("plot_title") = none,
          py::arg("save_path") = "./strategy_backtest.png", py::arg("image_kind") = "large",
          py::arg("benchmark_name") = "000852", py::arg("rolling_window") = 0,
          tidewell::doc(
              "Draw and save the strategy performance chart under the plot lock; returns "
              "{'main': path}.\n\n"
              "total: the performance frame (run_strategy_backtest_core builds it); stats: exactly "
              "the dict of calc_strategy_stats. image_kind: only \"large\" selects the large "
              "layout; any other text gives the compact one. save_path: str or Path whose folder "
              "exists; the suffix picks the image format. rolling_window is shown in the summary. "
              "An empty frame draws nothing and still returns the path. Chart texts are English; "
              "a Chinese strategy_name needs a CJK font (see docs/backtests.md)."));
    // No defaults here, so a caller that holds the lock must pass every argument. The locked entry
    // point always passes them by keyword.
    m.def("_plot_strategy_performance_unlocked", &plot_strategy_performance_unlocked,
          py::arg("total"), py::arg("stats"), py::arg("strategy_name"), py::arg("plot_title"),
          py::arg("save_path"), py::arg("image_kind"), py::arg("benchmark_name"),
          py::arg("rolling_window"),
          tidewell::doc(
              "Draw and save the strategy performance chart; the caller holds the plot lock."));
    m.def("plot_weekly_net_value", &plot_weekly_net_value, py::arg("total"),
          py::arg("strategy_name") = "strategy", py::arg("plot_title") = none,
          py::arg("save_path") = "./strategy_weekly_net_value.png", py::arg("image_kind") = "large",
          py::arg("benchmark_name") = "000852",
          tidewell::doc(
              "Draw and save the weekly net-value chart under the plot lock; returns "
              "{'weekly_net_value': path}.\n\n"
              "total: the performance frame; weekly (Friday) last net values of strategy, "
              "benchmark and excess are drawn. image_kind: only \"large\" selects the large "
              "layout. save_path: str or Path whose folder exists. An empty frame draws nothing "
              "and still returns the path."));
    // Like the strategy chart's unlocked binding, every argument is required and the caller must
    // already hold the plot lock.
    m.def(
        "_plot_weekly_net_value_unlocked", &plot_weekly_net_value_unlocked, py::arg("total"),
        py::arg("strategy_name"), py::arg("plot_title"), py::arg("save_path"),
        py::arg("image_kind"), py::arg("benchmark_name"),
        tidewell::doc("Draw and save the weekly net-value chart; the caller holds the plot lock."));
}

}  // namespace portfolio
}  // namespace tidewell
