// calc_strategy_vwap_daily_return: the Python-facing side of the VWAP engine.
//
// The weights and the market matrices are read in place by the engine with the
// GIL released, through row and column positions where _core's MarketArrays
// offers them; nothing of matrix size is copied here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"
#include "common/threads.hpp"

namespace tidewell {
namespace portfolio {

namespace {

// numpy array of `obj` with the given dtype; a copy only where the dtype or
// alignment requires one. An extent of kAnyExtent is not checked.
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
    return kernel_matrix(arr, rows, cols, [&](const std::string& shape) {
        return std::string("市场数组 '") + key + "' 的形状 " + shape + " 与信号矩阵 (" +
               std::to_string(rows) + ", " + std::to_string(cols) + ") 不一致";
    });
}

// One market array as the engine reads it: the matrix's values and, where the
// aligned cells are a selection of them, their row and column positions.
struct MarketInput {
    py::array values;
    std::vector<std::ptrdiff_t> rows;  // empty: row i of the values is date i
    std::vector<std::ptrdiff_t> cols;  // empty: column j is stock j

    template <typename T>
    StridedMatrix<T> matrix() const {
        StridedMatrix<T> m = strided_view<T>(values);
        m.rows = rows.empty() ? nullptr : rows.data();
        m.cols = cols.empty() ? nullptr : cols.data();
        return m;
    }
};

// Positions of `count` labels, each within [0, extent).
std::vector<std::ptrdiff_t> positions_of(const py::object& obj, std::size_t count,
                                         py::ssize_t extent, const char* key) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> arr(obj);
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != count) {
        throw py::value_error(std::string("市场数组 '") + key + "' 的位置与信号矩阵不一致");
    }
    std::vector<std::ptrdiff_t> out(count);
    const std::int64_t* p = arr.data();
    for (std::size_t k = 0; k < count; ++k) {
        if (p[k] < 0 || p[k] >= extent) {
            throw py::value_error(std::string("市场数组 '") + key + "' 的位置超出范围");
        }
        out[k] = static_cast<std::ptrdiff_t>(p[k]);
    }
    return out;
}

// The array read under `key`: the aligned array itself, or, when the mapping
// offers it (_core's MarketArrays), the matrix's values with the positions to
// read them through, a (values, rows, cols) tuple.
py::object market_item(const py::object& market, const py::object& source, const char* key) {
    return source.is_none() ? py::object(market[key]) : source(key);
}

MarketInput market_input(const py::object& item, bool positioned, const char* key, bool flag,
                         std::size_t n_days, std::size_t n_stocks) {
    MarketInput out;
    if (!positioned) {
        out.values = as_array(item, key, flag, n_days, n_stocks);
        return out;
    }
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    py::object rows = parts[1];
    py::object cols = parts[2];
    out.values = as_array(parts[0], key, flag, rows.is_none() ? n_days : kAnyExtent,
                          cols.is_none() ? n_stocks : kAnyExtent);
    if (!rows.is_none()) out.rows = positions_of(rows, n_days, out.values.shape(0), key);
    if (!cols.is_none()) out.cols = positions_of(cols, n_stocks, out.values.shape(1), key);
    return out;
}

}  // namespace

void read_thread_setting() {
    const char* raw = std::getenv(kThreadsVariable);
    unsigned n = 0;
    if (!parse_thread_count(raw, n)) {
        // as os.environ shows it: undecodable bytes as surrogate escapes
        py::object shown = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(raw));
        if (!shown) throw py::error_already_set();
        const std::string message =
            std::string("环境变量 ") + kThreadsVariable +
            " 的值无效，只接受正整数: " + py::repr(shown).cast<std::string>();
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    // Unset and empty alike leave the default to the CPUs.
    set_default_engine_threads(n);
}

py::int_ engine_thread_count(py::object threads) {
    if (!threads.is_none()) {
        const long long n = arg_int64(threads, "threads", Side::Backtest);
        if (n < 0) throw py::value_error("threads must be 0 or more");
        set_engine_threads(static_cast<unsigned>(n));
    }
    return py::int_(engine_threads());
}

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
        StridedMatrix<double> w = strided_view<double>(weights_arr);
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
    py::object source = py::getattr(market, "_source", py::none());
    const bool positioned = !source.is_none();
    // Every key is read before any array is looked at.
    static constexpr const char* kKeys[8] = {"prev_close_arr", "can_buy_arr",   "cant_sell_arr",
                                             "close_arr",      "buy_price_arr", "sell_price_arr",
                                             "split_arr",      "dividend_arr"};
    py::object items[8];
    for (int k = 0; k < 8; ++k) items[k] = market_item(market, source, kKeys[k]);
    auto input = [&](int k) {
        return market_input(items[k], positioned, kKeys[k], k == 1 || k == 2, n_days, n_stocks);
    };
    const MarketInput pc = input(0);
    const MarketInput cb = input(1);
    const MarketInput cs = input(2);
    const MarketInput cl = input(3);
    const MarketInput bp = input(4);
    const MarketInput sp = input(5);
    const MarketInput spl = input(6);
    const MarketInput dv = input(7);

    in.n_days = n_days;
    in.n_stocks = n_stocks;
    in.signal = strided_view<double>(weights_arr);
    in.signal_rows = signal_rows.data();
    in.prev_close = pc.matrix<double>();
    in.can_buy = cb.matrix<std::uint8_t>();
    in.cant_sell = cs.matrix<std::uint8_t>();
    in.close = cl.matrix<double>();
    in.buy_price = bp.matrix<double>();
    in.sell_price = sp.matrix<double>();
    in.split = spl.matrix<double>();
    in.dividend = dv.matrix<double>();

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
