// calc_strategy_vwap_daily_return: the Python-facing side of the VWAP engine.
//
// The weights and the aligned market arrays (_core) are read in place by the
// engine with the GIL released; nothing of matrix size is copied here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

// numpy array of `obj` with the given dtype; a copy only where the dtype or
// alignment requires one.
py::array as_array(py::handle obj, const char* key, bool flag, std::size_t rows, std::size_t cols) {
    py::object np = portfolio_module().attr("np");
    py::array arr = py::reinterpret_borrow<py::array>(np.attr("asarray")(obj));
    if (flag) {
        if (arr.dtype().kind() != 'b') {
            throw py::type_error(std::string("市场数组 '") + key + "' 必须是布尔数组 (dtype 为 " +
                                 py::str(arr.dtype()).cast<std::string>() + ")");
        }
    } else if (!arr.dtype().is(py::dtype::of<double>())) {
        arr = py::reinterpret_borrow<py::array>(np.attr("asarray")(arr, np.attr("float64")));
    }
    if (arr.ndim() != 2 || static_cast<std::size_t>(arr.shape(0)) != rows ||
        static_cast<std::size_t>(arr.shape(1)) != cols) {
        throw py::value_error(std::string("市场数组 '") + key + "' 的形状 " +
                              py::str(arr.attr("shape")).cast<std::string>() + " 与信号矩阵 (" +
                              std::to_string(rows) + ", " + std::to_string(cols) + ") 不一致");
    }
    const auto item = static_cast<std::ptrdiff_t>(arr.itemsize());
    const auto addr = reinterpret_cast<std::uintptr_t>(arr.data());
    if (addr % static_cast<std::uintptr_t>(item) != 0 || arr.strides(0) % item != 0 ||
        arr.strides(1) % item != 0) {
        arr = py::reinterpret_borrow<py::array>(np.attr("ascontiguousarray")(arr));
    }
    return arr;
}

template <typename T>
StridedMatrix<T> view(const py::array& arr) {
    StridedMatrix<T> m;
    m.data = static_cast<const T*>(arr.data());
    m.row_stride = arr.strides(0);
    m.col_stride = arr.strides(1);
    return m;
}

}  // namespace

py::object calc_strategy_vwap_daily_return(py::object signal_matrix, py::object can_buy_stock,
                                           py::object cant_sell_stock, py::object split_factor,
                                           py::object dividend_factor, py::object close_price,
                                           py::object prev_close, py::object buy_price,
                                           py::object sell_price, py::object total_money,
                                           py::object fee, py::object rule_fee,
                                           py::object lot_size) {
    ModuleRef& mod = portfolio_module();
    EngineInput in;
    in.total_money = to_double(total_money);
    in.fee = to_double(fee);
    in.rule_fee = to_double(rule_fee);
    py::int_ lot = arg_int(lot_size, "lot_size", Side::Backtest);
    in.lot_size = PyLong_AsDouble(lot.ptr());
    if (in.lot_size == -1.0 && PyErr_Occurred()) throw py::error_already_set();

    py::object pd = mod.attr("pd");
    // Date T trades towards row T-1 (by position); a date whose previous row
    // holds no weight at all drops out. Found by a scan of the weights in place
    // rather than a shifted copy of the matrix.
    py::object weights = signal_matrix.attr("to_numpy")(
        py::arg("dtype") = py::type::of(py::float_()), py::arg("copy") = false);
    py::array weights_arr = py::reinterpret_borrow<py::array>(weights);
    if (weights_arr.ndim() != 2) {
        throw py::value_error("信号矩阵必须是二维表");
    }
    const auto n_rows = static_cast<std::size_t>(weights_arr.shape(0));
    const auto n_stocks = static_cast<std::size_t>(weights_arr.shape(1));
    weights_arr = as_array(weights_arr, "signal", false, n_rows, n_stocks);
    std::vector<std::ptrdiff_t> signal_rows;
    if (n_rows > 1 && n_stocks > 0) {
        std::unique_ptr<bool[]> has(new bool[n_rows - 1]);
        StridedMatrix<double> w = view<double>(weights_arr);
        {
            py::gil_scoped_release release;
            rows_with_values(w, n_rows - 1, n_stocks, has.get());
        }
        for (std::size_t r = 0; r + 1 < n_rows; ++r) {
            if (has[r]) signal_rows.push_back(static_cast<std::ptrdiff_t>(r));
        }
    }
    if (signal_rows.empty()) {
        return pd.attr("Series")(py::arg("dtype") = "float64");
    }
    const std::size_t n_days = signal_rows.size();
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(n_days));
    for (std::size_t k = 0; k < n_days; ++k) positions.mutable_at(k) = signal_rows[k] + 1;
    py::object pnl_index = signal_matrix.attr("index").attr("take")(positions);
    py::object columns = signal_matrix.attr("columns");
    py::object market = mod.attr("_build_market_arrays")(
        pnl_index, columns, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
        close_price, prev_close, buy_price, sell_price);
    py::object prev_close_obj = market["prev_close_arr"];
    py::object can_buy_obj = market["can_buy_arr"];
    py::object cant_sell_obj = market["cant_sell_arr"];
    py::object close_obj = market["close_arr"];
    py::object buy_obj = market["buy_price_arr"];
    py::object sell_obj = market["sell_price_arr"];
    py::object split_obj = market["split_arr"];
    py::object dividend_obj = market["dividend_arr"];

    py::array pc = as_array(prev_close_obj, "prev_close_arr", false, n_days, n_stocks);
    py::array cb = as_array(can_buy_obj, "can_buy_arr", true, n_days, n_stocks);
    py::array cs = as_array(cant_sell_obj, "cant_sell_arr", true, n_days, n_stocks);
    py::array cl = as_array(close_obj, "close_arr", false, n_days, n_stocks);
    py::array bp = as_array(buy_obj, "buy_price_arr", false, n_days, n_stocks);
    py::array sp = as_array(sell_obj, "sell_price_arr", false, n_days, n_stocks);
    py::array spl = as_array(split_obj, "split_arr", false, n_days, n_stocks);
    py::array dv = as_array(dividend_obj, "dividend_arr", false, n_days, n_stocks);

    in.n_days = n_days;
    in.n_stocks = n_stocks;
    in.signal = view<double>(weights_arr);
    in.signal_rows = signal_rows.data();
    in.prev_close = view<double>(pc);
    in.can_buy = view<std::uint8_t>(cb);
    in.cant_sell = view<std::uint8_t>(cs);
    in.close = view<double>(cl);
    in.buy_price = view<double>(bp);
    in.sell_price = view<double>(sp);
    in.split = view<double>(spl);
    in.dividend = view<double>(dv);

    py::array_t<double> daily_cash(static_cast<py::ssize_t>(n_days));
    double* out = daily_cash.mutable_data();
    {
        py::gil_scoped_release release;
        vwap_daily_cash(in, out);
    }
    // numpy divides so that a zero capital warns as numpy would.
    py::object returns = daily_cash.attr("__truediv__")(py::float_(in.total_money));
    return pd.attr("Series")(returns, py::arg("index") = pnl_index);
}

}  // namespace portfolio
}  // namespace tidewell
