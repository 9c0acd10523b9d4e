// The weekly net-value chart: weekly net values of strategy, benchmark and
// excess, their weekly drawdowns and the yearly metrics table.
#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

using namespace pybind11::literals;

namespace {

// The Python slice `:`, so grid[0, :] spans every column of the grid.
py::object full_span() {
    return py::slice(py::none(), py::none(), py::none());
}

py::object cell(py::handle grid, py::object row, py::object col) {
    return grid[py::make_tuple(row, col)];
}

// A weekly series minus its running maximum: 0 at a new high, negative below.
py::object weekly_drawdown(py::handle series) {
    return series - series.attr("expanding")().attr("max")();
}

// The series as a float numpy array, the form passed to fill_between for the strategy drawdown
// area.
py::object float_values(py::handle series) {
    return series.attr("to_numpy")("dtype"_a = py::module_::import("builtins").attr("float"));
}

// The grid must match the layout: a 3x1 grid when is_long, stacking net value, drawdown and table
// in column 0; otherwise a 2x2 grid, with net value across the top row and drawdown and table
// sharing the bottom row.
void draw_weekly(const Matplotlib& mpl, py::handle fig, py::handle grid, bool is_long,
                 py::handle weekly, py::handle yearly_metrics, py::handle title,
                 py::handle save_path, py::handle benchmark_name) {
    py::object ax_nav, ax_dd, ax_yearly_table;
    if (is_long) {
        ax_nav = fig.attr("add_subplot")(cell(grid, py::int_(0), py::int_(0)));
        // The drawdown panel shares the net-value panel's x axis, so both show the same date
        // range.
        ax_dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax_nav);
        ax_yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(2), py::int_(0)));
    } else {
        ax_nav = fig.attr("add_subplot")(cell(grid, py::int_(0), full_span()));
        ax_dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax_nav);
        ax_yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(1)));
    }

    py::object suptitle =
        py::str("{} | Benchmark {} | Weekly Net Value").format(title, benchmark_name);
    fig.attr("suptitle")(suptitle, "fontsize"_a = is_long ? 16 : 15,
                         "y"_a = is_long ? 0.975 : 0.965, "fontweight"_a = "bold",
                         "color"_a = "#111827");

    // These three columns must exist in the frame returned by _build_weekly_net_value_frame.
    // "long" is plotted as the strategy, "close_net_value" as the benchmark and "extra_net_value"
    // as the excess.
    py::object strategy_nav = weekly[py::str("long")];
    py::object benchmark_nav = weekly[py::str("close_net_value")];
    py::object excess_nav = weekly[py::str("extra_net_value")];
    py::object strategy_dd = weekly_drawdown(strategy_nav);
    py::object benchmark_dd = weekly_drawdown(benchmark_nav);
    py::object excess_dd = weekly_drawdown(excess_nav);

    ax_nav.attr("plot")(strategy_nav.attr("index"), strategy_nav, "color"_a = "#2563eb",
                        "linewidth"_a = 2.4, "label"_a = "Strategy");
    ax_nav.attr("plot")(benchmark_nav.attr("index"), benchmark_nav, "color"_a = "#111827",
                        "linewidth"_a = 1.8, "linestyle"_a = "--",
                        "label"_a = py::str(benchmark_name));
    ax_nav.attr("plot")(excess_nav.attr("index"), excess_nav, "color"_a = "#ef4444",
                        "linewidth"_a = 2.0, "alpha"_a = 0.92, "label"_a = "Excess");
    ax_nav.attr("axhline")(1.0, "color"_a = "#94a3b8", "linewidth"_a = 0.9);
    ax_nav.attr("set_ylabel")("Net Value");
    if (is_long) ax_nav.attr("set_title")("Weekly Net Value");
    ax_nav.attr("legend")("loc"_a = "best", "frameon"_a = true, "framealpha"_a = 0.92);

    ax_dd.attr("fill_between")(strategy_dd.attr("index"), float_values(strategy_dd), 0,
                               "color"_a = "#bfdbfe", "alpha"_a = 0.58,
                               "label"_a = "Strategy Drawdown");
    ax_dd.attr("plot")(benchmark_dd.attr("index"), benchmark_dd, "color"_a = "#111827",
                       "linewidth"_a = 1.25, "alpha"_a = 0.76,
                       "label"_a = py::str(benchmark_name) + py::str(" Drawdown"));
    ax_dd.attr("plot")(excess_dd.attr("index"), excess_dd, "color"_a = "#ef4444",
                       "linewidth"_a = 1.45, "alpha"_a = 0.86, "label"_a = "Excess Drawdown");
    ax_dd.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax_dd.attr("set_title")("Weekly Drawdown", "fontsize"_a = is_long ? 12 : 11);
    ax_dd.attr("set_ylabel")("Drawdown");
    percent_y_axis(mpl, ax_dd);
    ax_dd.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92,
                         "ncol"_a = is_long ? 3 : 1);

    // Called through the module attribute, so whatever is bound there is used. The wide layout
    // gets the compact table.
    mod("_draw_yearly_metrics_table")(ax_yearly_table, yearly_metrics, "compact"_a = !is_long);

    style_panel(ax_nav);
    style_panel(ax_dd);

    // Only the tall layout sets margins here; the wide layout set its margins in add_gridspec.
    if (is_long) {
        fig.attr("subplots_adjust")("left"_a = 0.065, "right"_a = 0.965, "top"_a = 0.94,
                                    "bottom"_a = 0.055);
    }
    // The dpi is 145 for the tall layout and 170 for the wide one.
    save_figure(mpl, fig, save_path, is_long ? 145 : 170);
}

}  // namespace

