// tidewell.backtest._store: the prepared-data store and its normalisers.
//
// The functions here are the Python-facing behaviour; module.cpp only binds
// them. Names that a Python module would read at call time (numpy, pandas, the
// sibling functions, the logger, the clock) are read from the module object,
// and the store's methods call each other through `self`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/lookup.hpp"

namespace tidewell::store {
namespace py = pybind11;

extern ModuleRef g_mod;

// Normalisers and dataset keys (normalize.cpp).
py::object normalize_yyyymmdd(py::object date_value);
py::object normalize_date_index(py::object index);
py::object normalize_columns(py::object columns);
py::object clean_matrix(py::object matrix, py::object dtype);
py::object date_slice(py::object index, py::object start_date, py::object end_date);
py::object safe_path_part(py::object value);
py::object component_dataset_key(py::object component_name);

// pd.Index(seq[start:stop], name=name), built straight from the texts when
// every label is a str and pandas keeps text in Arrow storage.
py::object text_index(py::handle seq, Py_ssize_t start, Py_ssize_t stop, py::handle name);

// While one exists on the thread (for the length of one load), text_index
// builds each distinct (list, window, name) once and hands out views of it:
// the datasets of a store share their dates and most of their labels.
class IndexReuse {
  public:
    IndexReuse();
    ~IndexReuse();
    IndexReuse(const IndexReuse&) = delete;
    IndexReuse& operator=(const IndexReuse&) = delete;

    struct Entry {
        py::object seq;  // held, so that its address names it for the whole load
        Py_ssize_t start, stop;
        std::string name;
        py::object index;
    };
    std::vector<Entry> entries;

  private:
    IndexReuse* prev_;
};

// While one exists on the thread (for the length of one top-level call), the
// string dtype that pandas infers for text labels is asked for only once.
class TextDtypeScope {
  public:
    TextDtypeScope();
    ~TextDtypeScope();
    TextDtypeScope(const TextDtypeScope&) = delete;
    TextDtypeScope& operator=(const TextDtypeScope&) = delete;

    py::object dtype;
    bool known = false;

  private:
    bool active_;
};

// The store class: the catalogue and the manifest (catalogue.cpp).
py::object load_metadata(py::object self);
py::object manifest_payload(py::object metadata);
void write_manifest(py::object self, py::object base_dir, py::object metadata);

// The store class: its operations (store.cpp).
void store_init(py::object self, py::object store_dir, py::object matrix_dtype, py::object version,
                py::object float_dtype);
py::object write_matrix(py::object self, py::object base_dir, py::object key, py::object matrix,
                        py::object dtype);
py::object write_full(py::object self, py::object payload);
py::object load_matrix(py::object self, py::object info, py::object start_date, py::object end_date,
                       py::object mmap);
py::object missing_value_for_dtype(py::object dtype);
py::object load(py::object self, py::object start_date, py::object end_date, py::object keys,
                py::object mmap);
void rewrite_matrix_with_new_layout(py::object self, py::object info, py::object final_columns,
                                    py::object final_index, py::object new_index,
                                    py::object update_values);
py::object append_or_overwrite_tail(py::object self, py::object metadata, py::object key,
                                    py::object matrix);
py::object update_tail(py::object self, py::object payload);

// The catalogue reader's find_class: refuses every name (catalogue.cpp).
[[noreturn]] void refuse_class(py::object self, py::object module, py::object name);

// Set at module load: the unpickler class whose find_class refuses all.
void set_catalogue_unpickler(py::object cls);

}  // namespace tidewell::store
