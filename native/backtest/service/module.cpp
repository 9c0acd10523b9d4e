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

// Copies each imported object onto this module under its own name, so that later code can read it
// as a module attribute. If any import or attribute lookup here fails, the pybind11 error
// propagates out of module initialisation and the import of _service fails as a whole.
void import_names(py::module_& m) {
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("Path") = import_attr("pathlib", "Path");
    m.attr("TYPE_CHECKING") = import_attr("typing", "TYPE_CHECKING");
    m.attr("Union") = import_attr("typing", "Union");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("TideError") = import_attr("tidewell.exceptions", "TideError");
    m.attr("logger") = import_attr("tidewell.logger", "logger");
    // The factor-group core is imported eagerly here, unlike the strategy core.
    m.attr("core") = py::module_::import("tidewell.backtest._core");
    py::module_ pkg = py::module_::import("tidewell.backtest._pkg");
    // Each loop pulls the listed names out of one package module; a name absent from that module
    // raises when the accessor is converted during assignment.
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

// Runs after import_names, because it reads Union, Path and COMPONENT_FACTOR_NAMES back from the
// module attributes that import_names set; called earlier, each of those lookups would raise
// AttributeError.
void define_constants(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    // Subscripting typing.Union with a tuple is the C++ spelling of Union[str, int], the accepted
    // type of start_date and end_date.
    m.attr("DateLike") =
        m.attr("Union")[py::make_tuple(builtins.attr("str"), builtins.attr("int"))];

    // The home directory is read once, now; nothing is created on disk.
    py::object dir = m.attr("Path").attr("home")();
    // Each part is joined with the "/" operator, exactly as pathlib would in Python, giving
    // home/.tidewell/backtest_data/ followed by the last part; the folder names must match the
    // paths quoted in prepare_backtest_data's docstring.
    for (const char* part : {".tidewell", "backtest_data", "enviroment_data"}) {
        // PyNumber_TrueDivide returns a new reference or NULL on error, so its result goes through
        // steal_or_throw rather than being borrowed; the previous dir object is released when it
        // is reassigned.
        dir = sv::steal_or_throw(PyNumber_TrueDivide(dir.ptr(), py::str(part).ptr()));
    }
    m.attr("_DEFAULT_DATA_DIR") = dir;

    // "rq_index_components_new_000300.XSHG" -> "000300"
    py::dict universe;
    // Keeps the text after the last "_" and then the text before the first "."; a name with no "_"
    // or "." is used whole. When two names reduce to the same code, the later one in
    // COMPONENT_FACTOR_NAMES replaces the earlier in the dict.
    for (py::handle name : m.attr("COMPONENT_FACTOR_NAMES")) {
        py::object piece = name.attr("split")("_")[py::int_(-1)];
        universe[piece.attr("split")(".")[py::int_(0)]] = name;
    }
    m.attr("_UNIVERSE_TO_COMPONENT") = universe;
}

// Builds BacktestService through make_class with an empty bases tuple and attaches each service
// function as a method or static method; the keyword defaults written here are the ones Python
// callers see.
void define_service(py::module_& m) {
    py::object cls = tidewell::make_class(m, "BacktestService", py::tuple(),
                                          "因子回测服务,组合数据准备与计算两层。");
    // Borrows the sentinel object, which must already be set by the module initialiser; it lets a
    // parameter tell "not passed" apart from an explicit None.
    py::object missing = py::reinterpret_borrow<py::object>(sv::g_missing);

    def_method(cls, "__init__", &sv::service_init, py::arg("http"),
               tidewell::doc("http: the caller's HttpClient, kept in _http and never closed; only "
                             "the package download uses it (the refresh fetches through "
                             "tidewell.singleton.get_instance())."));
    def_method(
        cls, "prepare_backtest_data", &sv::prepare_backtest_data,
        tidewell::doc("Make the local data set present, complete and current; log its summary.\n\n"
                      "The data set lives in ~/.tidewell/backtest_data/enviroment_data (a store: "
                      "<key>.dat matrices, metadata.pkl, manifest.json). Without a catalogue the "
                      "benchmark package is downloaded (resumable part file "
                      "~/.tidewell/backtest_data/temp/benchmark.part) and unpacked; an incomplete "
                      "data set is deleted and downloaded again; beside a complete one, what a "
                      "killed preparation left (the part file, .unpack-* staging folders, an "
                      "empty wrapping folder) is removed. Then the last stored dates up to "
                      "today are rebuilt from the service and merged in (update_tail)."));
    // py::kw_only makes after_download keyword-only; its default is the sentinel, not None, so
    // refresh_to_latest can see whether a caller supplied it.
    def_method(cls, "_refresh_to_latest", &sv::refresh_to_latest, py::arg("store"), py::kw_only(),
               py::arg("after_download") = missing,
               "Rebuild the last stored dates up to today and merge them into the store.");
    // def_static binds functions that take no instance, so they receive store directly as their
    // first argument.
    def_static(cls, "_find_missing_datasets", &sv::find_missing_datasets, py::arg("store"),
               "What the catalogue lacks of a usable data set (empty when complete).");
    def_static(cls, "_validate_metadata", &sv::validate_metadata, py::arg("store"),
               "TideError unless a freshly unpacked package has a usable catalogue.");
    // action defaults to the sentinel as well, so passing None is distinguishable from omitting
    // it.
    def_static(cls, "_log_dataset_summary", &sv::log_dataset_summary, py::arg("store"),
               py::kw_only(), py::arg("action") = missing,
               "Log what preparation did and the latest stored date of every dataset.");
    def_method(cls, "load_backtest_data", &sv::load_backtest_data,
               tidewell::doc(
                   "The whole prepared data set, read into memory, as BacktestData.\n\n"
                   "BacktestData.data maps each dataset key to a DataFrame (index 'YYYYMMDD' "
                   "texts named \"DataDate\", columns stock codes; prices per share, rq_get_split "
                   "a per-share multiplier, rq_get_dividend cash per share, can_buy_stock / "
                   "cant_sell_stock bool) and \"benchmark_dict\" to {code: daily return Series "
                   "(fractions)}. Copies, not memory maps: the files may change afterwards. "
                   "Backtests only read it, so one load serves many backtests."));
    // Everything after py::kw_only (group_num through plot) must be passed by keyword. universe
    // defaults to None, meaning no index restriction; benchmark defaults to the code "000852".
    def_method(cls, "backtest", &sv::backtest, py::arg("factor"), py::arg("data"),
               py::arg("start_date"), py::arg("end_date"), py::arg("output_dir"),
               py::arg("plot_filename"), py::kw_only(), py::arg("group_num") = 20,
               py::arg("benchmark") = "000852", py::arg("universe") = py::none(),
               py::arg("rolling_window") = 0, py::arg("ascending") = false,
               py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
               py::arg("plot") = "long",
               tidewell::doc(
                   "Factor-group backtest on the window [start_date, end_date] -> BacktestResult."
                   "\n\n"
                   "factor: DataFrame of factor values, rows = dates, columns = stock codes; data: "
                   "BacktestData from load_backtest_data(); start_date / end_date: \"YYYYMMDD\" "
                   "text or int, both inclusive; output_dir: existing folder (not created); "
                   "plot_filename: str, the chart is output_dir/plot_filename.png.\n"
                   "group_num: 2..100 groups per day by factor rank (largest first unless "
                   "ascending); universe: index codes (\"000300\", \"000905\", \"000852\", "
                   "\"399303\", \"932000\") restricting the stocks, None for all; benchmark: "
                   "primary benchmark code; total_money / fee / rule_fee as for strategies; plot: "
                   "the chart layout handed to the factor-group core. Each group's equal "
                   "weights of one date are traded on the next date.\n"
                   "A UserWarning per cause when the factor's stock columns or dates do not "
                   "match the data's, the window holds no date of the data, the factor has no "
                   "finite value in it, or the benchmark is not in the data; when start_date or "
                   "end_date is no calendar date, the factor repeats a stock column or a date "
                   "(the last copy is kept), holds infinite values (taken as missing) or "
                   "group_num exceeds the stocks ranked on a typical date, total_money is not "
                   "positive and finite or a fee is negative; and, after the run, when no group "
                   "ever bought a lot."));
    // Has the same shape as backtest but without group_num, universe or ascending; plot defaults
    // to "large" here, where backtest uses "long".
    def_method(cls, "backtest_strategy", &sv::backtest_strategy, py::arg("strategy"),
               py::arg("data"), py::arg("start_date"), py::arg("end_date"), py::arg("output_dir"),
               py::arg("plot_filename"), py::kw_only(), py::arg("benchmark") = "000852",
               py::arg("rolling_window") = 0, py::arg("total_money") = 1e8, py::arg("fee") = 1e-4,
               py::arg("rule_fee") = 5e-4, py::arg("plot") = "large",
               tidewell::doc(
                   "Strategy backtest of target weights on [start_date, end_date] -> "
                   "StrategyBacktestResult.\n\n"
                   "strategy: DataFrame of target weights (fractions of total_money), rows = "
                   "dates, columns = stock codes; the weights of one date are traded on the next, "
                   "and a row whose weights are all missing is no signal (the next date is "
                   "skipped) while 0 means hold none. data: BacktestData; start_date / end_date: "
                   "\"YYYYMMDD\" text or int, both inclusive; output_dir: existing folder (not "
                   "created); plot_filename: str, charts output_dir/plot_filename.png and "
                   "plot_filename_weekly_net_value.png.\n"
                   "benchmark: primary benchmark code (\"000852\", \"000300\", \"000905\"); "
                   "rolling_window: > 1 smooths the weights; total_money: fixed capital; fee: "
                   "commission rate on buys and sells; rule_fee: levy rate on sells; plot: "
                   "\"large\" is the large layout, other text compact, None no chart.\n"
                   "Returns daily returns (fractions), cumulative net value (running sum, not "
                   "compounded), stats (annual returns in percent points, drawdowns and rates as "
                   "fractions) and the benchmark summary (fractions); see docs/backtests.md.\n"
                   "A UserWarning per cause when the weights' stock columns or dates do not "
                   "match the data's, the window holds no date of the data, the weights have no "
                   "finite value in it, or the benchmark is not in the data; when start_date or "
                   "end_date is no calendar date, the weights repeat a stock column or a date "
                   "(the last copy is kept) or a date's absolute weights add up to more than 1, "
                   "total_money is not positive and finite or a fee is negative; and, after the "
                   "run, when no lot was ever bought."));
    // This static helper produces a new data map cut to the window and does not modify the one it
    // is given.
    def_static(cls, "_slice_data", &sv::slice_data, py::arg("data"), py::arg("start_date"),
               py::arg("end_date"),
               "A new data map with every table and benchmark cut to the window.");
    // This one is an instance method, unlike its neighbours, and works on the close_price_valid
    // table of the given data for the window's dates.
    def_method(cls, "_apply_universe_filter", &sv::apply_universe_filter, py::arg("data"),
               py::arg("universe"), py::arg("start_date"), py::arg("end_date"),
               "Keep close_price_valid only where the stock belongs to one of the indexes.");
    def_static(cls, "_parse_universe", &sv::parse_universe, py::arg("universe"),
               "The universe argument as a list of index codes.");
    def_static(cls, "_factor_name", &sv::factor_name, py::arg("factor"),
               "The factor's name: its column axis name, its own name, or 'factor'.");
    // Converts the factor-group core's result together with the factor name from _factor_name into
    // the public BacktestResult type imported in import_names.
    def_static(cls, "_to_public_result", &sv::to_public_result, py::arg("core_result"),
               py::arg("factor_name"), "The factor-group core's result as BacktestResult.");
}

}  // namespace

// The steps run in a fixed order: bind the module handle, create the sentinel, import names,
// derive constants from them, then define the class, whose defaults borrow the sentinel.
// Reordering would leave a later step reading something not yet set.
PYBIND11_MODULE(_service, m) {
    // The module object is bound first, before any attribute is added to it.
    sv::g_mod.bind(m);
    m.doc() = "Backtest service: prepare, refresh and load the local data set; run backtests.";
    // Kept for the interpreter's life, as the module is.
    sv::g_missing = py::module_::import("builtins").attr("object")().release();

    // After these three calls the module holds the imported names, DateLike, _DEFAULT_DATA_DIR,
    // _UNIVERSE_TO_COMPONENT and BacktestService; no file is opened and no request is sent.
    import_names(m);
    define_constants(m);
    define_service(m);
}
