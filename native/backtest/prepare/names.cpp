// Name lists, the schema, date texts and the incremental write window.
#include <pybind11/pybind11.h>

#include "backtest/prepare/prepare.hpp"

namespace tidewell::prepare {

using namespace pybind11::literals;

// The module reference that every mod() lookup goes through; it stays unbound until
// PYBIND11_MODULE calls g_mod.bind.
ModuleRef g_mod;

// Sets the Python error indicator, then throws error_already_set; pybind11 turns that back into
// the Python exception at the binding boundary. The header declares it [[noreturn]].
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// matches() tests the pending exception against NetworkError as an isinstance check would, so
// subclasses also count.
bool is_network_error(py::error_already_set& e) {
    return e.matches(mod("NetworkError"));
}

py::object now_text() {
    return mod("pd").attr("Timestamp").attr("now")().attr("isoformat")();
}

// Only a str is split. Other iterables are taken item by item. Example: "a; b\n\n c,a" becomes "a,
// b,, c,a", which splits to ["a", " b", "", " c", "a"]; stripping and dropping blanks gives ["a",
// "b", "c", "a"], with the repeat kept.
py::list parse_name_list(py::object raw_values) {
    py::list out;
    if (raw_values.is_none()) return out;
    py::object items;
    if (PyUnicode_Check(raw_values.ptr())) {
        py::object text = raw_values;
        for (const char* from : {"\xEF\xBC\x8C", "\xEF\xBC\x9B", ";", "\n"})
            text = text.attr("replace")(from, ",");
        items = text.attr("split")(",");
    } else {
        items = raw_values;
    }
    for (py::handle it : py::iter(items)) {
        // Exact str items are borrowed as they are, while anything else (including str subclasses)
        // goes through str(); for example the int 300 becomes "300".
        py::object text = PyUnicode_CheckExact(it.ptr()) ? py::reinterpret_borrow<py::object>(it)
                                                         : steal_or_throw(PyObject_Str(it.ptr()));
        py::object stripped = text.attr("strip")();
        // Blankness is judged after stripping, so an item that holds only whitespace is dropped.
        if (PyUnicode_GET_LENGTH(stripped.ptr()) > 0) out.append(stripped);
    }
    return out;
}

// Routing the constant through parse_name_list returns a new list on each call, so callers can
// change the result without touching COMPONENT_FACTOR_NAMES.
py::list get_component_factor_names() {
    return mod("parse_name_list")(mod("COMPONENT_FACTOR_NAMES"));
}

// The base entries are copied into a new dict, so the added constituent keys never reach
// BASE_MATRIX_DTYPE. A given name list also goes through parse_name_list, so blank names are
// dropped before keys are made.
py::dict build_matrix_dtype(py::object component_names) {
    check_list(component_names, "component_names", true);
    py::dict out;
    for (py::handle kv : py::iter(mod("BASE_MATRIX_DTYPE").attr("items")())) {
        out[item(kv, py::int_(0))] = item(kv, py::int_(1));
    }
    py::object names = component_names.is_none()
                           ? mod("parse_name_list")(mod("get_component_factor_names")())
                           : mod("parse_name_list")(component_names);
    py::object key_of = mod("component_dataset_key");
    py::object float_dtype = mod("FLOAT_STORAGE_DTYPE");
    for (py::handle name : py::iter(names)) out[key_of(name)] = float_dtype;
    return out;
}

py::object series_to_yyyymmdd(py::object values) {
    py::object pd = mod("pd");
    py::object parsed = pd.attr("to_datetime")(values, "errors"_a = "coerce");
    if (!py::isinstance(parsed, pd.attr("Series"))) parsed = pd.attr("Series")(parsed);
    return parsed.attr("dt").attr("strftime")("%Y%m%d");
}

namespace {

// The rows of a table, or the entries of a series, whose index label as text
// is at or after `start`.
py::object rows_from(py::object frame, py::object start) {
    // Compares labels as text, so the order holds for fixed-width 'YYYYMMDD' labels; for example
    // "20240105" >= "20240103" keeps the row. The element-wise comparison yields a boolean mask
    // for loc.
    py::object labels = frame.attr("index").attr("astype")(str_type());
    py::object keep = steal_or_throw(PyObject_RichCompare(labels.ptr(), start.ptr(), Py_GE));
    return frame.attr("loc")[keep];
}

}  // namespace

// Returns a shallow copy of payload with a new data dict. DataFrames and each benchmark series are
// cut to rows on or after the start, and any other value is kept as is.
py::object payload_slice_from_date(py::object payload, py::object write_start_date) {
    check_dict(payload, "payload");
    check_str(write_start_date, "write_start_date");
    py::object start = mod("normalize_yyyymmdd")(write_start_date);
    py::object frame_type = mod("pd").attr("DataFrame");

    py::dict data;
    py::object source = item(payload, "data");
    for (py::handle kv : py::iter(source.attr("items")())) {
        py::object key = item(kv, py::int_(0));
        py::object value = item(kv, py::int_(1));
        if (PyUnicode_Check(key.ptr()) && key.equal(py::str("benchmark_dict"))) {
            py::dict bench;
            for (py::handle nv : py::iter(value.attr("items")())) {
                bench[item(nv, py::int_(0))] = rows_from(item(nv, py::int_(1)), start);
            }
            data[key] = bench;
        } else if (py::isinstance(value, frame_type)) {
            data[key] = rows_from(value, start);
        } else {
            data[key] = value;
        }
    }
    // Copying the dict leaves the caller's payload with its original data and meta.
    py::dict out = steal_or_throw(PyDict_Copy(payload.ptr()));
    out["data"] = data;

    py::object old_meta = dict_get(payload, py::str("meta"));
    // had_meta separates a missing "meta" key, which gives a fresh dict, from a present one, which
    // is copied.
    bool had_meta = has(payload, "meta");
    py::object dict_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object meta = had_meta ? dict_type(old_meta) : py::dict();
    meta["write_start_date"] = start;
    // read_start_date is taken from the old meta's start_date before start_date is overwritten
    // with the write start.
    meta["read_start_date"] = had_meta ? old_meta.attr("get")("start_date") : py::none();
    meta["start_date"] = start;
    out["meta"] = meta;
    return out;
}

// Example: with base_index ["20240102", "20240103", "20240104"] and a write window of 20240103 to
// 20240110, actual_start is "20240103" and read_start is "20240102". The build runs from 20240102
// and is then cut back to 20240103. If the request starts at 20240106, no stored date falls in the
// window, so actual_start is "20240106" and read_start is "20240104".
py::object build_incremental_write_window(py::object base_index, py::object write_start_date,
                                          py::object write_end_date) {
    check_list(base_index, "base_index");
    check_str(write_start_date, "write_start_date");
    check_str(write_end_date, "write_end_date");
    // An empty index raises before any fetch happens.
    if (PyList_GET_SIZE(base_index.ptr()) == 0) {
        raise(PyExc_ValueError, "本地准备数据 close_price 日期索引为空,无法增量更新。");
    }
    py::object normalize = mod("normalize_yyyymmdd");
    py::object requested = normalize(write_start_date);
    py::object write_end = normalize(write_end_date);
    if (requested.is_none() || write_end.is_none()) {
        raise(PyExc_ValueError, "write_start_date / write_end_date 不能为空。");
    }
    // A return of -1 from PyObject_RichCompareBool means the comparison raised, so that error is
    // rethrown.
    auto compare = [](py::handle a, py::handle b, int op) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::list dates = py::reinterpret_borrow<py::list>(base_index);
    py::object actual_start;
    // Dates compare as strings, so base_index must hold normalized 'YYYYMMDD' texts. Because the
    // list is ascending, the first match is the earliest stored date in the window.
    for (py::handle d : dates) {
        if (compare(requested, d, Py_LE) && compare(d, write_end, Py_LE)) {
            if (!actual_start) actual_start = py::reinterpret_borrow<py::object>(d);
        }
    }
    if (!actual_start) actual_start = requested;
    py::object read_start;
    // In an ascending list, the last stored date before actual_start is the day just before it. If
    // none exists, reading starts at actual_start itself.
    for (py::handle d : dates) {
        if (compare(d, actual_start, Py_LT)) read_start = py::reinterpret_borrow<py::object>(d);
    }
    if (!read_start) read_start = actual_start;

    py::object builder =
        mod("GroupPreparedDataBuilder")("start_date"_a = read_start, "end_date"_a = write_end);
    py::object payload = builder.attr("build_incremental")();
    payload = mod("payload_slice_from_date")(payload, actual_start);
    py::object dict_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    // meta is copied into a new dict and set back with the generic item protocol. read_start_date
    // overwrites the value that payload_slice_from_date took from the builder's meta.
    py::object meta = dict_type(item(payload, "meta"));
    meta["requested_write_start_date"] = requested;
    meta["write_end_date"] = write_end;
    meta["read_start_date"] = read_start;
    if (PyObject_SetItem(payload.ptr(), py::str("meta").ptr(), meta.ptr()) != 0) {
        throw py::error_already_set();
    }
    return payload;
}

}  // namespace tidewell::prepare
