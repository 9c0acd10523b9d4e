// calc_strategy_stats: the 13 figures of StrategyStats.
//
// Frame figures are whole-column pandas operations; the two weight figures are
// one pass of plain C++ over the weight matrix (no temporaries of its size).
#include "backtest/portfolio/stats.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <future>
#include <limits>

#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

// Each figure that has nothing to be worked out from is reported as this value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the last value by position rather than by label; the callers run only once `total` has
// rows, so there is always one.
py::object last(const py::object& series) {
    return series.attr("iloc")[py::int_(-1)];
}

// The column without infinities and missing values, on the frame's dates.
py::object finite_series(const py::object& total, const char* column, const py::object& np) {
    py::object col = total[column];
    // For float64 the numpy isfinite mask drops NaN and both infinities in one pass and keeps the
    // dates; any other dtype goes through replace and then dropna instead.
    if (py::object(col.attr("dtype")).equal(np.attr("dtype")("float64"))) {
        return col[np.attr("isfinite")(col.attr("to_numpy")())];
    }
    py::list infinities;
    infinities.append(np.attr("inf"));
    infinities.append(-np.attr("inf"));
    return col.attr("replace")(infinities, np.attr("nan")).attr("dropna")();
}

// The frame's rows without a missing value: the frame itself when a float64
// frame holds none (one scan, no copy), else dropna().
py::object without_missing_rows(const py::object& frame) {
    py::array values = frame.attr("to_numpy")(py::arg("copy") = false);
    // No rows: nothing to drop (the all-missing template of a run).
    if (py::len(frame) == 0) return frame;
    // The scan reads each column down its full length and stops after the first column holding a
    // NaN (v != v). For example, a NaN at row 1 of column 0 in a 3x2 frame leaves column 1 unread,
    // and dropna then does the removal.
    if (values.ndim() == 2 && values.dtype().is(py::dtype::of<double>()) && values.size() > 0) {
        const StridedMatrix<double> m = strided_view<double>(values);
        const auto rows = static_cast<std::size_t>(values.shape(0));
        const auto cols = static_cast<std::size_t>(values.shape(1));
        bool missing = false;
        for (std::size_t j = 0; j < cols && !missing; ++j) {
            const char* p = reinterpret_cast<const char*>(m.data) +
                            static_cast<std::ptrdiff_t>(j) * m.col_stride;
            for (std::size_t i = 0; i < rows; ++i, p += m.row_stride) {
                const double v = *reinterpret_cast<const double*>(p);
                missing = missing || v != v;
            }
        }
        if (!missing) return frame;
    }
    return frame.attr("dropna")();
}

double share_positive(const py::object& series) {
    // The share of values above zero, as the mean of a bool series. For example, [0.01, -0.02,
    // 0.0, 0.03] gives 2/4 = 0.5, because a zero counts as a loss.
    if (py::len(series) == 0) return kNaN;
    py::object positive = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(series.ptr(), py::float_(0.0).ptr(), Py_GT));
    if (!positive) throw py::error_already_set();
    return to_double(positive.attr("mean")());
}

// The figures being worked out ahead, and what they were worked out from. One
// thread: it runs beside the engine's, which want the memory bandwidth.
// Touched only with the GIL held.
struct Ahead {
    // Identifies the matrix by the table's PyObject pointer together with its data pointer, shape
    // and strides, so that a result worked out ahead is reused only for exactly the same memory.
    const PyObject* table = nullptr;
    const void* data = nullptr;
    py::ssize_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
    std::shared_future<WeightFigures> result;
};
// A single global slot, so at most one computation runs ahead at a time.
Ahead g_ahead;

bool same_values(const Ahead& a, const py::object& table, const py::array& arr) {
    return a.table != nullptr && a.table == table.ptr() && arr.ndim() == 2 &&
           a.data == arr.data() && a.rows == arr.shape(0) && a.cols == arr.shape(1) &&
           a.row_stride == arr.strides(0) && a.col_stride == arr.strides(1);
}

WeightFigures signal_figures(const py::object& signal_df) {
    if (signal_df.is_none() || py::len(signal_df) == 0) return {kNaN, kNaN};
    // A table that is not float64 is converted into a new buffer here, so its data pointer cannot
    // match the recorded one and the figures are worked out inline.
    py::object values = signal_df.attr("to_numpy")(py::arg("dtype") = py::type::of(py::float_()),
                                                   py::arg("copy") = false);
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (same_values(g_ahead, signal_df, arr)) {
        // The future is copied while the GIL is still held, because g_ahead may be reset only
        // under the GIL. Waiting on it is done with the GIL released.
        std::shared_future<WeightFigures> result = g_ahead.result;
        py::gil_scoped_release release;
        return result.get();
    }
    const auto rows = static_cast<std::size_t>(arr.shape(0));
    const auto cols = static_cast<std::size_t>(arr.shape(1));
    const auto* data = static_cast<const double*>(arr.data());
    const auto rs = arr.strides(0);
    const auto cs = arr.strides(1);
    py::gil_scoped_release release;
    return weight_figures(data, rows, cols, rs, cs);
}

}  // namespace

