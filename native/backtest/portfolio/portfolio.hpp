// tidewell.backtest._portfolio: shared declarations of the strategy backtest core.
//
// The module object is captured at import; everything the module reads "at call
// time" (its constants, the imported _core helpers, its own functions) goes
// through it so that rebinding a module attribute from outside takes effect.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "common/lookup.hpp"

namespace tidewell {

// The module object of tidewell.backtest._portfolio, bound in its init function.
ModuleRef& portfolio_module();

namespace portfolio {
namespace py = pybind11;

// A two-dimensional numpy array as the engine's strided matrix (no copy).
template <typename T>
StridedMatrix<T> strided_view(const py::array& arr) {
    StridedMatrix<T> m;
    m.data = static_cast<const T*>(arr.data());
    m.row_stride = arr.strides(0);
    m.col_stride = arr.strides(1);
    return m;
}

// An extent kernel_matrix does not check.
constexpr std::size_t kAnyExtent = static_cast<std::size_t>(-1);

// `arr` as the kernels read it: two-dimensional with the given extents, else a
// ValueError whose text is shape_error(the array's shape as Python shows it);
// copied only where its data or strides are not a multiple of its item size.
template <typename ShapeError>
py::array kernel_matrix(py::array arr, std::size_t rows, std::size_t cols, ShapeError shape_error) {
    if (arr.ndim() != 2 || (rows != kAnyExtent && static_cast<std::size_t>(arr.shape(0)) != rows) ||
        (cols != kAnyExtent && static_cast<std::size_t>(arr.shape(1)) != cols)) {
        throw py::value_error(shape_error(py::str(arr.attr("shape")).cast<std::string>()));
    }
    const auto item = static_cast<std::ptrdiff_t>(arr.itemsize());
    const auto addr = reinterpret_cast<std::uintptr_t>(arr.data());
    if (addr % static_cast<std::uintptr_t>(item) != 0 || arr.strides(0) % item != 0 ||
        arr.strides(1) % item != 0) {
        arr = py::reinterpret_borrow<py::array>(
            portfolio_module().attr("np").attr("ascontiguousarray")(arr));
    }
    return arr;
}

// A DataFrame of equally long float64 columns on `index`, built from one
// column-major matrix (one block rather than one array per column).
py::object float_frame(const std::vector<std::string>& names,
                       const std::vector<const std::vector<double>*>& columns,
                       const py::object& index);

// Weight smoothing: the matrix itself, or its trailing mean with zeros masked.
py::object smooth_strategy_weights(py::object strategy_matrix, py::object rolling_window);

// VWAP engine entry: target weights and market matrices to daily returns.
py::object calc_strategy_vwap_daily_return(py::object signal_matrix, py::object can_buy_stock,
                                           py::object cant_sell_stock, py::object split_factor,
                                           py::object dividend_factor, py::object close_price,
                                           py::object prev_close, py::object buy_price,
                                           py::object sell_price, py::object total_money,
                                           py::object fee, py::object rule_fee,
                                           py::object lot_size);

// The engine's worker count; with a number, sets it first (0: back to the
// default). Private, for tests and benchmarks.
py::int_ engine_thread_count(py::object threads);

// Takes the engine's default worker count from TIDEWELL_NUM_THREADS when it
// holds a number (blanks around it allowed; unset or empty: the CPUs this
// process may run on). Raises ValueError naming the variable otherwise.
void read_thread_setting();

// The performance frame of a joined daily table.
py::object build_total_backtesting_frame(py::object total_backtesting);

// The 13 strategy statistics of a performance frame and its weight matrix.
py::object calc_strategy_stats(py::object total_frame, py::object signal_df);

// Works out the weight figures of `table` (whose float64 values are `values`)
// on a thread of its own, for calc_strategy_stats to take up later while the
// table still holds those values. The run overlaps it with the engine call.
// While it lives, `values` must stay alive; its end waits for the thread.
// With `with_rows`, the same pass marks the rows holding a weight.
class WeightFiguresAhead {
  public:
    WeightFiguresAhead(const py::object& table, const py::array& values, bool with_rows);
    ~WeightFiguresAhead();
    WeightFiguresAhead(const WeightFiguresAhead&) = delete;
    WeightFiguresAhead& operator=(const WeightFiguresAhead&) = delete;

    // The rows holding a value that is not NaN, a numpy bool array, once the
    // pass is done; None when it was not asked for or not started.
    py::object rows_seen();

  private:
    bool owner_ = false;
    py::object rows_ = py::none();
};

// The whole strategy backtest run.
py::object run_strategy_backtest_core(py::object strategy_matrix, py::object can_buy_stock,
                                      py::object cant_sell_stock, py::object split_factor,
                                      py::object dividend_factor, py::object close_price,
                                      py::object prev_close, py::object buy_price,
                                      py::object sell_price, py::object benchmark_dict,
                                      py::object benchmark_names, py::object rolling_window,
                                      py::object total_money, py::object fee, py::object rule_fee,
                                      py::object plot_image_kind, py::object plot_save_path,
                                      py::object strategy_name, py::object plot_title);

}  // namespace portfolio
}  // namespace tidewell
