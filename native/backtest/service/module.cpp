// tidewell.backtest._service: the backtest service. This file only binds.
//
// Loading imports the package download, the builder, the store's normalisers,
// the factor-group core and the result types, then sets the module constants;
// it touches no file and makes no request. The strategy core is imported by the
// first strategy backtest, not here.
#include <pybind11/pybind11.h>

#include "backtest/service/service.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;
namespace sv = tidewell::service;
using tidewell::def_method;
using tidewell::def_static;
using tidewell::import_attr;

namespace {

void import_names(py::module_& m) {
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("Path") = import_attr("pathlib", "Path");
    m.attr("TYPE_CHECKING") = import_attr("typing", "TYPE_CHECKING");
    m.attr("Union") = import_attr("typing", "Union");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("TideError") = import_attr("tidewell.exceptions", "TideError");
    m.attr("logger") = import_attr("tidewell.logger", "logger");
    m.attr("core") = py::module_::import("tidewell.backtest._core");
    py::module_ pkg = py::module_::import("tidewell.backtest._pkg");
    for (const char* name : {"download_benchmark_package", "flatten_single_subdir"}) {
        m.attr(name) = pkg.attr(name);
    }
    py::module_ prepare = py::module_::import("tidewell.backtest._prepare");
    for (const char* name :
         {"COMPONENT_FACTOR_NAMES", "TAIL_RELOAD_ROWS", "BinaryPreparedDataStore",
          "build_incremental_write_window", "component_dataset_key"}) {
        m.attr(name) = prepare.attr(name);
    }
    py::module_ store = py::module_::import("tidewell.backtest._store");
    for (const char* name : {"clean_matrix", "normalize_yyyymmdd"}) {
        m.attr(name) = store.attr(name);
    }
    py::module_ result = py::module_::import("tidewell.backtest.result");
    for (const char* name : {"BacktestData", "BacktestResult", "StrategyBacktestResult"}) {
        m.attr(name) = result.attr(name);
    }
}

void define_constants(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    m.attr("DateLike") =
        m.attr("Union")[py::make_tuple(builtins.attr("str"), builtins.attr("int"))];

    // The home directory is read once, now; nothing is created on disk.
    py::object dir = m.attr("Path").attr("home")();
    for (const char* part : {".tidewell", "backtest_data", "enviroment_data"}) {
        dir = sv::steal_or_throw(PyNumber_TrueDivide(dir.ptr(), py::str(part).ptr()));
    }
    m.attr("_DEFAULT_DATA_DIR") = dir;

    // "rq_index_components_new_000300.XSHG" -> "000300"
    py::dict universe;
    for (py::handle name : m.attr("COMPONENT_FACTOR_NAMES")) {
        py::object piece = name.attr("split")("_")[py::int_(-1)];
        universe[piece.attr("split")(".")[py::int_(0)]] = name;
    }
    m.attr("_UNIVERSE_TO_COMPONENT") = universe;
}

void define_service(py::module_& m) {
    py::object cls = tidewell::make_class(m, "BacktestService", py::tuple(),
                                          "因子回测服务,组合数据准备与计算两层。");
    py::object missing = py::reinterpret_borrow<py::object>(sv::g_missing);

    def_method(cls, "__init__", &sv::service_init, py::arg("http"));
    def_method(cls, "prepare_backtest_data", &sv::prepare_backtest_data,
               "Make the local data set present, complete and current; log its summary.");
    def_method(cls, "_refresh_to_latest", &sv::refresh_to_latest, py::arg("store"), py::kw_only(),
               py::arg("after_download") = missing,
               "Rebuild the last stored dates up to today and merge them into the store.");
    def_static(cls, "_find_missing_datasets", &sv::find_missing_datasets, py::arg("store"),
               "What the catalogue lacks of a usable data set (empty when complete).");
    def_static(cls, "_validate_metadata", &sv::validate_metadata, py::arg("store"),
               "TideError unless a freshly unpacked package has a usable catalogue.");
    def_static(cls, "_log_dataset_summary", &sv::log_dataset_summary, py::arg("store"),
               py::kw_only(), py::arg("action") = missing,
               "Log what preparation did and the latest stored date of every dataset.");
    def_method(cls, "load_backtest_data", &sv::load_backtest_data,
               "The whole prepared data set, read into memory, as BacktestData.");
    def_method(cls, "backtest", &sv::backtest, py::arg("factor"), py::arg("data"),
               py::arg("start_date"), py::arg("end_date"), py::arg("output_dir"),
               py::arg("plot_filename"), py::kw_only(), py::arg("group_num") = 20,
               py::arg("benchmark") = "000852", py::arg("universe") = py::none(),
               py::arg("rolling_window") = 0, py::arg("ascending") = false,
               py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
               py::arg("plot") = "long",
               "Factor-group backtest on the window [start_date, end_date] -> BacktestResult.\n\n"
               "factor: pandas.DataFrame, data: BacktestData, start_date/end_date: str | int,\n"
               "output_dir: str | Path, plot_filename: str, group_num: int (2..100),\n"
               "benchmark/universe: str | list[str] | None, rolling_window: int,\n"
               "ascending: bool, total_money/fee/rule_fee: float, plot: str.");
    def_method(cls, "backtest_strategy", &sv::backtest_strategy, py::arg("strategy"),
               py::arg("data"), py::arg("start_date"), py::arg("end_date"), py::arg("output_dir"),
               py::arg("plot_filename"), py::kw_only(), py::arg("benchmark") = "000852",
               py::arg("rolling_window") = 0, py::arg("total_money") = 1e8, py::arg("fee") = 1e-4,
               py::arg("rule_fee") = 5e-4, py::arg("plot") = "large",
               "Strategy backtest of target weights on [start_date, end_date] -> "
               "StrategyBacktestResult.\n\n"
               "strategy: pandas.DataFrame, data: BacktestData, start_date/end_date: str | int,\n"
               "output_dir: str | Path, plot_filename: str, benchmark: str | list[str] | None,\n"
               "rolling_window: int, total_money/fee/rule_fee: float, plot: str | None.");
    def_static(cls, "_slice_data", &sv::slice_data, py::arg("data"), py::arg("start_date"),
               py::arg("end_date"),
               "A new data map with every table and benchmark cut to the window.");
    def_method(cls, "_apply_universe_filter", &sv::apply_universe_filter, py::arg("data"),
               py::arg("universe"), py::arg("start_date"), py::arg("end_date"),
               "Keep close_price_valid only where the stock belongs to one of the indexes.");
    def_static(cls, "_parse_universe", &sv::parse_universe, py::arg("universe"),
               "The universe argument as a list of index codes.");
    def_static(cls, "_factor_name", &sv::factor_name, py::arg("factor"),
               "The factor's name: its column axis name, its own name, or 'factor'.");
    def_static(cls, "_to_public_result", &sv::to_public_result, py::arg("core_result"),
               py::arg("factor_name"), "The factor-group core's result as BacktestResult.");
}

}  // namespace

PYBIND11_MODULE(_service, m) {
    sv::g_mod.bind(m);
    m.doc() = "Backtest service: prepare, refresh and load the local data set; run backtests.";
    // Kept for the interpreter's life, as the module is.
    sv::g_missing = py::module_::import("builtins").attr("object")().release();

    import_names(m);
    define_constants(m);
    define_service(m);
}
