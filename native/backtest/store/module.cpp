// tidewell.backtest._store: the on-disk store of prepared date x stock matrices
// (raw matrix files, a pickled catalogue and a JSON manifest) and the shared
// normalisers of dates, labels and matrices. This file only binds.
#include <pybind11/pybind11.h>

#include "backtest/store/store.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;
namespace st = tidewell::store;
using tidewell::def_method;
using tidewell::def_static;

PYBIND11_MODULE(_store, m) {
    st::g_mod.bind(m);
    m.doc() = "Prepared-data store: raw date x stock matrix files, catalogue and manifest.";

    m.attr("json") = py::module_::import("json");
    m.attr("os") = py::module_::import("os");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("time") = py::module_::import("time");
    m.attr("Iterable") = tidewell::import_attr("collections.abc", "Iterable");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("logger") = tidewell::import_attr("tidewell.logger", "logger");
    m.attr("_step_hook") = py::none();  // tests stop a writer at a named step through it

    m.def("normalize_yyyymmdd", &st::normalize_yyyymmdd, py::arg("date_value"),
          "Date-like value as 'YYYYMMDD' text; reduced text when it is no date; None when blank.");
    m.def("normalize_date_index", &st::normalize_date_index, py::arg("index"),
          "Row labels as 'YYYYMMDD' texts (one date parse for all that need it), name kept.");
    m.def("normalize_columns", &st::normalize_columns, py::arg("columns"),
          "Column labels as stripped texts; a '.0' after digits is dropped.");
    m.def("clean_matrix", &st::clean_matrix, py::arg("matrix"), py::arg("dtype") = py::none(),
          "A new table: dates normalised, unique and ascending; labels clean and unique "
          "(last kept); cast to dtype when given.");
    m.def("date_slice", &st::date_slice, py::arg("index"), py::arg("start_date"),
          py::arg("end_date"),
          "Row slice of the inclusive date window over an ascending list of date texts.");
    m.def("safe_path_part", &st::safe_path_part, py::arg("value"),
          "File-name-safe text: letters, digits, '-', '.', '_' kept, anything else '_'.");
    m.attr("COMPONENT_DATASET_PREFIX") = py::str("component__");
    m.def("component_dataset_key", &st::component_dataset_key, py::arg("component_name"),
          "Dataset key of an index-constituent matrix.");

    // The catalogue of a downloaded package is untrusted: its reader resolves
    // no class or function at all.
    py::object pickle = m.attr("pickle");
    py::object reader = tidewell::make_class(
        m, "_CatalogueUnpickler", py::make_tuple(pickle.attr("Unpickler")),
        "Unpickler of plain data: every class or function named by the file is refused.");
    tidewell::def_override(reader, "find_class", &st::refuse_class, py::arg("module"),
                           py::arg("name"));
    st::set_catalogue_unpickler(reader);

    py::object cls = tidewell::make_class(
        m, "BinaryPreparedDataStoreBase", py::tuple(),
        "二进制准备数据存储：每个数据集一个原始矩阵文件，附带元信息 metadata.pkl 与摘要 "
        "manifest.json。");
    def_method(cls, "__init__", &st::store_init, py::arg("store_dir"), py::arg("matrix_dtype"),
               py::arg("version"), py::arg("float_dtype"));
    def_method(cls, "load_metadata", &st::load_metadata, "Read the catalogue (plain data only).");
    def_static(cls, "_manifest_payload", &st::manifest_payload, py::arg("metadata"),
               "The manifest map built from a catalogue.");
    def_method(cls, "_write_manifest", &st::write_manifest, py::arg("base_dir"),
               py::arg("metadata"), "Write base_dir/manifest.json from the catalogue.");
    def_method(cls, "_write_matrix", &st::write_matrix, py::arg("base_dir"), py::arg("key"),
               py::arg("matrix"), py::arg("dtype"),
               "Clean and write one matrix file; return its catalogue entry.");
    def_method(cls, "write_full", &st::write_full, py::arg("payload"),
               "Write a whole store beside the store directory and swap it in.");
    def_method(cls, "_load_matrix", &st::load_matrix, py::arg("info"),
               py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
               py::arg("mmap") = true, "One dataset cut to the date window.");
    def_static(cls, "_missing_value_for_dtype", &st::missing_value_for_dtype, py::arg("dtype"),
               "False for bool, NaN for float and complex, else 0.");
    def_method(cls, "load", &st::load, py::arg("start_date") = py::none(),
               py::arg("end_date") = py::none(), py::arg("keys") = py::none(),
               py::arg("mmap") = true,
               "The requested datasets and every benchmark, cut to the date window.");
    def_method(cls, "_rewrite_matrix_with_new_layout", &st::rewrite_matrix_with_new_layout,
               py::arg("info"), py::arg("final_columns"), py::arg("final_index"),
               py::arg("new_index"), py::arg("update_values"),
               "Rebuild one matrix file in its new layout and replace it.");
    def_method(cls, "_append_or_overwrite_tail", &st::append_or_overwrite_tail, py::arg("metadata"),
               py::arg("key"), py::arg("matrix"),
               "Merge recent rows into one dataset's file and catalogue entry.");
    def_method(cls, "update_tail", &st::update_tail, py::arg("payload"),
               "Merge a payload of recent rows into every dataset; rewrite the catalogue.");
}
