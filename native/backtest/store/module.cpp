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
using tidewell::doc;

// g_mod is bound to this module object before any attribute or function is added to it.
PYBIND11_MODULE(_store, m) {
    st::g_mod.bind(m);
    m.doc() = "Prepared-data store: raw date x stock matrix files, catalogue and manifest.";

    // Standard and third-party modules are imported once, when the extension loads, and kept as
    // attributes of this module. A missing numpy, pandas or tidewell.logger makes the import of
    // _store itself fail.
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

    // Every binding names its arguments with py::arg, so Python callers may pass them by keyword;
    // renaming an argument here breaks keyword callers.
    m.def("normalize_yyyymmdd", &st::normalize_yyyymmdd, py::arg("date_value"),
          doc("Date-like value as 'YYYYMMDD' text; reduced text when it is no date; None when "
              "blank.\n\n"
              "Any object: None or blank text gives None; 8 digits are kept as they are (no "
              "calendar check), 7 digits gain a trailing '0'; anything else is parsed as a date "
              "(20240102, '2024-01-02', date, datetime, Timestamp all give '20240102'). Text that "
              "does not parse comes back without '-', '.', '/' and cut to 8 characters, so the "
              "result is not always a valid date."));
    // Bound as a plain module function, separate from the store class, so it can be used without a
    // store instance.
    m.def("normalize_date_index", &st::normalize_date_index, py::arg("index"),
          doc("Row labels as 'YYYYMMDD' texts (one date parse for all that need it), name kept."
              "\n\nindex: any iterable of labels (list, tuple, pandas Index, numpy array); "
              "returns a new pandas Index of texts in the same order, named like the input."));
    // The returned Index has no name, unlike normalize_date_index, which keeps the input's name.
    m.def("normalize_columns", &st::normalize_columns, py::arg("columns"),
          doc("Column labels as stripped texts; a '.0' after digits is dropped.\n\n"
              "Returns a new pandas Index without a name; leading zeros lost earlier are not "
              "restored (pass stock codes as text)."));
    // dtype defaults to None, so the cast is optional and callers may pass only the matrix.
    m.def("clean_matrix", &st::clean_matrix, py::arg("matrix"), py::arg("dtype") = py::none(),
          doc("A new table: dates normalised, unique and ascending; labels clean and unique "
              "(last kept); cast to dtype when given.\n\n"
              "matrix: a DataFrame with one row per date and one column per stock code; the "
              "caller's table is never changed. dtype: anything DataFrame.astype accepts "
              "(\"float64\", \"bool\", a numpy dtype) or None for no cast. Rows whose date "
              "normalises to None are dropped."));
    // All three arguments are required, including the None meaning an open end; they take no
    // defaults here.
    m.def("date_slice", &st::date_slice, py::arg("index"), py::arg("start_date"),
          py::arg("end_date"),
          doc("Row slice of the inclusive date window over an ascending list of date texts.\n\n"
              "index: exactly a list of 'YYYYMMDD' texts; start_date, end_date: exactly str or "
              "None (open end); an int date such as 20240102 is a TypeError. Both ends are "
              "inclusive and normalised before comparing."));
    // Because stored catalogues refer to datasets by this text, any change to its mapping makes
    // existing stores name files differently.
    m.def("safe_path_part", &st::safe_path_part, py::arg("value"),
          doc("File-name-safe text: letters, digits, '-', '.', '_' kept, anything else '_'.\n\n"
              "Never empty; the same input always gives the same text (stored catalogues refer "
              "to datasets by it)."));
    // The prefix is written out here, separately from the function component_dataset_key, which
    // per its doc produces the same text; changing one requires changing the other.
    m.attr("COMPONENT_DATASET_PREFIX") = py::str("component__");
    m.def("component_dataset_key", &st::component_dataset_key, py::arg("component_name"),
          doc("Dataset key of an index-constituent matrix.\n\n"
              "'component__' followed by safe_path_part(component_name); component_name must be "
              "exactly str."));

    // The catalogue of a downloaded package is untrusted: its reader resolves
    // no class or function at all.
    py::object pickle = m.attr("pickle");
    // pickle calls Unpickler.find_class for every global a pickle stream refers to. A subclass
    // that overrides it therefore controls every class or function lookup made while reading the
    // catalogue.
    py::object reader = tidewell::make_class(
        m, "_CatalogueUnpickler", py::make_tuple(pickle.attr("Unpickler")),
        "Unpickler of plain data: every class or function named by the file is refused.");
    // refuse_class receives the module and name that the stream asked for and answers every lookup
    // through this hook.
    tidewell::def_override(reader, "find_class", &st::refuse_class, py::arg("module"),
                           py::arg("name"));
    // Registered only after find_class is overridden, so the class handed over already refuses
    // lookups.
    st::set_catalogue_unpickler(reader);

    // Created as a Python class with no bases, to which each method below is attached one by one
    // through def_method or def_static.
    py::object cls = tidewell::make_class(
        m, "BinaryPreparedDataStoreBase", py::tuple(),
        "二进制准备数据存储：每个数据集一个原始矩阵文件，附带元信息 metadata.pkl 与摘要 "
        "manifest.json。");
    // All four constructor arguments are required: none has a default.
    def_method(cls, "__init__", &st::store_init, py::arg("store_dir"), py::arg("matrix_dtype"),
               py::arg("version"), py::arg("float_dtype"),
               doc("store_dir: the store directory (str or Path). Only its parent directory is "
                   "created here; the store itself appears on the first write_full.\n"
                   "matrix_dtype: exactly a dict, dataset key -> numpy dtype name (\"float64\", "
                   "\"bool\"): the schema every write and tail update covers.\n"
                   "version: int recorded in the catalogue; float_dtype: exactly str, the storage "
                   "type of benchmark series.\n\n"
                   "Files: one raw row-major matrix per dataset (<key>.dat: rows = dates, columns "
                   "= stock codes), the catalogue metadata.pkl and manifest.json. One writing "
                   "process at a time."));
    // The catalogue is read through the unpickler class registered above, which accepts plain data
    // only.
    def_method(cls, "load_metadata", &st::load_metadata,
               doc("Read the catalogue (plain data only).\n\n"
                   "Returns the dict kept in metadata.pkl: version, created_at, updated_at, meta, "
                   "datasets (key -> file, dtype, shape, index, columns) and benchmarks (name -> "
                   "dataset key). FileNotFoundError when the store has none."));
    // Attached through def_static, unlike the def_method bindings around it.
    def_static(cls, "_manifest_payload", &st::manifest_payload, py::arg("metadata"),
               doc("The manifest map built from a catalogue."));
    // base_dir is passed explicitly rather than taken from the store, so the manifest can be
    // written into a directory other than store_dir, such as the temporary one write_full builds.
    def_method(cls, "_write_manifest", &st::write_manifest, py::arg("base_dir"),
               py::arg("metadata"), doc("Write base_dir/manifest.json from the catalogue."));
    // Like _write_manifest, it takes base_dir as an argument.
    def_method(cls, "_write_matrix", &st::write_matrix, py::arg("base_dir"), py::arg("key"),
               py::arg("matrix"), py::arg("dtype"),
               doc("Clean and write one matrix file; return its catalogue entry."));
    // payload is the only argument; the schema comes from matrix_dtype given to __init__.
    def_method(cls, "write_full", &st::write_full, py::arg("payload"),
               doc("Write a whole store beside the store directory and swap it in.\n\n"
                   "payload: exactly a dict {\"version\": ..., \"meta\": dict, \"data\": "
                   "{key: DataFrame for every key of matrix_dtype, ..., \"benchmark_dict\": "
                   "{name: Series of daily returns on 'YYYYMMDD' labels}}}. Each matrix has one "
                   "row per date and one column per stock code; it is cleaned (clean_matrix) and "
                   "cast to its schema dtype. \"version\" is not read; extra \"data\" entries are "
                   "ignored; a benchmark is stored as 'benchmark_' + safe_path_part(name).\n\n"
                   "The new store is written to '<name>.tmp_<ms>' beside store_dir and swapped in "
                   "with two renames; the old store is put back if the swap fails. Returns "
                   "store_dir."));
    // The window ends default to None and mmap to True, matching the defaults of load below.
    def_method(cls, "_load_matrix", &st::load_matrix, py::arg("info"),
               py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
               py::arg("mmap") = true, doc("One dataset cut to the date window."));
    // Attached through def_static; the only input is dtype.
    def_static(cls, "_missing_value_for_dtype", &st::missing_value_for_dtype, py::arg("dtype"),
               doc("False for bool, NaN for float and complex, else 0."));
    // Every argument has a default, so load() with no arguments returns every dataset and every
    // benchmark over all dates, memory-mapped.
    def_method(cls, "load", &st::load, py::arg("start_date") = py::none(),
               py::arg("end_date") = py::none(), py::arg("keys") = py::none(),
               py::arg("mmap") = true,
               doc("The requested datasets and every benchmark, cut to the date window.\n\n"
                   "start_date, end_date: 'YYYYMMDD' text or None (open end), both inclusive. "
                   "keys: None for every dataset of the catalogue, or exactly a list of dataset "
                   "keys.\n"
                   "Returns {\"version\", \"meta\", \"data\"}: \"data\" maps each key to a "
                   "DataFrame (index 'YYYYMMDD' texts named \"DataDate\", columns stock codes), "
                   "then \"benchmark_dict\" maps each benchmark name to a Series named "
                   "\"composite_return\".\n\n"
                   "mmap=True: each table's values are a read-only memory map of its file (nothing "
                   "copied; writing raises). A later in-place tail update of the same store shows "
                   "through it; a tail update that re-lays a file out (new stock columns, dates "
                   "inserted between stored ones) replaces that file, and tables already loaded "
                   "keep the old contents. mmap=False copies the rows; the tables no longer "
                   "depend on the files."));
    // All five arguments are required.
    def_method(cls, "_rewrite_matrix_with_new_layout", &st::rewrite_matrix_with_new_layout,
               py::arg("info"), py::arg("final_columns"), py::arg("final_index"),
               py::arg("new_index"), py::arg("update_values"),
               doc("Rebuild one matrix file in its new layout and replace it."));
    // metadata, key and matrix are all required; none has a default.
    def_method(cls, "_append_or_overwrite_tail", &st::append_or_overwrite_tail, py::arg("metadata"),
               py::arg("key"), py::arg("matrix"),
               doc("Merge recent rows into one dataset's file and catalogue entry."));
    // Bound last. update_tail takes only the payload and, per its doc, returns a bool rather than
    // raising when a payload benchmark is missing from the catalogue.
    def_method(cls, "update_tail", &st::update_tail, py::arg("payload"),
               doc("Merge a payload of recent rows into every dataset; rewrite the catalogue.\n\n"
                   "payload: exactly a dict of the same shape as for write_full (\"meta\" and "
                   "\"data\" with every key of matrix_dtype and \"benchmark_dict\"), holding "
                   "recent rows only. Payload rows replace stored rows of the same date, later "
                   "dates are appended, new stock columns are added on the right; stored dates and "
                   "columns are never dropped.\n"
                   "Returns True when every dataset was merged and metadata.pkl and manifest.json "
                   "were rewritten; False (catalogue untouched) when a payload benchmark is not in "
                   "the catalogue. Every lookup is checked before any file is touched."));
}
