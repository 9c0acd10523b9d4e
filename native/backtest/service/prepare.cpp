// BacktestService: data preparation and refresh, completeness checks of the
// catalogue, the dataset summary log and loading.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backtest/service/service.hpp"
#include "common/args.hpp"
#include "common/query_service.hpp"
#include "common/raise.hpp"

namespace tidewell::service {

// mod() in service.hpp reads every module-level name from this reference when a call runs. A
// Python rebinding of any of those names is therefore seen by the next call.
ModuleRef g_mod;
// Compared by identity in refresh_to_latest and log_dataset_summary. A caller who leaves out the
// keyword gets a TypeError instead of the sentinel being used as a value.
py::handle g_missing;

namespace {

using tidewell::contains;
using tidewell::Side;
using tidewell::truthy;

// The messages raised as TideError, apart from kNoData, which load_backtest_data raises as
// FileNotFoundError. kEmptyDate stands in the summary for a dataset with no stored dates.
constexpr const char* kIncompletePackage = "回测基准数据包不完整,请删除回测数据目录后重新准备";
constexpr const char* kNoCatalogueAfterUnpack = "回测基准数据包解压后缺少元信息文件";
constexpr const char* kTailUpdateFailed = "回测数据增量更新失败:基准缺失或元信息不完整";
constexpr const char* kNoData = "未找到回测基准数据,请先调用 tidewell.prepare_backtest_data()";
constexpr const char* kComponentPrefix = "component__";
constexpr const char* kEmptyDate = "(空)";

// The base datasets without which a data set cannot be backtested.
constexpr const char* kRequiredKeys[] = {"close_price", "open_price", "can_buy_stock",
                                         "cant_sell_stock"};

// A new store object over the directory. prepare_backtest_data opens a fresh one after every
// change it makes to the directory instead of reusing the old object.
py::object open_store(py::handle store_dir) {
    return mod("BinaryPreparedDataStore")(store_dir);
}

// Whether the catalogue file exists is the only test of whether a data set is there at all. Its
// contents are checked separately by _find_missing_datasets and _validate_metadata.
bool catalogue_exists(const py::object& store) {
    return truthy(store.attr("metadata_path").attr("exists")());
}

// The catalogue as a map; a catalogue that holds none has nothing in it.
py::object read_catalogue(const py::object& store) {
    py::object metadata = store.attr("load_metadata")();
    if (metadata.is_none()) return py::dict();
    return metadata;
}

// An absent "datasets" entry reads as an empty map, so the later lookups see every dataset as
// missing instead of raising.
py::object datasets_of(const py::object& metadata) {
    return get(metadata, "datasets", py::dict());
}

// The stored row dates of `key`: an absent dataset or index is an empty list.
py::object index_of(const py::object& datasets, const char* key) {
    return get(get(datasets, key, py::dict()), "index", py::list());
}

// Called through self, so a Python override of _log_dataset_summary is the one that runs. action
// goes by keyword because that method requires it.
void log_summary(const py::object& self, const py::object& store, const char* action) {
    self.attr("_log_dataset_summary")(store, py::arg("action") = action);
}

}  // namespace

// Builds the exception by calling type with the message, then raises it through raise_obj. The
// header marks this noreturn, so callers need no return after it.
void raise_with(py::handle type, py::handle message) {
    tidewell::raise_obj(py::reinterpret_borrow<py::object>(type)(message));
}

// The HTTP client is kept for prepare_backtest_data, which hands it to the package download.
void service_init(py::object self, py::object http) {
    self.attr("_http") = http;
}

// Three stages, in this order: drop an existing store that lacks any dataset, download and
// validate a package if no catalogue remains, then refresh the tail. A first call downloads and
// passes after_download=true; a later call on a complete store only refreshes.
void prepare_backtest_data(py::object self) {
    py::object store_dir = mod("_DEFAULT_DATA_DIR");
    py::object store = open_store(store_dir);

    if (catalogue_exists(store)) {
        py::object missing = self.attr("_find_missing_datasets")(store);
        if (truthy(missing)) {
            // An incomplete store is removed whole, with errors ignored, so the download below
            // starts from an empty directory. The store is then reopened, because the old object
            // was built over the removed contents.
            mod("shutil").attr("rmtree")(store_dir, py::arg("ignore_errors") = true);
            store = open_store(store_dir);
        } else {
            // No download follows to clear what a kill left beside the store; the
            // package module's own function, looked up when the call runs.
            py::module_::import("tidewell.backtest._pkg").attr("_remove_leftovers")(store_dir);
        }
    }

    bool downloaded = false;
    // Reached on a first run, and also right after the removal above, since the reopened store has
    // no catalogue.
    if (!catalogue_exists(store)) {
        mod("download_benchmark_package")(self.attr("_http"), store_dir);
        // flatten_single_subdir runs on the unpacked directory before the store is reopened over
        // it. _validate_metadata then raises before any refresh if the package is incomplete.
        mod("flatten_single_subdir")(store_dir);
        store = open_store(store_dir);
        self.attr("_validate_metadata")(store);
        downloaded = true;
    }
    // after_download only picks the wording of the summary log line.
    self.attr("_refresh_to_latest")(store, py::arg("after_download") = downloaded);
}

// Rewrites the stored rows from TAIL_RELOAD_ROWS dates before the end through today. Example: 250
// close_price dates and TAIL_RELOAD_ROWS of 5 start the write at base_index[245]. If that date
// already compares >= today's YYYYMMDD text, nothing is written and only the summary is logged.
void refresh_to_latest(py::object self, py::object store, py::object after_download) {
    // The keyword is required: the sentinel default means the caller left it out.
    if (after_download.is(g_missing)) {
        PyErr_SetString(PyExc_TypeError,
                        "_refresh_to_latest() needs keyword-only argument after_download");
        throw py::error_already_set();
    }
    const bool after = truthy(after_download);
    py::object metadata = read_catalogue(store);
    // Uses item, not get, so a catalogue without "datasets" raises KeyError here, whereas the
    // checks treat it as an empty map.
    py::object datasets = item(metadata, "datasets");
    // Copied into a list so that positional indexing works, whatever sequence the catalogue holds.
    // An empty index means there is nothing to refresh from, and TideError is raised.
    py::list base_index = py::reinterpret_steal<py::list>(
        steal_or_throw(PySequence_List(index_of(datasets, "close_price").ptr())).release());
    const Py_ssize_t n = static_cast<Py_ssize_t>(base_index.size());
    if (n == 0) raise_with(mod("TideError"), kIncompletePackage);

    const long long reload = tidewell::arg_int64(mod("TAIL_RELOAD_ROWS"), "TAIL_RELOAD_ROWS");
    // Clamped at 0: with 3 stored rows and TAIL_RELOAD_ROWS of 5, the write starts at the first
    // date.
    const Py_ssize_t pos = n - reload > 0 ? static_cast<Py_ssize_t>(n - reload) : 0;
    py::object write_start = base_index[static_cast<size_t>(pos)];
    py::object write_end = mod("pd").attr("Timestamp").attr("now")().attr("strftime")("%Y%m%d");

    if (truthy(steal_or_throw(PyObject_RichCompare(write_start.ptr(), write_end.ptr(), Py_GE)))) {
        log_summary(self, store, after ? "已就绪" : "已是最新");
        return;
    }
    py::object payload = mod("build_incremental_write_window")(base_index, write_start, write_end);
    // A falsy return from update_tail counts as failure and is raised as TideError.
    if (!truthy(store.attr("update_tail")(payload))) {
        raise_with(mod("TideError"), kTailUpdateFailed);
    }
    log_summary(self, store, after ? "已就绪并更新" : "已更新");
}

// Collects every shortfall instead of stopping at the first one: an empty close_price index as a
// message text, each absent required key, a falsy benchmarks entry, and each component key from
// COMPONENT_FACTOR_NAMES that the catalogue lacks. prepare_backtest_data only tests whether the
// list is empty.
py::list find_missing_datasets(py::object store) {
    py::object metadata = read_catalogue(store);
    py::object datasets = datasets_of(metadata);
    py::list missing;
    if (!truthy(index_of(datasets, "close_price"))) missing.append("close_price 索引为空");
    for (const char* key : kRequiredKeys) {
        if (!contains(datasets, py::str(key))) missing.append(key);
    }
    if (!truthy(get(metadata, "benchmarks", py::none()))) missing.append("benchmarks");
    py::object to_key = mod("component_dataset_key");
    for (py::handle name : mod("COMPONENT_FACTOR_NAMES")) {
        py::object key = to_key(name);
        if (!contains(datasets, key)) missing.append(key);
    }
    return missing;
}

// Raises at the first problem, and every problem except a missing catalogue shares one message.
// Component datasets are not checked here, unlike in find_missing_datasets.
void validate_metadata(py::object store) {
    if (!catalogue_exists(store)) raise_with(mod("TideError"), kNoCatalogueAfterUnpack);
    py::object metadata = read_catalogue(store);
    py::object datasets = datasets_of(metadata);
    if (!truthy(index_of(datasets, "close_price"))) {
        raise_with(mod("TideError"), kIncompletePackage);
    }
    bool incomplete = false;
    for (const char* key : kRequiredKeys) {
        if (!contains(datasets, py::str(key))) incomplete = true;
    }
    if (incomplete || !truthy(get(metadata, "benchmarks", py::none()))) {
        raise_with(mod("TideError"), kIncompletePackage);
    }
}

void log_dataset_summary(py::object store, py::object action) {
    if (action.is(g_missing)) {
        PyErr_SetString(PyExc_TypeError,
                        "_log_dataset_summary() needs keyword-only argument action");
        throw py::error_already_set();
    }
    // action must be a str; it fills the %s of the header line.
    tidewell::check_str(action, "action", false, Side::Backtest);

    py::object metadata = read_catalogue(store);
    py::object datasets = datasets_of(metadata);
    py::object benchmarks = get(metadata, "benchmarks", py::dict());
    // The dataset keys the benchmarks point at. Those datasets are listed once, under their
    // benchmark label, and skipped under their own key.
    py::set benchmark_keys(benchmarks.attr("values")());

    // Latest stored date of a dataset: the last entry of its catalogue index.
    auto latest = [&](py::handle key) -> py::object {
        py::object index = get(datasets.attr("get")(key, py::dict()), "index", py::list());
        if (!truthy(index)) return py::str(kEmptyDate);
        // Takes index[-1]. A None last date passes through as it is, and any other non-str value
        // raises TypeError.
        py::object last = item(index, py::int_(-1));
        if (!last.is_none() && !PyUnicode_Check(last.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                         Py_TYPE(last.ptr())->tp_name);
            throw py::error_already_set();
        }
        return last;
    };

    std::vector<std::pair<py::object, py::object>> rows;
    py::str prefix(kComponentPrefix);
    for (py::handle key : datasets) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        // Component datasets are relabelled with the prefix removed, so "component__abc" is shown
        // as "成分股 abc".
        if (truthy(k.attr("startswith")(prefix))) {
            py::object label =
                py::str("成分股 ") + py::object(k.attr("replace")(prefix, py::str("")));
            rows.emplace_back(label, latest(k));
        } else if (contains(benchmark_keys, k)) {
            continue;
        } else {
            rows.emplace_back(k, latest(k));
        }
    }
    // Benchmarks come after all other rows. Each is labelled by its name and dated by the dataset
    // it maps to.
    for (auto entry : benchmarks.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object label = py::str("基准 ") + py::str(pair[0]);
        rows.emplace_back(label, latest(pair[1]));
    }

    py::object logger = mod("logger");
    logger.attr("info")("回测基准数据%s,各数据集最新日期:", action);
    // The width is the longest label as len() counts it, so the %-*s padding lines up every date
    // column.
    Py_ssize_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, static_cast<Py_ssize_t>(py::len(row.first)));
    for (const auto& row : rows) {
        logger.attr("info")("  %-*s  %s", py::int_(width), row.first, row.second);
    }
}

// Loads the whole stored range without memory-mapping; self is not used.
py::object load_backtest_data(py::object self) {
    (void)self;
    py::object store = open_store(mod("_DEFAULT_DATA_DIR"));
    // A missing catalogue raises FileNotFoundError rather than TideError, telling the caller to
    // run prepare_backtest_data first.
    if (!catalogue_exists(store)) raise_with(py::handle(PyExc_FileNotFoundError), kNoData);
    py::object payload =
        store.attr("load")(py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
                           py::arg("mmap") = false);
    return mod("BacktestData")(py::arg("data") = item(payload, "data"));
}

}  // namespace tidewell::service
