// The strategy performance chart: metric cards, cumulative and excess returns,
// yearly returns, rolling excess stability, drawdowns, the summary table and
// the yearly metrics table, in a large (tall) or a compact (wide) layout.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <vector>

#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

using namespace pybind11::literals;

namespace {

// Quiet NaN is the starting value of nan_max_abs and the fill value for rolling windows that are
// not full.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equals Python's ":" slice, so spec(grid, row, all_cols()) spans every column of that row.
py::object all_cols() {
    return py::slice(py::none(), py::none(), py::none());
}
// A half-open column span, so cols(0, 2) covers columns 0 and 1.
py::object cols(long start, long stop) {
    return py::slice(start, stop, 1);
}

// Same as grid[row, col] in Python: the gridspec is indexed with a (row, col) tuple.
py::object spec(py::handle grid, long row, py::object col) {
    return grid[py::make_tuple(row, col)];
}
py::object spec(py::handle grid, long row, long col) {
    return grid[py::make_tuple(row, col)];
}

// The builtin float passed as a dtype makes to_numpy return float64, with missing entries as NaN.
py::object float_dtype() {
    return py::module_::import("builtins").attr("float");
}

py::object float_values(py::handle series) {
    return series.attr("to_numpy")("dtype"_a = float_dtype());
}

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// Everything that the panels draw from, prepared once per chart.
struct ChartData {
    // Frame indexed by datetime, as returned by the index helper.
    py::object plot_df;
    // Cumulative returns: net value minus 1 for the strategy and benchmark, and the excess column
    // as it stands.
    py::object strategy_cum, benchmark_cum, excess_cum;
    // Drawdown series: strategy and excess are read from columns, and the benchmark drawdown is
    // derived in prepare.
    py::object strategy_dd, benchmark_dd, excess_dd;
    // daily holds the three daily return columns, yearly holds their per-year sums, and
    // yearly_metrics is the per-year table.
    py::object daily, yearly, yearly_metrics;
};

// One subplot per panel, each created by make_axes for the chosen layout.
struct Axes {
    py::object cards, cum, excess, year, rolling, drawdown, table, yearly_table;
};

// Sizes that differ between the two layouts.
struct Sizes {
    double title_fs;       // panel titles
    double twin_label_fs;  // "Drawdown" label of a twin axis
    double cum_legend_fs;  // cumulative return legend
    double excess_legend_fs;
    double year_legend_fs;
    double rolling_legend_fs;
    double drawdown_legend_fs;
    double bar_label_fs;
};

const Sizes kLarge = {12.5, 10, 9.0, 9.0, 9.0, 9.0, 9.0, 8.2};
const Sizes kCompact = {11.5, 9, 8.2, 8.0, 8.0, 7.8, 8.0, 7.6};

// Legend of a panel and its twin axis together, drawn on the panel itself.
void joint_legend(py::handle ax, py::handle twin, const char* loc, double fontsize) {
    // Handles and labels of both axes are joined with Python list +, so the main axis entries come
    // first in the shared legend.
    py::tuple h1 = ax.attr("get_legend_handles_labels")();
    py::tuple h2 = twin.attr("get_legend_handles_labels")();
    py::object lines = py::object(h1[0]) + py::object(h2[0]);
    py::object labels = py::object(h1[1]) + py::object(h2[1]);
    ax.attr("legend")(lines, labels, "loc"_a = loc, "frameon"_a = true, "framealpha"_a = 0.92,
                      "fontsize"_a = fontsize);
}

// label is false only for the rolling panel, whose twin shows a win rate rather than a drawdown.
void twin_percent_axis(const Matplotlib& mpl, py::handle twin, const Sizes& sz, bool label) {
    if (label) twin.attr("set_ylabel")("Drawdown", "fontsize"_a = sz.twin_label_fs);
    percent_y_axis(mpl, twin);
    twin.attr("grid")(false);
    twin.attr("spines")[py::str("top")].attr("set_visible")(false);
}

void zero_line(py::handle ax) {
    ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
}

// Large uses a 7x2 grid with year and rolling sharing row 3 and every other panel spanning the
// full width. Compact uses a 4x3 grid with three panels in row 2.
Axes make_axes(py::handle fig, bool is_long) {
    Axes a;
    py::object add = fig.attr("add_subplot");
    if (is_long) {
        py::object grid = fig.attr("add_gridspec")(
            7, 2, "height_ratios"_a = float_list({0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0}),
            "hspace"_a = 0.42, "wspace"_a = 0.22);
        a.cards = add(spec(grid, 0, all_cols()));
        a.cum = add(spec(grid, 1, all_cols()));
        a.excess = add(spec(grid, 2, all_cols()));
        a.year = add(spec(grid, 3, 0));
        a.rolling = add(spec(grid, 3, 1));
        a.drawdown = add(spec(grid, 4, all_cols()));
        a.table = add(spec(grid, 5, all_cols()));
        a.yearly_table = add(spec(grid, 6, all_cols()));
    } else {
        py::object grid = fig.attr("add_gridspec")(
            4, 3, "height_ratios"_a = float_list({0.78, 2.75, 2.35, 1.95}),
            "width_ratios"_a = float_list({1.12, 1.12, 1.0}), "hspace"_a = 0.3, "wspace"_a = 0.24,
            "left"_a = 0.045, "right"_a = 0.955, "top"_a = 0.915, "bottom"_a = 0.045);
        a.cards = add(spec(grid, 0, all_cols()));
        // In the compact layout, cumulative takes the two wider columns and excess takes the
        // third.
        a.cum = add(spec(grid, 1, cols(0, 2)));
        a.excess = add(spec(grid, 1, 2));
        a.year = add(spec(grid, 2, 0));
        a.rolling = add(spec(grid, 2, 1));
        a.drawdown = add(spec(grid, 2, 2));
        a.table = add(spec(grid, 3, 0));
        // The yearly metrics table spans columns 1 and 2, beside the summary table.
        a.yearly_table = add(spec(grid, 3, cols(1, 3)));
    }
    return a;
}

// Nine cards are spread evenly across one row, each showing a formatted stats value over its
// label.
void draw_cards(const Axes& ax, py::handle stats, bool is_long) {
    struct Card {
        const char* label;
        const char* key;
        const char* formatter;
    };
    static const Card kCards[] = {
        {"Strategy Ann.", "annual_return", "_format_pct_points"},
        {"Strategy Sharpe", "long_sharp", "_format_num"},
        {"Strategy Max DD", "max_dd", "_format_pct"},
        {"Excess Ann.", "extra_annual_return", "_format_pct_points"},
        {"Excess Sharpe", "extra_sharp", "_format_num"},
        {"Excess Max DD", "extra_max_dd", "_format_pct"},
        {"Strategy Win", "win_rate", "_format_pct"},
        {"Excess Win", "excess_win_rate", "_format_pct"},
        {"Turnover", "turnover", "_format_pct"},
    };
    const size_t n = std::size(kCards);
    py::list cards;
    for (const Card& c : kCards) {
        // stats.get passes None for an absent key. Each formatter is called with its default
        // digits.
        py::object value = mod(c.formatter)(stats.attr("get")(c.key));
        cards.append(py::make_tuple(py::str(c.label), value));
    }
    ax.cards.attr("axis")("off");
    const double value_fs = is_long ? 13.0 : 12.2;
    const double label_fs = is_long ? 8.5 : 8.0;
    py::object transform = ax.cards.attr("transAxes");
    for (size_t i = 0; i < n; ++i) {
        py::tuple card = cards[i];
        // Card i is centred at (i + 0.5) / n in axis fractions. With n = 9, card 0 sits at about
        // 0.056 and card 8 at about 0.944.
        double x = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        py::dict box("boxstyle"_a = "round,pad=0.30", "facecolor"_a = "white",
                     "edgecolor"_a = "#d6dbe6", "linewidth"_a = 1.0);
        // The bold boxed value sits at 58% of the card height, and its label below at 16%.
        ax.cards.attr("text")(x, 0.58, card[1], "transform"_a = transform, "ha"_a = "center",
                              "va"_a = "center", "fontsize"_a = value_fs, "fontweight"_a = "bold",
                              "color"_a = "#0f172a", "bbox"_a = box);
        ax.cards.attr("text")(x, 0.16, card[0], "transform"_a = transform, "ha"_a = "center",
                              "va"_a = "center", "fontsize"_a = label_fs, "color"_a = "#64748b");
    }
}

void draw_cumulative(const Matplotlib& mpl, const Axes& ax, const ChartData& d, py::handle bm,
                     const Sizes& sz) {
    py::object a = ax.cum;
    a.attr("plot")(d.strategy_cum.attr("index"), d.strategy_cum, "color"_a = "#2563eb",
                   "linewidth"_a = 2.4, "label"_a = "Strategy");
    a.attr("plot")(d.benchmark_cum.attr("index"), d.benchmark_cum, "color"_a = "#111827",
                   "linewidth"_a = 1.7, "linestyle"_a = "--", "label"_a = bm);
    py::object twin = a.attr("twinx")();
    // Fills behind the curves, seen through the main axis' transparent background.
    twin.attr("set_zorder")(a.attr("get_zorder")() - py::int_(1));
    a.attr("patch").attr("set_visible")(false);
    // float_values gives fill_between a float array, so missing drawdown entries become NaN gaps.
    twin.attr("fill_between")(d.strategy_dd.attr("index"), float_values(d.strategy_dd), 0,
                              "color"_a = "#bfdbfe", "alpha"_a = 0.28, "zorder"_a = 0,
                              "label"_a = "Strategy Drawdown");
    twin.attr("fill_between")(d.benchmark_dd.attr("index"), float_values(d.benchmark_dd), 0,
                              "color"_a = "#d1d5db", "alpha"_a = 0.24, "zorder"_a = 0,
                              "label"_a = py::str(bm) + py::str(" Drawdown"));
    zero_line(a);
    a.attr("set_title")("Cumulative Return", "fontsize"_a = sz.title_fs);
    a.attr("set_ylabel")("Return");
    percent_y_axis(mpl, a);
    twin_percent_axis(mpl, twin, sz, true);
    joint_legend(a, twin, "upper left", sz.cum_legend_fs);
}

void draw_excess(const Matplotlib& mpl, const Axes& ax, const ChartData& d, const Sizes& sz) {
    py::object a = ax.excess;
    a.attr("plot")(d.excess_cum.attr("index"), d.excess_cum, "color"_a = "#ef4444",
                   "linewidth"_a = 2.2, "label"_a = "Excess Return");
    py::object twin = a.attr("twinx")();
    twin.attr("fill_between")(d.excess_dd.attr("index"), float_values(d.excess_dd), 0,
                              "color"_a = "#fecaca", "alpha"_a = 0.34,
                              "label"_a = "Excess Drawdown");
    zero_line(a);
    a.attr("set_title")("Excess Return & Drawdown", "fontsize"_a = sz.title_fs);
    a.attr("set_ylabel")("Excess Return");
    percent_y_axis(mpl, a);
    twin_percent_axis(mpl, twin, sz, true);
    joint_legend(a, twin, "upper left", sz.excess_legend_fs);
}

// Largest absolute value, NaN ignored; NaN when there is none.
double nan_max_abs(const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
    const double* p = a.data();
    const py::ssize_t n = a.size();
    double best = kNaN;
    for (py::ssize_t i = 0; i < n; ++i) {
        double v = std::fabs(p[i]);
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v > best) best = v;
    }
    return best;
}

