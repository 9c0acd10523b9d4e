// _smooth_strategy_weights: the optional trailing mean of the target weights.
#include <pybind11/pybind11.h>

#include "backtest/portfolio/portfolio.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {

py::object smooth_strategy_weights(py::object strategy_matrix, py::object rolling_window) {
    py::int_ window = arg_int(rolling_window, "rolling_window", Side::Backtest);
    if (window <= py::int_(1)) return strategy_matrix;
    // Missing weights count as 0 inside a window; a mean of exactly 0 is reported
    // as missing again. Rows without a full window (all missing) drop out.
    py::object smoothed =
        strategy_matrix.attr("fillna")(0.0).attr("rolling")(window).attr("mean")().attr("dropna")(
            py::arg("how") = "all");
    py::object nonzero = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(smoothed.ptr(), py::int_(0).ptr(), Py_NE));
    if (!nonzero) throw py::error_already_set();
    return smoothed.attr("where")(nonzero);
}

}  // namespace portfolio
}  // namespace tidewell