WeightFiguresAhead::WeightFiguresAhead(const py::object& table, const py::array& values,
                                       bool with_rows) {
    // When the slot is busy, or the matrix is not a non-empty 2-D float64 array, nothing is
    // started or recorded.
    if (g_ahead.table != nullptr || values.ndim() != 2 || values.shape(0) == 0 ||
        !values.dtype().is(py::dtype::of<double>())) {
        return;
    }
    const auto* data = static_cast<const double*>(values.data());
    const auto rows = static_cast<std::size_t>(values.shape(0));
    const auto cols = static_cast<std::size_t>(values.shape(1));
    const std::ptrdiff_t rs = values.strides(0);
    const std::ptrdiff_t cs = values.strides(1);
    bool* seen = nullptr;
    // The worker thread writes the row mask straight into this numpy buffer. rows_ keeps the
    // buffer alive until the thread has finished.
    if (with_rows) {
        py::array_t<bool> mask(values.shape(0));
        seen = mask.mutable_data();
        rows_ = std::move(mask);
    }
    // The lambda captures only raw pointers and sizes. The destructor's wait keeps the thread from
    // running past the object that started it.
    g_ahead.result = std::async(std::launch::async, [=] {
                         return weight_figures(data, rows, cols, rs, cs, 1u, seen);
                     }).share();
    g_ahead.table = table.ptr();
    g_ahead.data = data;
    g_ahead.rows = values.shape(0);
    g_ahead.cols = values.shape(1);
    g_ahead.row_stride = values.strides(0);
    g_ahead.col_stride = values.strides(1);
    owner_ = true;
}

py::object WeightFiguresAhead::rows_seen() {
    // The mask is complete only once the worker thread is done, so this waits for it with the GIL
    // released.
    if (!owner_ || rows_.is_none()) return py::none();
    std::shared_future<WeightFigures> result = g_ahead.result;
    {
        py::gil_scoped_release release;
        result.wait();
    }
    return rows_;
}

// The slot is cleared under the GIL so that a later run can start its own computation ahead. The
// thread is still waited for, because it reads memory it does not own.
WeightFiguresAhead::~WeightFiguresAhead() {
    if (!owner_) return;
    std::shared_future<WeightFigures> result = g_ahead.result;
    g_ahead = Ahead();
    py::gil_scoped_release release;
    result.wait();
}

// Uses the same 13 keys as calc_strategy_stats, with every value NaN.
py::dict empty_strategy_stats() {
    py::dict out;
    for (const char* key :
         {"annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp",
          "extra_max_dd", "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate",
          "excess_win_rate", "holding_count", "turnover"}) {
        out[key] = py::float_(kNaN);
    }
    return out;
}

py::object calc_strategy_stats(py::object total_frame, py::object signal_df) {
    ModuleRef& mod = portfolio_module();
    // Rows with any missing value are dropped first, so every figure below is taken over the same
    // dates.
    py::object total = without_missing_rows(total_frame);
    if (py::len(total) == 0) return empty_strategy_stats();

    py::object np = mod.attr("np");
    py::object daily = finite_series(total, "daily_return", np);
    py::object benchmark_daily = finite_series(total, "composite_return", np);
    py::object extra_daily = finite_series(total, "extra_daily_return", np);

    const double periods = to_double(mod.attr("TRADING_DAYS_PER_YEAR"));
    // Annual figures are simple, not compounded. For example, with 504 rows and 252 periods this
    // gives 2 years, and a final long value of 1.30 yields (1.30 - 1) / 2 * 100 = 15.
    const double trading_years = static_cast<double>(py::len(total)) / periods;
    const double benchmark_total_return = to_double(last(total["close_net_value"])) - 1.0;

    // Collects the weight figures, which may mean waiting for the thread that began computing them
    // beside the engine.
    WeightFigures weights = signal_figures(signal_df);

    auto sharpe = [&](const py::object& series) {
        return to_double(mod.attr("safe_sharpe")(
            series, py::arg("periods") = mod.attr("TRADING_DAYS_PER_YEAR")));
    };

    py::dict out;
    out["annual_return"] = (to_double(last(total["long"])) - 1.0) / trading_years * 100.0;
    out["long_sharp"] = sharpe(daily);
    // The most negative drawdown, reported as a positive magnitude.
    out["max_dd"] = std::fabs(to_double(total["max_drowdown"].attr("min")()));
    out["benchmark_annual_return"] = benchmark_total_return / trading_years * 100.0;
    out["benchmark_sharp"] = sharpe(benchmark_daily);
    out["extra_annual_return"] = to_double(last(total["extra_return"])) / trading_years * 100.0;
    out["extra_sharp"] = sharpe(extra_daily);
    out["extra_max_dd"] = std::fabs(to_double(total["extra_max_drowdown"].attr("min")()));
    // Works on the unfiltered columns; pandas' corr skips pairs in which either value is missing.
    out["return_corr"] = to_double(total["daily_return"].attr("corr")(total["composite_return"]));
    out["win_rate"] = share_positive(daily);
    out["excess_win_rate"] = share_positive(extra_daily);
    out["holding_count"] = weights.holding_count;
    out["turnover"] = weights.turnover;
    return out;
}

}  // namespace portfolio
}  // namespace tidewell