// Three bars per year, each 0.26 wide: strategy at x - 0.26, benchmark at x and excess at x +
// 0.26. Only the excess bars get value labels.
void draw_yearly(const Matplotlib& mpl, const Axes& ax, const ChartData& d, py::handle bm,
                 bool is_long, const Sizes& sz) {
    py::object a = ax.year;
    const py::ssize_t n_years = static_cast<py::ssize_t>(py::len(d.yearly));
    if (n_years > 0) {
        py::object np = mod("np");
        py::object x = np.attr("arange")(n_years);
        const double width = 0.26;
        a.attr("bar")(x - py::float_(width), d.yearly[py::str("daily_return")], "width"_a = width,
                      "color"_a = "#2563eb", "alpha"_a = 0.86, "label"_a = "Strategy");
        a.attr("bar")(x, d.yearly[py::str("composite_return")], "width"_a = width,
                      "color"_a = "#111827", "alpha"_a = 0.72, "label"_a = bm);
        py::object excess_bars = a.attr("bar")(
            x + py::float_(width), d.yearly[py::str("extra_daily_return")], "width"_a = width,
            "color"_a = "#ef4444", "alpha"_a = 0.82, "label"_a = "Excess");
        // The excess column is read again as contiguous doubles so each excess bar can be paired
        // with its value.
        auto excess_values = py::array_t<double, py::array::c_style | py::array::forcecast>(
            float_values(d.yearly[py::str("extra_daily_return")]));
        auto all_values = py::array_t<double, py::array::c_style | py::array::forcecast>(
            d.yearly.attr("to_numpy")("dtype"_a = float_dtype()));
        // The label offset is 2.5% of the largest absolute yearly value, with a floor of 0.003. A
        // max of 0.4 gives 0.01, and a max of 0.05 gives 0.003. When every value is NaN, 0.003 is
        // used.
        const double max_abs = nan_max_abs(all_values);
        const double label_offset =
            std::isfinite(max_abs) ? std::max(max_abs * 0.025, 0.003) : 0.003;
        py::object fmt = mod("_format_pct");
        const double* ev = excess_values.data();
        py::ssize_t i = 0;
        for (py::handle bar : excess_bars) {
            // Guards against more bars than values. Both come from the same column, so their
            // counts match.
            if (i >= excess_values.size()) break;
            const double value = ev[i++];
            if (std::isnan(value)) continue;
            const bool up = value >= 0;
            // The label goes above a non-negative bar and below a negative one, with its text
            // anchored away from the bar.
            const double label_y = up ? value + label_offset : value - label_offset;
            const double bx = bar.attr("get_x")().cast<double>();
            const double bw = bar.attr("get_width")().cast<double>();
            a.attr("text")(bx + bw / 2, label_y, fmt(value), "ha"_a = "center",
                           "va"_a = up ? "bottom" : "top", "fontsize"_a = sz.bar_label_fs,
                           "color"_a = "#991b1b", "rotation"_a = 90);
        }
        // Extra vertical margin leaves room for the rotated labels beyond the bar ends.
        a.attr("margins")("y"_a = 0.22);
        a.attr("set_xticks")(x);
        // Year ticks are rotated 45 degrees only in the large layout, where the panel is narrower.
        a.attr("set_xticklabels")(d.yearly.attr("index").attr("astype")(py::str("str")),
                                  "rotation"_a = is_long ? 45 : 0,
                                  "ha"_a = is_long ? "right" : "center");
        a.attr("legend")("loc"_a = "best", "frameon"_a = true, "framealpha"_a = 0.92,
                         "fontsize"_a = sz.year_legend_fs);
    } else {
        a.attr("text")(0.5, 0.5, "No yearly data", "transform"_a = a.attr("transAxes"),
                       "ha"_a = "center", "va"_a = "center");
    }
    zero_line(a);
    a.attr("set_title")("Yearly Return", "fontsize"_a = sz.title_fs);
    percent_y_axis(mpl, a);
}