void plot_weekly_net_value_body(py::object total, py::object strategy_name, py::object plot_title,
                                py::object save_path, py::object image_kind,
                                py::object benchmark_name) {
    Matplotlib mpl = load_matplotlib();
    mod("_configure_strategy_plot_style")(mpl.plt);

    py::object weekly = mod("_build_weekly_net_value_frame")(total);
    // An empty weekly frame returns before any figure exists, so no file is written and nothing
    // needs closing.
    if (arg_bool(weekly.attr("empty"))) return;

    py::list daily_cols;
    daily_cols.append("daily_return");
    daily_cols.append("composite_return");
    daily_cols.append("extra_daily_return");
    // Only the three daily return columns, on a datetime index, are passed on. The copy gives the
    // yearly metrics their own frame rather than a slice of total.
    py::object daily = mod("_with_datetime_index")(total)[daily_cols].attr("copy")();
    py::object yearly_metrics = mod("_calc_yearly_performance_metrics")(daily);

    // Exactly "large" selects the tall 3x1 layout; any other image_kind selects the wide 2x2 one.
    const bool is_long = py::str(image_kind).equal(py::str("large"));
    py::object fig, grid;
    if (is_long) {
        fig = mpl.plt.attr("figure")("figsize"_a = py::make_tuple(15.5, 12.4),
                                     "constrained_layout"_a = false);
    } else {
        fig = mpl.plt.attr("figure")("figsize"_a = py::make_tuple(18.8, 8.6),
                                     "constrained_layout"_a = false);
    }
    // Everything after the figure is created runs under this guard, so a failure closes the figure
    // before the error is rethrown. Otherwise pyplot would keep it open.
    try {
        if (is_long) {
            grid = fig.attr("add_gridspec")(3, 1, "height_ratios"_a = float_list({3.1, 1.45, 1.9}),
                                            "hspace"_a = 0.34);
        } else {
            grid = fig.attr("add_gridspec")(2, 2, "width_ratios"_a = float_list({2.55, 1.2}),
                                            "height_ratios"_a = float_list({2.35, 1.55}),
                                            "hspace"_a = 0.26, "wspace"_a = 0.16, "left"_a = 0.055,
                                            "right"_a = 0.985, "top"_a = 0.9, "bottom"_a = 0.08);
        }
        draw_weekly(mpl, fig, grid, is_long, weekly, yearly_metrics,
                    title_text(plot_title, strategy_name), save_path, benchmark_name);
    } catch (...) {
        close_after_failure(mpl, fig);
        throw;
    }
    // Closed on success too, so repeated calls do not accumulate open figures.
    mpl.plt.attr("close")(fig);
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
