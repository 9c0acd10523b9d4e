// The factor-group engine's binding into tidewell.backtest._portfolio.
#pragma once

#include <pybind11/pybind11.h>

namespace tidewell {
namespace portfolio {
namespace py = pybind11;

// Groups, daily money profit and loss of every group, and the rank IC, from
// factor, universe and market arrays aligned by the caller.
py::object factor_group_returns(py::object factor, py::object valid, py::object forward,
                                py::object positions, py::object market, py::object group_num,
                                py::object ascending, py::object total_money, py::object fee,
                                py::object rule_fee, py::object lot_size);

}  // namespace portfolio
}  // namespace tidewell