// Share of values above 0 in each full window of `window` rows; NaN before the
// first full window and for windows that hold a missing value.
std::vector<double> rolling_positive_share(const double* v, size_t n, size_t window) {
    std::vector<double> out(n, kNaN);
    size_t positives = 0, missing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i]))
            ++missing;
        else if (v[i] > 0)
            ++positives;
        // The value leaving the window is removed after the new one is added, so the counts cover
        // exactly the last window rows.
        if (i >= window) {
            const double old = v[i - window];
            if (std::isnan(old))
                --missing;
            else if (old > 0)
                --positives;
        }
        if (i + 1 >= window && missing == 0) {
            out[i] = static_cast<double>(positives) / static_cast<double>(window);
        }
    }
    return out;
}

void draw_rolling(const Matplotlib& mpl, const Axes& ax, const ChartData& d, const Sizes& sz) {
    py::object a = ax.rolling;
    const long long n = static_cast<long long>(py::len(d.daily));
    const long long full = mod("ROLLING_STABILITY_DAYS").cast<long long>();
    const long long min_days = mod("MIN_ROLLING_STABILITY_DAYS").cast<long long>();
    // The full window is used when there are enough rows. Otherwise a third of the rows is used,
    // but never fewer than min_days; 90 rows gives 30 unless min_days is larger.
    const long long rolling_days = n >= full ? full : std::max(n / 3, min_days);
    // If min_days exceeds the row count, or the window is 1 or less, the panel shows a text notice
    // instead.
    if (n >= rolling_days && rolling_days > 1) {
        py::object excess = d.daily[py::str("extra_daily_return")];
        py::object rolling_mean = excess.attr("rolling")(rolling_days).attr("mean")();
        py::object rolling_std = excess.attr("rolling")(rolling_days).attr("std")();
        // TRADING_DAYS_PER_YEAR ** 0.5 is computed through Python's power. The new reference is
        // stolen, and a NULL result raises the pending Python error.
        py::object root_year = py::reinterpret_steal<py::object>(
            PyNumber_Power(mod("TRADING_DAYS_PER_YEAR").ptr(), py::float_(0.5).ptr(), Py_None));
        if (!root_year) throw py::error_already_set();
        // Rolling mean over rolling std, annualized by the square root of trading days. It is NaN
        // until the first full window.
        py::object rolling_sharpe = rolling_mean / rolling_std * root_year;

        // Forcecast makes a contiguous double copy, and p below points into it for the rest of the
        // block.
        auto values =
            py::array_t<double, py::array::c_style | py::array::forcecast>(float_values(excess));
        std::vector<double> win;
        {
            const double* p = values.data();
            const size_t len = static_cast<size_t>(values.size());
            // The GIL is released only around the pure C++ loop, which reads the buffer and
            // touches no Python object.
            py::gil_scoped_release release;
            win = rolling_positive_share(p, len, static_cast<size_t>(rolling_days));
        }
        // Constructed without a base object, so the array copies the vector's values.
        py::array_t<double> win_arr(static_cast<py::ssize_t>(win.size()), win.data());
        // Given the excess column's index so the win rate lines up with the Sharpe line by date.
        py::object rolling_win =
            mod("pd").attr("Series")(win_arr, "index"_a = excess.attr("index"));

        py::str days = py::str(py::int_(rolling_days));
        a.attr("plot")(rolling_sharpe.attr("index"), rolling_sharpe, "color"_a = "#7c3aed",
                       "linewidth"_a = 2.0, "label"_a = days + py::str("D Excess Sharpe"));
        zero_line(a);
        py::object twin = a.attr("twinx")();
        twin.attr("plot")(rolling_win.attr("index"), rolling_win, "color"_a = "#16a34a",
                          "linewidth"_a = 1.6, "alpha"_a = 0.8,
                          "label"_a = days + py::str("D Win Rate"));
        twin_percent_axis(mpl, twin, sz, false);
        joint_legend(a, twin, "best", sz.rolling_legend_fs);
    } else {
        a.attr("text")(0.5, 0.5, "Not enough data", "transform"_a = a.attr("transAxes"),
                       "ha"_a = "center", "va"_a = "center");
    }
    a.attr("set_title")("Rolling Excess Stability", "fontsize"_a = sz.title_fs);
}

