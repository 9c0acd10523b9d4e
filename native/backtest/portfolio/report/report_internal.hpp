// Shared pieces of the report sources. Not part of the module's interface.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "backtest/portfolio/portfolio.hpp"

namespace tidewell {
namespace portfolio {
namespace report {
namespace py = pybind11;

// A module attribute read at call time (constants, the lock, sibling functions).
inline py::object mod(const char* name) {
    return portfolio_module().attr(name);
}

// --- formatters (format.cpp) ---
py::str format_pct(py::object value, py::object digits);
py::str format_pct_points(py::object value, py::object digits);
py::str format_num(py::object value, py::object digits);
py::str format_annual_excess(py::object annual_excess);

// --- figures (metrics.cpp) ---
py::tuple period_return_drawdown_calmar(py::object daily_return);
py::object calc_yearly_performance_metrics(py::object daily);
py::object build_weekly_net_value_frame(py::object total);

// --- style and shared drawing (style.cpp) ---
void configure_strategy_plot_style(py::object plt);
void draw_yearly_metrics_table(py::object ax, py::object yearly_metrics, py::object compact);

// The plotting library as a chart needs it, loaded on each call with the
// raster backend selected before pyplot is imported.
struct Matplotlib {
    py::object plt;
    py::object percent_formatter;
};
Matplotlib load_matplotlib();

// A new PercentFormatter(1.0) on the y axis of `ax`.
void percent_y_axis(const Matplotlib& mpl, py::handle ax);

// Writes `fig` to `save_path` at `dpi` on its own face colour, in the format of
// the file name's suffix. A name without one is written as it is named, in the
// library's default format (left alone, the library would add ".png" to the
// name and the file would not be where the caller was told it is).
void save_figure(const Matplotlib& mpl, py::handle fig, py::handle save_path, int dpi);

// Closes `fig` after a failure, leaving the original error to propagate.
void close_after_failure(const Matplotlib& mpl, py::handle fig);

// Grid colour and spines shared by every chart panel.
void style_panel(py::handle ax);

// A new list of Python floats.
py::list float_list(std::initializer_list<double> values);

// --- charts (weekly_chart.cpp, performance_chart.cpp) ---
void plot_weekly_net_value_body(py::object total, py::object strategy_name, py::object plot_title,
                                py::object save_path, py::object image_kind,
                                py::object benchmark_name);
void plot_strategy_performance_body(py::object total, py::object stats, py::object strategy_name,
                                    py::object plot_title, py::object save_path,
                                    py::object image_kind, py::object benchmark_name,
                                    py::object rolling_window);

// Figure title text: the plot title when it is a non-empty text, else the name.
py::object title_text(py::handle plot_title, py::handle strategy_name);

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
