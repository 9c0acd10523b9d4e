// Bench-only extension: the engine kernel on ready arrays, and the one-pass
// reference that only reads the nine input arrays. Built by
// bench/portfolio_engine.py with the package's compiler flags; never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "backtest/portfolio/engine.hpp"

namespace py = pybind11;
namespace pf = tidewell::portfolio;

namespace {

template <typename T>
pf::StridedMatrix<T> view(const py::array& a) {
    pf::StridedMatrix<T> m;
    m.data = static_cast<const T*>(a.data());
    m.row_stride = a.strides(0);
    m.col_stride = a.strides(1);
    return m;
}

// Row or column positions of an array, or none.
std::vector<std::ptrdiff_t> positions(const py::handle& obj) {
    std::vector<std::ptrdiff_t> out;
    if (obj.is_none()) return out;
    auto arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(obj);
    out.assign(arr.data(), arr.data() + arr.size());
    return out;
}

// The kernel as the public call runs it: `w` the weight matrix with date i
// trading towards its row signal_rows[i] (none: row i), `market` the eight
// (values, rows, cols) sources in the engine's order, `threads` 0 for the
// engine's default.
py::array_t<double> kernel(py::array w, py::object signal_rows, py::list market, double total_money,
                           double fee, double rule_fee, double lot, unsigned threads) {
    pf::EngineInput in;
    std::vector<std::ptrdiff_t> srows = positions(signal_rows);
    in.n_days = srows.empty() ? static_cast<std::size_t>(w.shape(0)) : srows.size();
    in.n_stocks = static_cast<std::size_t>(w.shape(1));
    in.signal = view<double>(w);
    in.signal_rows = srows.empty() ? nullptr : srows.data();
    std::vector<py::array> values;
    std::vector<std::vector<std::ptrdiff_t>> rows, cols;
    for (py::handle item : market) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        values.push_back(py::reinterpret_borrow<py::array>(t[0]));
        rows.push_back(positions(t[1]));
        cols.push_back(positions(t[2]));
    }
    auto fill = [&](auto& m, std::size_t k) {
        typedef
            typename std::remove_cv<typename std::remove_pointer<decltype(m.data)>::type>::type T;
        m = view<T>(values[k]);
        m.rows = rows[k].empty() ? nullptr : rows[k].data();
        m.cols = cols[k].empty() ? nullptr : cols[k].data();
    };
    fill(in.prev_close, 0);
    fill(in.can_buy, 1);
    fill(in.cant_sell, 2);
    fill(in.close, 3);
    fill(in.buy_price, 4);
    fill(in.sell_price, 5);
    fill(in.split, 6);
    fill(in.dividend, 7);
    in.total_money = total_money;
    in.fee = fee;
    in.rule_fee = rule_fee;
    in.lot_size = lot;
    in.threads = threads;
    py::array_t<double> out(static_cast<py::ssize_t>(in.n_days));
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        pf::vwap_daily_cash(in, o);
    }
    return out;
}

// Reads every cell of the nine arrays once, in memory order, one running sum
// per array (independent chains, so the pass is bound by memory, not latency).
double one_pass(py::array w, py::array pc, py::array cb, py::array cs, py::array cl, py::array bp,
                py::array sp, py::array spl, py::array dv) {
    const py::array* arrays[9] = {&w, &pc, &cl, &bp, &sp, &spl, &dv, &cb, &cs};
    const bool by_stock = std::llabs(static_cast<long long>(w.strides(0))) <
                          std::llabs(static_cast<long long>(w.strides(1)));
    // Outer and inner extents and byte steps in memory order.
    const int outer_axis = by_stock ? 1 : 0;
    const int inner_axis = 1 - outer_axis;
    const auto n_outer = static_cast<std::ptrdiff_t>(w.shape(outer_axis));
    const auto n_inner = static_cast<std::ptrdiff_t>(w.shape(inner_axis));
    const char* base[9];
    std::ptrdiff_t outer_step[9], inner_step[9];
    for (int k = 0; k < 9; ++k) {
        base[k] = static_cast<const char*>(arrays[k]->data());
        outer_step[k] = arrays[k]->strides(outer_axis);
        inner_step[k] = arrays[k]->strides(inner_axis);
    }
    double s[7] = {0, 0, 0, 0, 0, 0, 0};
    long long flags = 0;
    py::gil_scoped_release release;
    for (std::ptrdiff_t o = 0; o < n_outer; ++o) {
        const char* p[9];
        for (int k = 0; k < 9; ++k) p[k] = base[k] + o * outer_step[k];
        for (std::ptrdiff_t i = 0; i < n_inner; ++i) {
            for (int k = 0; k < 7; ++k) {
                s[k] += *reinterpret_cast<const double*>(p[k]);
                p[k] += inner_step[k];
            }
            flags += *reinterpret_cast<const std::uint8_t*>(p[7]) +
                     *reinterpret_cast<const std::uint8_t*>(p[8]);
            p[7] += inner_step[7];
            p[8] += inner_step[8];
        }
    }
    return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + static_cast<double>(flags);
}

}  // namespace

PYBIND11_MODULE(_portfolio_bench_ref, m) {
    m.def("kernel", &kernel);
    m.def("one_pass", &one_pass);
}
