// The store bound to the prepared-data schema, with index-constituent datasets
// added to an existing store.
#include <pybind11/pybind11.h>

#include "backtest/prepare/prepare.hpp"

namespace tidewell::prepare {

using namespace pybind11::literals;

namespace {

PyObject* g_store_class = nullptr;  // kept for the interpreter's life

// super(BinaryPreparedDataStore, self)
py::object base_of(py::object self) {
    // Reads the class stored by set_store_class, so that function must run before any store method
    // reaches base_of.
    py::object super = py::module_::import("builtins").attr("super");
    return super(py::handle(g_store_class), self);
}

// The catalogue entry `key`, created as an empty map when absent or None.
py::object dict_entry(py::object catalogue, const char* key) {
    py::object value = catalogue.attr("get")(key);
    if (value.is_none()) {
        value = py::dict();
        // The new dict is stored by reference, so later writes to the returned value land in the
        // catalogue that is pickled afterwards.
        catalogue[py::str(key)] = value;
    }
    return value;
}

// Writes the pickled catalogue beside its final name and swaps it in, so that
// a crash leaves either the old catalogue or the new one, never a torn file.
void replace_catalogue(py::object self, py::object catalogue) {
    py::object pickle = mod("pickle");
    py::object blob =
        pickle.attr("dumps")(catalogue, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
    py::object target = self.attr("metadata_path");
    py::object os = py::module_::import("os");
    // The temporary name joins the target's name, the process id and a nanosecond clock, so two
    // writers, or two quick calls, do not share one temporary file; with_name keeps it in the
    // target's directory.
    py::object stamp = py::str("{}.tmp_{}_{}")
                           .format(target.attr("name"), os.attr("getpid")(),
                                   py::module_::import("time").attr("time_ns")());
    py::object tmp = target.attr("with_name")(stamp);
    try {
        tmp.attr("write_bytes")(blob);
        os.attr("replace")(tmp, target);
    } catch (...) {
        // A failed cleanup is swallowed so the original error is the one rethrown.
        try {
            tmp.attr("unlink")("missing_ok"_a = true);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace

void set_store_class(py::object cls) {
    // release() hands over the reference without dropping it, which keeps the class object alive
    // for the bare pointer held in g_store_class.
    g_store_class = cls.release().ptr();
}

void store_init(py::object self, py::object store_dir, py::object component_names) {
    check_list(component_names, "component_names", true);
    // The matrix schema comes from the component names and goes to the base initialiser with the
    // prepared-data version and the float storage dtype.
    py::object schema = mod("build_matrix_dtype")(component_names);
    base_of(self).attr("__init__")(store_dir, schema, mod("PREPARED_DATA_VERSION"),
                                   mod("FLOAT_STORAGE_DTYPE"));
}

py::object store_load(py::object self, py::object start_date, py::object end_date, py::object keys,
                      py::object mmap) {
    check_list(keys, "keys", true);
    // Without keys, only schema keys that the catalogue's datasets hold are loaded, in schema
    // order; a missing catalogue or datasets entry gives an empty key list.
    if (keys.is_none()) {
        py::object catalogue = self.attr("load_metadata")();
        py::object datasets = py::dict();
        if (!catalogue.is_none()) {
            py::object held = catalogue.attr("get")("datasets");
            if (!held.is_none()) datasets = held;
        }
        py::list present;
        for (py::handle key : py::iter(self.attr("matrix_dtype"))) {
            if (has(datasets, key)) present.append(key);
        }
        keys = present;
    }
    py::object out =
        base_of(self).attr("load")("start_date"_a = start_date, "end_date"_a = end_date,
                                   "keys"_a = keys, "mmap"_a = py::bool_(tidewell::truthy(mmap)));
    // PyDict_Check accepts dict subclasses; any other return type becomes a TypeError naming the
    // type.
    if (!PyDict_Check(out.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                     Py_TYPE(out.ptr())->tp_name);
        throw py::error_already_set();
    }
    return out;
}

py::list add_component_matrices(py::object self, py::object component_matrices,
                                py::object component_names) {
    check_dict(component_matrices, "component_matrices");
    check_list(component_names, "component_names");
    py::object catalogue = self.attr("load_metadata")();
    py::object datasets = dict_entry(catalogue, "datasets");
    py::object key_of = mod("component_dataset_key");
    py::object store_dir = self.attr("store_dir");
    py::object float_dtype = mod("FLOAT_STORAGE_DTYPE");

    py::list written;
    for (py::handle name : mod("parse_name_list")(component_names)) {
        py::object key = key_of(name);
        // Datasets already in the catalogue are never rewritten, even when a new matrix is given
        // for them.
        if (has(datasets, key)) continue;
        py::object matrix = dict_get(component_matrices, name);
        // Raising here leaves the catalogue file unchanged, since it is replaced only after the
        // loop.
        if (!has_rows(matrix)) {
            raise(PyExc_ValueError,
                  "缺失成分股矩阵为空，无法补充: " + py::str(name).cast<std::string>());
        }
        datasets[key] = self.attr("_write_matrix")(store_dir, key, matrix, float_dtype);
        written.append(name);
    }
    // When nothing new was written, the metadata and manifest are left as they were.
    if (PyList_GET_SIZE(written.ptr()) == 0) return py::list();

    py::object meta = dict_entry(catalogue, "meta");
    py::object parse = mod("parse_name_list");
    // Old names followed by the given ones, first occurrence kept: old ["a","b"] and given
    // ["b","c"] give ["a","b","c"].
    py::list joined = parse(meta.attr("get")("component_names"));
    for (py::handle name : component_names) joined.append(name);
    py::list names;
    py::set seen;
    for (py::handle name : parse(joined)) {
        if (seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    meta["component_names"] = names;
    py::dict keys;
    py::object old_keys = meta.attr("get")("component_dataset_keys");
    // Keys for names not in the merged list survive from the old map; every merged name gets its
    // key recomputed.
    if (!old_keys.is_none()) keys = py::dict(old_keys);
    for (py::handle name : names) keys[name] = key_of(name);
    meta["component_dataset_keys"] = keys;

    // One stamp for all three fields, so they always match.
    py::object stamp = now_text();
    catalogue["updated_at"] = stamp;
    meta["updated_at"] = stamp;
    meta["component_supplemented_at"] = stamp;

    // The catalogue is swapped in before the manifest is written from the same object.
    replace_catalogue(self, catalogue);
    self.attr("_write_manifest")(store_dir, catalogue);
    return written;
}

}  // namespace tidewell::prepare
