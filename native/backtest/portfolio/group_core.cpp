// _factor_group_returns: the Python-facing side of the factor-group engine.
//
// Takes arrays already aligned by the caller (tidewell.backtest._core), reads
// them in place with the GIL released and hands back plain numpy arrays.
#include "backtest/portfolio/group_core.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backtest/portfolio/group_engine.hpp"
#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

namespace {

// numpy array of `obj` as float64 (or bool), 2-D of the given shape; a copy
// only where the dtype or the alignment needs one.
py::array matrix_of(py::handle obj, const char* key, bool flag, std::size_t rows,
                    std::size_t cols) {
    // Converts to bool_ for flags and to float64 otherwise. kernel_matrix checks the shape against
    // rows x cols, and the lambda builds the error text from the shape string it is given.
    py::object np = portfolio_module().attr("np");
    py::array arr = py::reinterpret_borrow<py::array>(
        np.attr("asarray")(obj, flag ? np.attr("bool_") : np.attr("float64")));
    return kernel_matrix(arr, rows, cols, [&](const std::string& shape) {
        return std::string("数组 '") + key + "' 的形状 " + shape + " 应为 (" +
               std::to_string(rows) + ", " + std::to_string(cols) + ")";
    });
}

// A rows x cols array on the vector's own storage (moved, not copied). A
// result of another size is the engine's fault: an error, never padding.
template <typename T>
py::array_t<T> to_numpy(std::vector<T>&& v, std::size_t rows, std::size_t cols, const char* key) {
    // Checked before taking ownership, so a wrong size throws and never reads past the vector.
    if (v.size() != rows * cols) {
        throw std::runtime_error(std::string("内部错误：结果 '") + key + "' 有 " +
                                 std::to_string(v.size()) + " 个值，应为 " +
                                 std::to_string(rows * cols));
    }
    // The vector moves to the heap. The capsule deletes it when numpy releases the array, and the
    // array points straight at its data.
    auto* owned = new std::vector<T>(std::move(v));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)},
                          owned->data(), owner);
}

}  // namespace

