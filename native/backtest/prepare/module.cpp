// tidewell.backtest._prepare: the prepared-data builder. Schema and name lists,
// the store with index-constituent datasets, the builder that turns the
// service's factor tables and index bars into a payload, and the incremental
// write window. This file only binds.
#include <pybind11/pybind11.h>

#include <cmath>

#include "backtest/prepare/prepare.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;
namespace pr = tidewell::prepare;
using tidewell::def_method;
using tidewell::def_static;

namespace {

py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace

PYBIND11_MODULE(_prepare, m) {
    // Binds g_mod before anything else: every function in the prepare namespace reads pandas,
    // numpy, the store helpers and the classes through mod(), which resolves names on this module
    // object when a call runs.
    pr::g_mod.bind(m);
    m.doc() =
        "回测准备数据构建：准备数据结构与因子名单、带成分股扩展的存储、增量构建器与写入窗口。";

    // The implementation reads each of these imports by attribute name, so renaming or removing
    // one breaks every call that reaches mod() with that name.
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("Union") = tidewell::import_attr("typing", "Union");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("NetworkError") = tidewell::import_attr("tidewell.exceptions", "NetworkError");
    m.attr("get_instance") = tidewell::import_attr("tidewell.singleton", "get_instance");
    // Re-exports the store helpers. BinaryPreparedDataStore below derives from
    // BinaryPreparedDataStoreBase, and build_matrix_dtype and payload_slice_from_date call
    // component_dataset_key and normalize_yyyymmdd through the module.
    py::module_ store = py::module_::import("tidewell.backtest._store");
    for (const char* name : {"BinaryPreparedDataStoreBase", "clean_matrix", "component_dataset_key",
                             "normalize_yyyymmdd"})
        m.attr(name) = store.attr(name);

    // Builds typing.Union[str, Path] by subscripting Union with a tuple, which is what the Python
    // expression Union[str, Path] does.
    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    m.attr("PathLike") = m.attr("Union")[py::make_tuple(str_type, m.attr("Path"))];
    // The storage dtypes are kept as dtype name strings because they become the values of the
    // schema dicts built below.
    m.attr("FLOAT_STORAGE_DTYPE") = py::str("float64");
    m.attr("BOOL_STORAGE_DTYPE") = py::str("bool");
    m.attr("TAIL_RELOAD_ROWS") = py::int_(2);
    m.attr("PREPARED_DATA_VERSION") = py::int_(1);
    // With component_names None, these names pass through parse_name_list, and build_matrix_dtype
    // gives each one a float64 dataset under component_dataset_key(name).
    m.attr("COMPONENT_FACTOR_NAMES") =
        str_list({"rq_index_components_new_000300.XSHG", "rq_index_components_new_000905.XSHG",
                  "rq_index_components_new_000852.XSHG", "rq_index_components_new_399303.XSHE",
                  "rq_index_components_new_932000.INDX"});
    py::dict benchmarks;
    benchmarks["000852"] = "000852.XSHG";
    benchmarks["000300"] = "000300.XSHG";
    benchmarks["000905"] = "000905.XSHG";
    m.attr("BENCHMARK_INDEX_CODES") = benchmarks;
    // BUILD_INPUT_NAMES is the required names followed by the optional ones, in the order listed
    // here. The loops append the same str objects rather than copies.
    py::list required = str_list({"rq_industry_exposure_new", "limit_down", "limit_up", "Close",
                                  "Open", "tick_vwap_price_935_1005", "tick_vwap_price_925_1000"});
    py::list optional = str_list({"split_coefficient_to", "rq_get_dividend", "rq_is_suspended"});
    m.attr("REQUIRED_FACTOR_NAMES") = required;
    m.attr("OPTIONAL_FACTOR_NAMES") = optional;
    py::list inputs;
    for (py::handle n : required) inputs.append(n);
    for (py::handle n : optional) inputs.append(n);
    m.attr("BUILD_INPUT_NAMES") = inputs;
    py::object f = m.attr("FLOAT_STORAGE_DTYPE");
    py::object b = m.attr("BOOL_STORAGE_DTYPE");
    // The base schema in insertion order: nine float datasets, the two bool trade masks, then
    // forward_return_rank_cache. That makes the twelve base datasets the store docstring counts.
    // build_matrix_dtype copies this order and appends the constituent datasets after it.
    py::dict base;
    for (const char* key :
         {"industry_matrix", "close_price", "open_price", "close_price_valid", "prev_close",
          "buy_price", "sell_price", "rq_get_split", "rq_get_dividend"})
        base[key] = f;
    base["can_buy_stock"] = b;
    base["cant_sell_stock"] = b;
    base["forward_return_rank_cache"] = f;
    m.attr("BASE_MATRIX_DTYPE") = base;

    m.def(
        "parse_name_list", &pr::parse_name_list, py::arg("raw_values"),
        tidewell::doc(
            "Names from None, a text (split on ',', '，', '；', ';' and newlines) or an iterable; "
            "stripped, blanks dropped, order and repeats kept."));
    m.def("get_component_factor_names", &pr::get_component_factor_names,
          tidewell::doc("A new list of the built-in index-constituent factor names."));
    // With component_names defaulting to None, the schema uses the built-in constituent names.
    m.def("build_matrix_dtype", &pr::build_matrix_dtype, py::arg("component_names") = py::none(),
          tidewell::doc("The prepared-data schema: the base datasets, then one float64 dataset per "
                        "index-constituent name."));
    m.def(
        "series_to_yyyymmdd", &pr::series_to_yyyymmdd, py::arg("values"),
        tidewell::doc("Dates as a series of 'YYYYMMDD' texts; unparseable dates become missing."));
    m.def("payload_slice_from_date", &pr::payload_slice_from_date, py::arg("payload"),
          py::arg("write_start_date"),
          tidewell::doc(
              "A new payload whose matrices and benchmark series keep the rows dated on or after "
              "write_start_date."));
    // The implementation finds GroupPreparedDataBuilder and payload_slice_from_date through the
    // module when it runs. The class registered below must therefore keep that name on m.
    m.def("build_incremental_write_window", &pr::build_incremental_write_window,
          py::arg("base_index"), py::arg("write_start_date"), py::arg("write_end_date"),
          tidewell::doc(
              "Incremental build from the stored day before the write start, cut back to the write "
              "window.\n\n"
              "base_index: list of the stored 'YYYYMMDD' dates (ascending); write_start_date, "
              "write_end_date: str dates (normalize_yyyymmdd forms). Fetches through "
              "tidewell.singleton.get_instance() (call tidewell.init first); writes nothing. "
              "Returns a payload for BinaryPreparedDataStoreBase.update_tail."));

    // The store class is created with BinaryPreparedDataStoreBase as its only base.
    // set_store_class records the resulting class object so the overriding __init__ and load can
    // reach the base implementations the way a zero-argument super() would.
    py::object store_cls = tidewell::make_class(
        m, "BinaryPreparedDataStore", py::make_tuple(m.attr("BinaryPreparedDataStoreBase")),
        "带成分股扩展的二进制准备数据存储。");
    pr::set_store_class(store_cls);
    // __init__ and load are bound with def_override because they replace the base class methods of
    // the same name. add_component_matrices is a new method.
    tidewell::def_override(
        store_cls, "__init__", &pr::store_init, py::arg("store_dir"),
        py::arg("component_names") = py::none(),
        tidewell::doc("store_dir: the store directory (str or Path); only its parent is created "
                      "here. component_names: list of index-constituent factor names, None for "
                      "COMPONENT_FACTOR_NAMES. The schema is build_matrix_dtype(component_names): "
                      "the twelve base datasets (prices per share, rq_get_split a per-share "
                      "multiplier, rq_get_dividend cash per share, bool trade masks), then one "
                      "float64 'component__<name>' mask per constituent name; version 1."));
    tidewell::def_override(
        store_cls, "load", &pr::store_load, py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(), py::arg("keys") = py::none(), py::arg("mmap") = true,
        tidewell::doc("Load the schema datasets that the catalogue holds (or the given keys).\n\n"
                      "As BinaryPreparedDataStoreBase.load: 'YYYYMMDD' window ends (inclusive, "
                      "None open), mmap=True gives read-only views of the files."));
    def_method(
        store_cls, "add_component_matrices", &pr::add_component_matrices,
        py::arg("component_matrices"), py::arg("component_names"),
        tidewell::doc("Write the index-constituent datasets the store lacks; return the names "
                      "written.\n\n"
                      "component_matrices: exactly a dict, name -> DataFrame (rows "
                      "'YYYYMMDD', columns stock codes); component_names: exactly a list. "
                      "Files are written into the live store and the catalogue is "
                      "rewritten."));

    // The builder has no base classes. As the header notes, its methods call one another through
    // self, so the underscore-prefixed names bound below are what build() and build_incremental()
    // look up and must stay as bound.
    py::object cls = tidewell::make_class(m, "GroupPreparedDataBuilder", py::tuple(),
                                          "回测准备数据增量构建器。");
    def_method(cls, "__init__", &pr::builder_init, py::arg("start_date"), py::arg("end_date"),
               tidewell::doc("start_date, end_date: exactly str, the build window in any form "
                             "normalize_yyyymmdd reads (\"20240101\", \"2024-01-01\"). Nothing is "
                             "fetched here; build() and build_incremental() fetch through "
                             "tidewell.singleton.get_instance(), so call tidewell.init first."));
    // The date normalizers and _empty_like are bound as static methods, so they can be called on
    // the class without an instance.
    def_static(cls, "_normalize_ddb_backtest_date", &pr::normalize_ddb_backtest_date,
               py::arg("date_value"));
    def_static(cls, "_tw_factor_date", &pr::tw_factor_date, py::arg("date_value"));
    // fill_value defaults to a float NaN, so an empty_like table is all-missing unless another
    // fill value is passed.
    def_static(cls, "_empty_like", &pr::empty_like, py::arg("reference"),
               py::arg("fill_value") = py::float_(std::nan("")));
    def_method(cls, "_read_normal_factor_matrix", &pr::read_normal_factor_matrix, py::arg("name"));
    def_method(cls, "_tw_factors_to_matrices", &pr::factors_to_matrices, py::arg("df"),
               py::arg("names"));
    def_method(cls, "_read_normal_factor_batch", &pr::read_normal_factor_batch, py::arg("names"));
    // batch defaults to None, which is passed through unchanged to read_or_empty and
    // component_matrices.
    def_method(cls, "_read_or_empty", &pr::read_or_empty, py::arg("name"), py::arg("reference"),
               py::arg("batch") = py::none());
    def_method(cls, "_batch_or_read", &pr::batch_or_read, py::arg("batch"), py::arg("name"));
    def_method(cls, "_component_matrices", &pr::component_matrices, py::arg("component_names"),
               py::arg("batch") = py::none());
    def_method(cls, "_format_benchmark_daily_return", &pr::format_benchmark_daily_return,
               py::arg("df"), py::arg("benchmark_name"), py::arg("index_code"));
    def_method(cls, "_read_benchmark_dict", &pr::read_benchmark_dict);
    def_method(cls, "_read_source_data", &pr::read_source_data, py::arg("incremental"));
    def_method(cls, "_assemble_payload", &pr::assemble_payload, py::arg("data"),
               py::arg("component_matrices"), py::arg("benchmark_dict"), py::arg("component_names"),
               py::arg("meta_time_key"));
    def_method(cls, "_build_from_matrices", &pr::build_from_matrices, py::arg("source"));
    // Both public entry points go through _build_payload, which takes the incremental flag and a
    // meta_time_key.
    def_method(cls, "_build_payload", &pr::build_payload, py::arg("incremental"),
               py::arg("meta_time_key"));
    def_method(cls, "build", &pr::build,
               tidewell::doc("Full build: every factor read alone.\n\n"
                             "Returns a payload {\"version\": 1, \"meta\", \"data\"} for "
                             "BinaryPreparedDataStoreBase.write_full: one DataFrame per schema key "
                             "(rows 'YYYYMMDD', columns stock codes), then \"benchmark_dict\" "
                             "(code -> daily return Series). The service sends splits and "
                             "dividends per 10 shares; here they are divided by 10 (dividends "
                             "also x 0.9), so rq_get_split is a per-share multiplier and "
                             "rq_get_dividend cash per share. Writes nothing."));
    def_method(cls, "build_incremental", &pr::build_incremental,
               tidewell::doc("Incremental build: one batched factor request with per-name "
                             "fallbacks.\n\nSame payload and units as build(), for update_tail."));
}
