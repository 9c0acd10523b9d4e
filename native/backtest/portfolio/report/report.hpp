// tidewell.backtest._portfolio, report side: number formatters, yearly metrics,
// the weekly net-value frame and the two strategy charts.
#pragma once

#include <pybind11/pybind11.h>

namespace tidewell {
namespace portfolio {

// Defines every report function on the module (called after the core functions).
void bind_report(pybind11::module_& m);

}  // namespace portfolio
}  // namespace tidewell