void draw_drawdown(const Matplotlib& mpl, const Axes& ax, const ChartData& d, const Sizes& sz) {
    py::object a = ax.drawdown;
    a.attr("fill_between")(d.strategy_dd.attr("index"), float_values(d.strategy_dd), 0,
                           "color"_a = "#bfdbfe", "alpha"_a = 0.62,
                           "label"_a = "Strategy Drawdown");
    a.attr("plot")(d.excess_dd.attr("index"), d.excess_dd, "color"_a = "#ef4444",
                   "linewidth"_a = 1.7, "label"_a = "Excess Drawdown");
    zero_line(a);
    a.attr("set_title")("Drawdown", "fontsize"_a = sz.title_fs);
    percent_y_axis(mpl, a);
    a.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92,
                     "fontsize"_a = sz.drawdown_legend_fs);
}

// Builds a Metric/Value table. It relies on plot_df being non-empty, since the date range uses the
// index min and max.
void draw_summary(const Axes& ax, const ChartData& d, py::handle stats, py::handle bm,
                  py::handle rolling_window, bool is_long) {
    py::object fmt_pct = mod("_format_pct");
    py::object fmt_pp = mod("_format_pct_points");
    py::object fmt_num = mod("_format_num");
    py::object index = d.plot_df.attr("index");
    py::object date_range = index.attr("min")().attr("strftime")("%Y-%m-%d") + py::str(" ~ ") +
                            index.attr("max")().attr("strftime")("%Y-%m-%d");
    // With no years an empty float Series is passed, which has length zero.
    py::object annual_excess =
        py::len(d.yearly) > 0 ? py::object(d.yearly[py::str("extra_daily_return")])
                              : mod("pd").attr("Series")(py::list(), "dtype"_a = float_dtype());
    auto get = [&](const char* key) { return stats.attr("get")(key); };
    py::list rows;
    auto row = [&](const char* label, py::object value) {
        py::list r;
        r.append(py::str(label));
        r.append(value);
        rows.append(r);
    };
    row("Date Range", date_range);
    row("Trading Days", py::str(py::int_(py::len(d.plot_df))));
    row("Rolling Window", py::str(rolling_window));
    row("Benchmark", py::reinterpret_borrow<py::object>(bm));
    row("Benchmark Ann.", fmt_pp(get("benchmark_annual_return")));
    row("Benchmark Sharpe", fmt_num(get("benchmark_sharp")));
    row("Return Corr.", fmt_num(get("return_corr")));
    // The average holding count is shown with 0 decimals.
    row("Avg Holding", fmt_num(get("holding_count"), "digits"_a = 0));
    row("Turnover", fmt_pct(get("turnover")));
    row("Excess Win Rate", fmt_pct(get("excess_win_rate")));
    row("Annual Excess", mod("_format_annual_excess")(annual_excess));

    py::object a = ax.table;
    a.attr("axis")("off");
    py::object table = a.attr("table")(
        "cellText"_a = rows, "colLabels"_a = names({"Metric", "Value"}), "loc"_a = "center",
        "cellLoc"_a = "left", "colLoc"_a = "left",
        "colWidths"_a = is_long ? float_list({0.26, 0.74}) : float_list({0.4, 0.6}));
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(is_long ? 9.4 : 8.6);
    table.attr("scale")(1.0, is_long ? 1.28 : 1.18);
    for (py::handle item : table.attr("get_celld")().attr("items")()) {
        py::tuple key_cell = py::reinterpret_borrow<py::tuple>(item);
        py::tuple key = key_cell[0];
        py::object cell = key_cell[1];
        // Row 0 holds the column labels and is styled as a header. Data rows alternate white on
        // odd rows and light gray on even rows.
        const long r = key[0].cast<long>();
        cell.attr("set_edgecolor")("#e2e8f0");
        if (r == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = "#0f172a");
            cell.attr("set_facecolor")("#eef2ff");
        } else {
            cell.attr("set_facecolor")(r % 2 == 1 ? "white" : "#f8fafc");
        }
    }
}

