// tidewell.backtest._service: BacktestService, the one object through which the
// front end prepares, loads and backtests the local data set.
//
// Every name a Python module would read at call time (the data directory, the
// store class, the builder's functions, the package download, the factor-group
// core, the logger, pandas) is read from the module object when a call runs,
// and the service's methods call each other through `self`, so rebinding any
// of them from Python takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include "common/lookup.hpp"

namespace tidewell::service {
namespace py = pybind11;

extern ModuleRef g_mod;

// Default of the required keyword-only arguments: tells "not given" apart from
// any value a caller may pass.
extern py::handle g_missing;

// Data preparation, completeness checks, summary and loading (prepare.cpp).
void service_init(py::object self, py::object http);
void prepare_backtest_data(py::object self);
void refresh_to_latest(py::object self, py::object store, py::object after_download);
py::list find_missing_datasets(py::object store);
void validate_metadata(py::object store);
void log_dataset_summary(py::object store, py::object action);
py::object load_backtest_data(py::object self);

// The two backtests and their steps (run.cpp).
py::object backtest(py::object self, py::object factor, py::object data, py::object start_date,
                    py::object end_date, py::object output_dir, py::object plot_filename,
                    py::object group_num, py::object benchmark, py::object universe,
                    py::object rolling_window, py::object ascending, py::object total_money,
                    py::object fee, py::object rule_fee, py::object plot);
py::object backtest_strategy(py::object self, py::object strategy, py::object data,
                             py::object start_date, py::object end_date, py::object output_dir,
                             py::object plot_filename, py::object benchmark,
                             py::object rolling_window, py::object total_money, py::object fee,
                             py::object rule_fee, py::object plot);
py::dict slice_data(py::object data, py::object start_date, py::object end_date);
void apply_universe_filter(py::object self, py::object data, py::object universe,
                           py::object start_date, py::object end_date);
py::list parse_universe(py::object universe);
py::object factor_name(py::object factor);
py::object to_public_result(py::object core_result, py::object factor_name);

// What a backtest is about to hand its core, for the warnings about inputs that
// share nothing, or little, with the data, or that a run takes other than meant
// (checks.cpp).
struct RunInputs {
    // A number as the run uses it and the caller's argument, as messages quote it.
    struct Amount {
        double value = 0.0;
        py::object given;
    };
    const char* what = "";            // how the messages name the caller's table
    py::object raw;                   // the caller's table as given
    py::object table;                 // the caller's table, cleaned
    py::object window_table;          // its rows inside the window, as the core gets them
    py::object close;                 // close_price cut to the window
    py::object valid = py::none();    // close_price_valid as the factor-group core gets it, or None
    py::object stored_close;          // close_price of the whole loaded data, or None
    py::object start_date, end_date;  // the caller's date arguments
    py::object start, end;            // the window's "YYYYMMDD" bounds
    py::object benchmark_dict;        // the cut benchmark map
    py::object benchmark;             // the caller's benchmark argument
    const char* without_benchmark = "";  // what a benchmark the data lacks means for this backtest
    long long group_num = 0;             // groups of a factor-group run, 0 for a strategy
    Amount total_money, fee, rule_fee;
};

// What the checks before the core found, for the one check of its result.
struct RunFacts {
    bool money_usable = false;    // total_money positive and finite
    bool something_held = false;  // a weight, or a stock with a factor value, the core can trade
};

// One UserWarning per cause; changes nothing.
RunFacts warn_about_inputs(const RunInputs& in);
// The UserWarning of a run that never bought a stock: every return (the Series or
// DataFrame `core_result.<returns>`) exactly 0.
void warn_about_result(const RunInputs& in, const RunFacts& facts, py::handle core_result,
                       const char* returns);

// Small Python idioms shared by the sources.
inline py::object steal_or_throw(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object mod(const char* name) {
    return g_mod.attr(name);
}

// container[key]
inline py::object item(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline py::object item(py::handle container, const char* key) {
    return item(container, py::str(key));
}

// container.get(key, default)
inline py::object get(py::handle container, const char* key, py::handle fallback) {
    return container.attr("get")(key, fallback);
}

// Raises `type` built from one positional argument, the message.
[[noreturn]] void raise_with(py::handle type, py::handle message);
[[noreturn]] inline void raise_with(py::handle type, const char* message) {
    raise_with(type, py::str(message));
}

}  // namespace tidewell::service
