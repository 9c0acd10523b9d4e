// Chart style, the yearly metrics table and the small drawing helpers that
// both strategy charts share.
#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

using namespace pybind11::literals;

namespace {

// Sans-serif families in the order the library tries them for text; the first one installed is
// used, so a missing font falls through to the next.
const char* const kFontFallback[] = {
    "Helvetica Neue",      "Arial",  "PingFang SC",      "Noto Sans CJK SC", "Source Han Sans SC",
    "WenQuanYi Micro Hei", "SimHei", "Arial Unicode MS", "DejaVu Sans",
};

// Compact-table headers. Both label lists and both width lists in draw_yearly_metrics_table hold
// nine entries: column 0 is the year and columns 1..8 follow kMetricColumns.
const char* const kShortLabels[] = {"Year",  "Ret",  "Sharpe", "MaxDD", "Calmar",
                                    "ExRet", "ExSh", "ExDD",   "ExCal"};
const char* const kFullLabels[] = {
    "Year",          "Strategy Return", "Strategy Sharpe", "Strategy Max DD", "Strategy Calmar",
    "Excess Return", "Excess Sharpe",   "Excess Max DD",   "Excess Calmar"};

// Metric columns of the yearly table, in column order 1..8: the name in
// yearly_metrics and whether it is a fraction (percent text) or a ratio.
struct MetricColumn {
    const char* name;
    bool percent;
};
// The order sets the header each value sits under and its colour: columns 1..4 (strategy) are
// drawn blue and 5..8 (excess) red. Reordering entries here without the labels would mislabel the
// cells.
const MetricColumn kMetricColumns[] = {
    {"strategy_return", true},  {"strategy_sharpe", false}, {"strategy_max_dd", true},
    {"strategy_calmar", false}, {"excess_return", true},    {"excess_sharpe", false},
    {"excess_max_dd", true},    {"excess_calmar", false},
};

py::list str_list(const char* const* items, size_t n) {
    py::list out;
    for (size_t i = 0; i < n; ++i) out.append(py::str(items[i]));
    return out;
}

}  // namespace

py::list float_list(std::initializer_list<double> values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return out;
}

// Applies the style sheet first and then overrides rcParams, because the sheet writes rcParams
// too; set the other way round, the sheet would replace these values.
void configure_strategy_plot_style(py::object plt) {
    try {
        plt.attr("style").attr("use")("seaborn-v0_8-whitegrid");
    } catch (py::error_already_set& e) {
        // A missing or unusable sheet is skipped; the settings below still apply.
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object rc = plt.attr("rcParams");
    rc[py::str("font.sans-serif")] = str_list(kFontFallback, std::size(kFontFallback));
    // Minus signs are drawn as an ASCII hyphen, so fonts without the Unicode minus glyph still
    // show negative tick labels.
    rc[py::str("axes.unicode_minus")] = py::bool_(false);
    rc[py::str("axes.titleweight")] = py::str("bold");
    rc[py::str("figure.facecolor")] = py::str("white");
    rc[py::str("axes.facecolor")] = py::str("#fbfbfd");
}

// Draws one table row per row of yearly_metrics. The formatters are looked up on the module at
// call time, so each cell gets whatever _format_pct and _format_num are bound there.
void draw_yearly_metrics_table(py::object ax, py::object yearly_metrics, py::object compact) {
    const bool is_compact = arg_bool(compact);
    ax.attr("axis")("off");
    // An empty frame gets a centred note in axes coordinates instead of a table with no data rows.
    if (py::len(yearly_metrics) == 0) {
        ax.attr("text")(0.5, 0.5, "No yearly metric data", "transform"_a = ax.attr("transAxes"),
                        "ha"_a = "center", "va"_a = "center");
        return;
    }
    py::object fmt_pct = mod("_format_pct");
    py::object fmt_num = mod("_format_num");
    py::list yearly_rows;
    for (py::handle item : yearly_metrics.attr("iterrows")()) {
        py::tuple year_row = py::reinterpret_borrow<py::tuple>(item);
        py::object row = year_row[1];
        py::list cells;
        // iterrows yields (index, row) pairs. The index must convert to int, so a year index of
        // 2021 prints as "2021".
        cells.append(py::str(py::int_(year_row[0])));
        for (const MetricColumn& c : kMetricColumns) {
            py::object value = row[py::str(c.name)];
            cells.append(c.percent ? fmt_pct(value) : fmt_num(value));
        }
        yearly_rows.append(cells);
    }
    py::list col_labels = is_compact ? str_list(kShortLabels, std::size(kShortLabels))
                                     : str_list(kFullLabels, std::size(kFullLabels));
    // Each width list sums to 1.00 of the axes width: compact is 0.09 + 0.11 + 0.11 + 0.12 + 0.11
    // + 0.12 + 0.11 + 0.11 + 0.12, and full is 0.08 + 8 × 0.115.
    py::list col_widths =
        is_compact ? float_list({0.09, 0.11, 0.11, 0.12, 0.11, 0.12, 0.11, 0.11, 0.12})
                   : float_list({0.08, 0.115, 0.115, 0.115, 0.115, 0.115, 0.115, 0.115, 0.115});
    py::object table =
        ax.attr("table")("cellText"_a = yearly_rows, "colLabels"_a = col_labels, "loc"_a = "center",
                         "cellLoc"_a = "center", "colLoc"_a = "center", "colWidths"_a = col_widths);
    // Without this the library would shrink the text to fit, and the set_fontsize below would not
    // hold.
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(is_compact ? 7.8 : 8.4);
    table.attr("scale")(1.0, is_compact ? 1.22 : 1.24);
    // Cells are keyed (row, col). Because colLabels were given, row 0 is the header and data rows
    // start at 1.
    for (py::handle item : table.attr("get_celld")().attr("items")()) {
        py::tuple key_cell = py::reinterpret_borrow<py::tuple>(item);
        py::tuple key = key_cell[0];
        py::object cell = key_cell[1];
        long row = key[0].cast<long>();
        long col = key[1].cast<long>();
        cell.attr("set_edgecolor")("#e2e8f0");
        if (row == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = "#0f172a");
            cell.attr("set_facecolor")("#eef2ff");
            continue;
        }
        // Banding: odd data rows are white and even data rows light grey.
        cell.attr("set_facecolor")(row % 2 == 1 ? "white" : "#f8fafc");
        if (col >= 1 && col <= 4) {
            cell.attr("set_text_props")("color"_a = "#1d4ed8");
        } else if (col >= 5 && col <= 8) {
            cell.attr("set_text_props")("color"_a = "#b91c1c");
        }
    }
    ax.attr("set_title")("Yearly Strategy & Excess Metrics",
                         "fontsize"_a = is_compact ? 10.2 : 11.5, "color"_a = "#0f172a",
                         "pad"_a = is_compact ? 4 : 8);
}