// strategy_cum is net value minus 1, so 1.25 becomes 0.25. benchmark_dd is the net value minus its
// running max, a difference rather than a ratio: 1.0, 1.2, 1.1 gives 0, 0, -0.1.
ChartData prepare(py::handle plot_df) {
    ChartData d;
    d.plot_df = py::reinterpret_borrow<py::object>(plot_df);
    py::object one = py::int_(1);
    d.strategy_cum = py::object(plot_df[py::str("long")]) - one;
    py::object close_nv = plot_df[py::str("close_net_value")];
    d.benchmark_cum = close_nv - one;
    d.excess_cum = plot_df[py::str("extra_return")];
    d.strategy_dd = plot_df[py::str("max_drowdown")];
    d.benchmark_dd = close_nv - close_nv.attr("expanding")().attr("max")();
    d.excess_dd = plot_df[py::str("extra_max_drowdown")];
    // copy detaches the three return columns from plot_df before they are grouped and reused.
    d.daily =
        plot_df[names({"daily_return", "composite_return", "extra_daily_return"})].attr("copy")();
    // Yearly returns are plain sums of daily returns, matching the additive period return used in
    // the metrics table.
    d.yearly = d.daily.attr("groupby")(d.daily.attr("index").attr("year")).attr("sum")();
    d.yearly_metrics = mod("_calc_yearly_performance_metrics")(d.daily);
    return d;
}

}  // namespace

