// tidewell.backtest._prepare: the prepared-data builder.
//
// The functions here are the Python-facing behaviour; module.cpp only binds
// them. Imported names (pandas, numpy, the store's helpers, get_instance,
// NetworkError) are read from the module object when a call runs, and the
// classes' methods call each other through `self`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/args.hpp"
#include "common/lookup.hpp"

namespace tidewell::prepare {
namespace py = pybind11;

extern ModuleRef g_mod;

inline py::object mod(const char* name) {
    return g_mod.attr(name);
}

inline py::object steal_or_throw(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// container[key]
inline py::object item(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline py::object item(py::handle container, const char* key) {
    return item(container, py::str(key));
}

// key in container
inline bool has(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has(py::handle container, const char* key) {
    return has(container, py::str(key));
}

// mapping.get(key) for an exact dict: a borrowed value or None.
inline py::object dict_get(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

inline Py_ssize_t length(py::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// A table has data when it is not None and has at least one row.
inline bool has_rows(py::handle table) {
    return !table.is_none() && length(table) > 0;
}

// The built-in type str (for astype(str)).
inline py::object str_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

// A new table with no rows and no columns.
inline py::object empty_table() {
    return mod("pd").attr("DataFrame")();
}

// Raises `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Whether the error being handled is the module's NetworkError (or derived).
bool is_network_error(py::error_already_set& e);

// The local wall-clock time as pandas writes it (ISO, no zone).
py::object now_text();

inline void check_str(py::handle v, const char* name, bool allow_none = false) {
    tidewell::check_str(v, name, allow_none, Side::Backtest);
}
inline void check_list(py::handle v, const char* name, bool allow_none = false) {
    tidewell::check_list(v, name, allow_none, Side::Backtest);
}
inline void check_dict(py::handle v, const char* name, bool allow_none = false) {
    tidewell::check_dict(v, name, allow_none, Side::Backtest);
}

// Module functions (names.cpp).
py::list parse_name_list(py::object raw_values);
py::list get_component_factor_names();
py::dict build_matrix_dtype(py::object component_names);
py::object series_to_yyyymmdd(py::object values);
py::object payload_slice_from_date(py::object payload, py::object write_start_date);
py::object build_incremental_write_window(py::object base_index, py::object write_start_date,
                                          py::object write_end_date);

// The store class (store.cpp). `set_store_class` records the class object, as
// the zero-argument super() of a Python method would see it.
void set_store_class(py::object cls);
void store_init(py::object self, py::object store_dir, py::object component_names);
py::object store_load(py::object self, py::object start_date, py::object end_date, py::object keys,
                      py::object mmap);
py::list add_component_matrices(py::object self, py::object component_matrices,
                                py::object component_names);

// Factor tables to matrices (reshape.cpp).
py::dict factors_to_matrices(py::object self, py::object df, py::object names);

// The builder (builder.cpp).
void builder_init(py::object self, py::object start_date, py::object end_date);
py::object normalize_ddb_backtest_date(py::object date_value);
py::object tw_factor_date(py::object date_value);
py::object empty_like(py::object reference, py::object fill_value);
py::object read_normal_factor_matrix(py::object self, py::object name);
py::dict read_normal_factor_batch(py::object self, py::object names);
py::object read_or_empty(py::object self, py::object name, py::object reference, py::object batch);
py::object batch_or_read(py::object self, py::object batch, py::object name);
py::dict component_matrices(py::object self, py::object component_names, py::object batch);
py::object format_benchmark_daily_return(py::object self, py::object df, py::object benchmark_name,
                                         py::object index_code);
py::dict read_benchmark_dict(py::object self);
py::tuple read_source_data(py::object self, py::object incremental);
py::dict assemble_payload(py::object self, py::object data, py::object component_matrices,
                          py::object benchmark_dict, py::object component_names,
                          py::object meta_time_key);
py::dict build_from_matrices(py::object self, py::object source);
py::object build_payload(py::object self, py::object incremental, py::object meta_time_key);
py::object build(py::object self);
py::object build_incremental(py::object self);

}  // namespace tidewell::prepare