// Selects the raster Agg backend before pyplot is imported, so charts render without a display.
Matplotlib load_matplotlib() {
    py::module_ mpl = py::module_::import("matplotlib");
    mpl.attr("use")("Agg");
    Matplotlib out;
    out.plt = py::module_::import("matplotlib.pyplot");
    out.percent_formatter = py::module_::import("matplotlib.ticker").attr("PercentFormatter");
    return out;
}

void percent_y_axis(const Matplotlib& mpl, py::handle ax) {
    // PercentFormatter(1.0) treats 1.0 as 100%, so a drawdown of -0.12 is labelled -12%.
    ax.attr("yaxis").attr("set_major_formatter")(mpl.percent_formatter(1.0));
}

void save_figure(const Matplotlib& mpl, py::handle fig, py::handle save_path, int dpi) {
    // The figure's own face colour is passed explicitly, so the savefig.facecolor setting does not
    // replace it in the file.
    py::object facecolor = fig.attr("get_facecolor")();
    bool no_suffix = false;
    // Only str and path-like names are inspected; anything else, such as an open file object, goes
    // straight to savefig.
    if (PyUnicode_Check(save_path.ptr()) || py::hasattr(save_path, "__fspath__")) {
        py::module_ os = py::module_::import("os");
        py::object name = os.attr("fspath")(save_path);
        if (PyUnicode_Check(name.ptr())) {
            py::object ext = py::tuple(os.attr("path").attr("splitext")(name))[1];
            // splitext("report") gives "" and splitext("report.") gives ".", so both count as
            // having no suffix; "a.png" gives ".png", which has length 4.
            no_suffix = py::len(ext) <= 1;  // "" or a bare trailing "."
        }
    }
    if (no_suffix) {
        // Naming the format explicitly keeps savefig from appending an extension, so the file
        // lands at exactly save_path.
        py::object format = mpl.plt.attr("rcParams")[py::str("savefig.format")];
        fig.attr("savefig")(save_path, "dpi"_a = dpi, "facecolor"_a = facecolor,
                            "format"_a = format);
    } else {
        fig.attr("savefig")(save_path, "dpi"_a = dpi, "facecolor"_a = facecolor);
    }
}

void close_after_failure(const Matplotlib& mpl, py::handle fig) {
    try {
        mpl.plt.attr("close")(fig);
    } catch (py::error_already_set&) {
        // The drawing error is the one the caller must see.
    }
}

void style_panel(py::handle ax) {
    ax.attr("grid")(true, "color"_a = "#e5e7eb", "linewidth"_a = 0.75, "alpha"_a = 0.84);
    py::object spines = ax.attr("spines");
    spines[py::str("top")].attr("set_visible")(false);
    spines[py::str("right")].attr("set_visible")(false);
}

py::object title_text(py::handle plot_title, py::handle strategy_name) {
    // A non-empty str title wins. An empty string, None or any non-str value falls back to the
    // strategy name.
    if (PyUnicode_Check(plot_title.ptr()) && PyUnicode_GET_LENGTH(plot_title.ptr()) > 0) {
        return py::reinterpret_borrow<py::object>(plot_title);
    }
    return py::reinterpret_borrow<py::object>(strategy_name);
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