py::object factor_group_returns(py::object factor, py::object valid, py::object forward,
                                py::object positions, py::object market, py::object group_num,
                                py::object ascending, py::object total_money, py::object fee,
                                py::object rule_fee, py::object lot_size) {
    GroupInput in;
    const long long groups = arg_int64(group_num, "group_num", Side::Backtest);
    // A group index is stored as a uint8 with 0 meaning no group, which allows at most 255 groups.
    if (groups < 1 || groups > 255) throw py::value_error("group_num 超出范围 [1, 255]");
    in.n_groups = static_cast<std::size_t>(groups);
    in.ascending = arg_bool(ascending);
    in.market.total_money = to_double(total_money);
    in.market.fee = to_double(fee);
    in.market.rule_fee = to_double(rule_fee);
    in.market.lot_size = to_double(lot_size);

    py::object np = portfolio_module().attr("np");
    // The factor is converted once to learn its shape. That shape then fixes the expected shape of
    // valid and forward.
    py::array fac =
        py::reinterpret_borrow<py::array>(np.attr("asarray")(factor, np.attr("float64")));
    if (fac.ndim() != 2) throw py::value_error("因子数组必须是二维的");
    in.n_rows = static_cast<std::size_t>(fac.shape(0));
    in.n_stocks = static_cast<std::size_t>(fac.shape(1));
    in.market.n_stocks = in.n_stocks;
    fac = matrix_of(fac, "factor", false, in.n_rows, in.n_stocks);
    py::array val = matrix_of(valid, "valid", false, in.n_rows, in.n_stocks);
    py::array fwd;
    // Without forward, in.forward keeps its null data pointer.
    if (!forward.is_none()) fwd = matrix_of(forward, "forward", false, in.n_rows, in.n_stocks);
    // forcecast and c_style give a contiguous int64 copy when the input differs, so pos.data() can
    // be read as a plain array.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> pos(positions);
    if (pos.ndim() != 1 || static_cast<std::size_t>(pos.shape(0)) != in.n_rows) {
        throw py::value_error("positions 的长度应与因子行数一致");
    }

    // The calendar length comes from the first dimension of prev_close_arr. Every market array is
    // then checked against it.
    py::object prev_close_obj = market["prev_close_arr"];
    const auto n_days = static_cast<std::size_t>(
        py::reinterpret_borrow<py::array>(np.attr("asarray")(prev_close_obj)).shape(0));
    in.n_days = n_days;
    in.market.n_days = n_days;
    const std::int64_t* p = pos.data();
    for (std::size_t k = 0; k < in.n_rows; ++k) {
        // Positions must be strictly increasing and within [0, n_days). For example, {0, 5, 5}
        // fails at k = 2, and a position equal to n_days fails too.
        if (p[k] < 0 || static_cast<std::size_t>(p[k]) >= n_days || (k > 0 && p[k] <= p[k - 1])) {
            throw py::value_error("positions 必须严格递增且在日历之内");
        }
    }
    const std::size_t N = in.n_stocks;
    py::array pc = matrix_of(prev_close_obj, "prev_close_arr", false, n_days, N);
    py::array cb = matrix_of(market["can_buy_arr"], "can_buy_arr", true, n_days, N);
    py::array cs = matrix_of(market["cant_sell_arr"], "cant_sell_arr", true, n_days, N);
    py::array cl = matrix_of(market["close_arr"], "close_arr", false, n_days, N);
    py::array bp = matrix_of(market["buy_price_arr"], "buy_price_arr", false, n_days, N);
    py::array sp = matrix_of(market["sell_price_arr"], "sell_price_arr", false, n_days, N);
    py::array spl = matrix_of(market["split_arr"], "split_arr", false, n_days, N);
    py::array dv = matrix_of(market["dividend_arr"], "dividend_arr", false, n_days, N);

    // The views point into these py::array locals. They stay alive until the function returns, so
    // the buffers outlive the kernel run.
    in.factor = strided_view<double>(fac);
    in.valid = strided_view<double>(val);
    if (!forward.is_none()) in.forward = strided_view<double>(fwd);
    in.positions = p;
    in.market.prev_close = strided_view<double>(pc);
    in.market.can_buy = strided_view<std::uint8_t>(cb);
    in.market.cant_sell = strided_view<std::uint8_t>(cs);
    in.market.close = strided_view<double>(cl);
    in.market.buy_price = strided_view<double>(bp);
    in.market.sell_price = strided_view<double>(sp);
    in.market.split = strided_view<double>(spl);
    in.market.dividend = strided_view<double>(dv);

    GroupOutput out;
    {
        // The kernel reads only raw pointers and writes only `out`, so it runs without the GIL.
        py::gil_scoped_release release;
        factor_group_run(in, out);
    }
    // daily_cash starts at first_day. When no date trades, first_day equals n_days and the array
    // has 0 rows.
    const std::size_t days = n_days - out.first_day;
    py::dict result;
    result["first_day"] = py::int_(out.first_day);
    result["daily_cash"] = to_numpy(std::move(out.daily_cash), days, in.n_groups, "daily_cash");
    // Built as n_rows x 1 to share the size check, then flattened to one dimension.
    result["rank_ic"] =
        to_numpy(std::move(out.rank_ic), in.n_rows, 1, "rank_ic").attr("reshape")(-1);
    result["members"] =
        to_numpy(std::move(out.members), in.n_rows, 1, "members").attr("reshape")(-1);
    result["sizes"] = to_numpy(std::move(out.sizes), in.n_rows, in.n_groups, "sizes");
    result["groups"] = to_numpy(std::move(out.groups), in.n_rows, in.n_stocks, "groups");
    return std::move(result);
}

}  // namespace portfolio
}  // namespace tidewell