// Returns without drawing when the frame is empty. On any error the figure is handed to
// close_after_failure and the error is rethrown; on success it is closed after saving.
void plot_strategy_performance_body(py::object total, py::object stats, py::object strategy_name,
                                    py::object plot_title, py::object save_path,
                                    py::object image_kind, py::object benchmark_name,
                                    py::object rolling_window) {
    Matplotlib mpl = load_matplotlib();
    mod("_configure_strategy_plot_style")(mpl.plt);

    py::object plot_df = mod("_with_datetime_index")(total);
    if (arg_bool(plot_df.attr("empty"))) return;
    ChartData d = prepare(plot_df);
    // Only "large" selects the tall layout; any other image_kind gets the compact one.
    const bool is_long = image_kind.equal(py::str("large"));
    const Sizes& sz = is_long ? kLarge : kCompact;

    py::object fig = mpl.plt.attr("figure")(
        "figsize"_a = is_long ? py::make_tuple(15.5, 34.0) : py::make_tuple(21.5, 12.6),
        "constrained_layout"_a = false);
    try {
        Axes ax = make_axes(fig, is_long);
        py::object title = py::str("{} | Benchmark {} | Strategy Performance")
                               .format(title_text(plot_title, strategy_name), benchmark_name);
        fig.attr("suptitle")(title, "fontsize"_a = is_long ? 17 : 15, "fontweight"_a = "bold",
                             "color"_a = "#111827", "y"_a = is_long ? 0.986 : 0.975);
        draw_cards(ax, stats, is_long);

        draw_cumulative(mpl, ax, d, benchmark_name, sz);
        draw_excess(mpl, ax, d, sz);
        draw_yearly(mpl, ax, d, benchmark_name, is_long, sz);
        draw_rolling(mpl, ax, d, sz);
        draw_drawdown(mpl, ax, d, sz);
        draw_summary(ax, d, stats, benchmark_name, rolling_window, is_long);
        mod("_draw_yearly_metrics_table")(ax.yearly_table, d.yearly_metrics,
                                          "compact"_a = !is_long);
        // Panel styling applies to the five plot panels only, not to the cards or tables.
        for (const py::object& panel : {ax.cum, ax.excess, ax.year, ax.rolling, ax.drawdown}) {
            style_panel(panel);
        }
        // Only the large layout sets figure margins here, since the compact gridspec already set
        // its own.
        if (is_long) {
            fig.attr("subplots_adjust")("left"_a = 0.06, "right"_a = 0.94, "top"_a = 0.965,
                                        "bottom"_a = 0.035);
        }
        save_figure(mpl, fig, save_path, is_long ? 145 : 165);
    } catch (...) {
        close_after_failure(mpl, fig);
        throw;
    }
    mpl.plt.attr("close")(fig);
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
