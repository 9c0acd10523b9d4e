// GroupPreparedDataBuilder: factor and index reads through the package's
// client object, the derived matrices and the payload.
#include <pybind11/pybind11.h>

#include <cmath>

#include "backtest/prepare/prepare.hpp"

namespace tidewell::prepare {

using namespace pybind11::literals;

namespace {

py::object num(double v) {
    return py::float_(v);
}

// a <op> b through the objects' own operators.
py::object binop(py::handle a, py::handle b, PyObject* (*op)(PyObject*, PyObject*)) {
    // PyNumber_* returns a new reference, or NULL with a Python exception set, and steal_or_throw
    // takes the result over; because the operands' own operators run, a DataFrame or ndarray
    // operand gives an elementwise result aligned as pandas or numpy would align it.
    return steal_or_throw(op(a.ptr(), b.ptr()));
}
py::object mul(py::handle a, py::handle b) {
    return binop(a, b, PyNumber_Multiply);
}
py::object add(py::handle a, py::handle b) {
    return binop(a, b, PyNumber_Add);
}
py::object sub(py::handle a, py::handle b) {
    return binop(a, b, PyNumber_Subtract);
}
py::object div(py::handle a, py::handle b) {
    return binop(a, b, PyNumber_TrueDivide);
}
// op is one of the Py_LT..Py_GE codes; with a DataFrame, Series or ndarray operand the result is
// an elementwise boolean mask rather than a single bool, which is how the callers below use it.
py::object cmp(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// matrix * 0 + 1: 1.0 where the matrix holds a finite number.
py::object ones_like_valid(py::handle m) {
    // Multiplying by 0 keeps 0.0 for a finite cell and gives NaN for NaN and for ±inf (inf * 0 is
    // NaN), so a column [3.2, NaN, inf] becomes [1.0, NaN, NaN], with m's index and columns kept.
    return add(mul(m, num(0.0)), num(1.0));
}

// The client object, asked for anew on every read.
py::object client() {
    return mod("get_instance")();
}

// Returns a new object ordered by row label; callers use it on matrices taken from a batch so that
// they come back ordered by date.
py::object sorted_rows(py::object m) {
    return m.attr("sort_index")();
}

}  // namespace

// default_start and end_date must be stored before the two _normalize_ddb_backtest_date calls,
// since those read the attributes just set.
void builder_init(py::object self, py::object start_date, py::object end_date) {
    check_str(start_date, "start_date");
    check_str(end_date, "end_date");
    py::object normalize = mod("normalize_yyyymmdd");
    self.attr("default_start") = normalize(start_date);
    self.attr("end_date") = normalize(end_date);
    self.attr("_ddb_start") = self.attr("_normalize_ddb_backtest_date")(self.attr("default_start"));
    self.attr("_ddb_end") = self.attr("_normalize_ddb_backtest_date")(self.attr("end_date"));
}

// None passes through; any non-str value is converted with str() first. Only a text of exactly
// seven characters that str.isdigit accepts gets a trailing "0", e.g. "1234567" becomes
// "12345670"; every other text is returned as it is.
py::object normalize_ddb_backtest_date(py::object date_value) {
    if (date_value.is_none()) return py::none();
    py::object text = PyUnicode_Check(date_value.ptr())
                          ? date_value
                          : steal_or_throw(PyObject_Str(date_value.ptr()));
    // PyUnicode_GET_LENGTH counts code points, and isdigit is Python's str.isdigit, which also
    // accepts non-ASCII digit characters.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 7 && tidewell::truthy(text.attr("isdigit")())) {
        return add(text, py::str("0"));
    }
    return text;
}

// Turns a date into the dashed "YYYY-MM-DD" form the client's get_factors takes:
// normalize_yyyymmdd first, None if that yields None, a type error if it yields anything but str,
// otherwise a parse with %Y%m%d and a strftime reformat.
py::object tw_factor_date(py::object date_value) {
    check_str(date_value, "date_value", true);
    py::object text = mod("normalize_yyyymmdd")(date_value);
    if (text.is_none()) return py::none();
    if (!PyUnicode_Check(text.ptr())) {
        tidewell::raise_arg_type_error("date_value", "str", text, Side::Backtest);
    }
    return mod("pd").attr("to_datetime")(text, "format"_a = "%Y%m%d").attr("strftime")("%Y-%m-%d");
}

// The scalar fill_value is broadcast to every cell of a frame with the reference's row and column
// labels.
py::object empty_like(py::object reference, py::object fill_value) {
    return mod("pd").attr("DataFrame")(fill_value, "index"_a = reference.attr("index"),
                                       "columns"_a = reference.attr("columns"));
}

// ---------------------------------------------------------------------------
// Factor reads

py::object read_normal_factor_matrix(py::object self, py::object name) {
    // One client request for a single factor over default_start..end_date in dashed form; the
    // answer goes through _tw_factors_to_matrices with a one-name list, and an absent or row-less
    // matrix is replaced by empty_table().
    check_str(name, "name");
    py::object obj = client();
    py::object start = self.attr("_tw_factor_date")(self.attr("default_start"));
    py::object end = self.attr("_tw_factor_date")(self.attr("end_date"));
    py::object answer =
        obj.attr("get_factors")("factor"_a = name, "start_date"_a = start, "end_date"_a = end);
    py::list one;
    one.append(name);
    py::object mats = self.attr("_tw_factors_to_matrices")(answer, one);
    py::object m = mats.attr("get")(name);
    if (!has_rows(m)) return empty_table();
    return m;
}

// One batch request for every parsed name; an empty name list returns an empty dict without
// calling the client. If the batch fails with a network error, every name starts as an empty table
// instead.
py::dict read_normal_factor_batch(py::object self, py::object names) {
    check_list(names, "names");
    py::list parsed = mod("parse_name_list")(names);
    if (PyList_GET_SIZE(parsed.ptr()) == 0) return py::dict();
    py::object result;
    try {
        py::object obj = client();
        py::object start = self.attr("_tw_factor_date")(self.attr("default_start"));
        py::object end = self.attr("_tw_factor_date")(self.attr("end_date"));
        py::object answer = obj.attr("get_factors")("factor"_a = parsed, "start_date"_a = start,
                                                    "end_date"_a = end);
        result = self.attr("_tw_factors_to_matrices")(answer, parsed);
    } catch (py::error_already_set& e) {
        // Only errors that is_network_error accepts are absorbed; anything else propagates.
        if (!is_network_error(e)) throw;
        py::dict empty;
        for (py::handle name : parsed) empty[name] = empty_table();
        result = empty;
    }
    py::list missing;
    for (py::handle name : parsed) {
        if (!has_rows(result.attr("get")(name))) missing.append(name);
    }
    // Each name still without rows gets its own single read, one extra client request per name;
    // those reads are not guarded, so a network error there propagates.
    for (py::handle name : missing) {
        result[name] = self.attr("_read_normal_factor_matrix")(name);
    }
    // A non-dict mapping from _tw_factors_to_matrices is copied into a new dict.
    if (!PyDict_Check(result.ptr())) return py::dict(result);
    return py::reinterpret_borrow<py::dict>(result);
}

// Asymmetric with batch_or_read: with a batch, an entry lacking rows is not re-read but falls
// through to an empty frame shaped like reference; without a batch the single read is used, and an
// empty result is likewise replaced.
py::object read_or_empty(py::object self, py::object name, py::object reference, py::object batch) {
    check_str(name, "name");
    check_dict(batch, "batch", true);
    py::object m;
    if (batch.is_none()) {
        m = self.attr("_read_normal_factor_matrix")(name);
    } else {
        m = dict_get(batch, name);
        if (has_rows(m)) return sorted_rows(m);
    }
    if (!has_rows(m)) return self.attr("_empty_like")(reference);
    return m;
}

// A batch entry with rows is returned sorted by date; otherwise one fresh single read, returned in
// the order the client gives.
py::object batch_or_read(py::object self, py::object batch, py::object name) {
    check_dict(batch, "batch");
    check_str(name, "name");
    py::object m = dict_get(batch, name);
    if (has_rows(m)) return sorted_rows(m);
    return self.attr("_read_normal_factor_matrix")(name);
}

// ---------------------------------------------------------------------------
// Index-constituent masks

py::dict component_matrices(py::object self, py::object component_names, py::object batch) {
    // A name is left out of the result when its read raises a network error or yields no rows, so
    // the returned dict may hold fewer names than asked; build_payload raises when that happens.
    check_list(component_names, "component_names");
    check_dict(batch, "batch", true);
    py::object np = mod("np");
    py::dict result;
    for (py::handle name : component_names) {
        py::object m;
        try {
            if (batch.is_none()) {
                m = self.attr("_read_normal_factor_matrix")(name);
            } else {
                m = dict_get(batch, name);
                if (!has_rows(m)) m = self.attr("_read_normal_factor_matrix")(name);
            }
        } catch (py::error_already_set& e) {
            if (!is_network_error(e)) throw;
            continue;
        }
        if (!has_rows(m)) continue;
        // 1.0 where the value is finite and not zero, NaN elsewhere.
        py::object values =
            m.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        // isfinite excludes NaN and ±inf, and the != 0 test excludes zeros, e.g. values [2.5, 0.0,
        // NaN, inf] give mask [1.0, NaN, NaN, NaN].
        py::object member =
            np.attr("logical_and")(np.attr("isfinite")(values), cmp(values, num(0.0), Py_NE));
        py::object mask = np.attr("where")(member, num(1.0), np.attr("nan"));
        // copy=False lets the frame use the mask array without copying it.
        py::object frame = mod("pd").attr("DataFrame")(
            mask, "index"_a = m.attr("index"), "columns"_a = m.attr("columns"), "copy"_a = false);
        result[name] = sorted_rows(frame);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Benchmark return series

py::object format_benchmark_daily_return(py::object /*self*/, py::object df,
                                         py::object benchmark_name, py::object index_code) {
    // Validates both names, then works on a renamed copy; has_col reads `work` by reference, so
    // each check sees the columns as they stand at that point.
    check_str(benchmark_name, "benchmark_name");
    check_str(index_code, "index_code");
    const std::string bench = benchmark_name.cast<std::string>();
    const std::string code = index_code.cast<std::string>();
    // An absent or zero-length table raises KeyError naming the benchmark and code.
    if (df.is_none() || length(df) == 0) {
        raise(PyExc_KeyError, "基准日频数据为空: " + bench + " (" + code + ")");
    }
    py::object pd = mod("pd");
    py::dict renames;
    renames["date"] = "DataDate";
    py::object work = df.attr("rename")("columns"_a = renames);
    auto has_col = [&](const char* c) { return has(work.attr("columns"), c); };
    if (!has_col("DataDate")) raise(PyExc_KeyError, bench + " 基准缺少 DataDate 列");
    // Dates are converted with series_to_yyyymmdd, and rows whose converted date is missing are
    // dropped before sorting.
    work = work.attr("assign")("DataDate"_a = mod("series_to_yyyymmdd")(item(work, "DataDate")));
    py::list date_col;
    date_col.append("DataDate");
    work = work.attr("dropna")("subset"_a = date_col);
    // Stable, so that of two rows on one date the later one stays last.
    work = work.attr("sort_values")("DataDate", "kind"_a = "mergesort");
    if (has_col("ukey")) {
        py::object text = item(work, "ukey").attr("astype")(str_type());
        // ukey is compared as text, so a numeric ukey column still matches a string index_code.
        work = work.attr("loc")[cmp(text, index_code, Py_EQ)];
    }
    py::object to_numeric = pd.attr("to_numeric");
    // The first present column among the four names wins; only if none exists is a close-to-close
    // pct_change used, computed after the ukey filter and date sort, so each change is against the
    // previous kept row.
    if (!has_col("daily_return")) {
        py::object derived;
        for (const char* c : {"return", "returns", "pct_change", "change_rate"}) {
            if (has_col(c)) {
                derived = to_numeric(item(work, c), "errors"_a = "coerce");
                break;
            }
        }
        if (!derived) {
            if (!has_col("close")) raise(PyExc_KeyError, bench + " 基准缺少 daily_return/close 列");
            derived = to_numeric(item(work, "close"), "errors"_a = "coerce").attr("pct_change")();
        }
        work = work.attr("assign")("daily_return"_a = derived);
    }
    // Re-coerces daily_return, including a column already in the input, so non-numeric entries
    // become NaN.
    work = work.attr("assign")("daily_return"_a =
                                   to_numeric(item(work, "daily_return"), "errors"_a = "coerce"));
    py::list subset;
    for (const char* c : {"ukey", "DataDate"}) {
        if (has_col(c)) subset.append(c);
    }
    if (PyList_GET_SIZE(subset.ptr()) > 0) {
        // keep="last" together with the stable sort keeps the row that came later in input order
        // for a repeated key.
        work = work.attr("drop_duplicates")("subset"_a = subset, "keep"_a = "last");
    }
    work = work.attr("drop_duplicates")("subset"_a = date_col, "keep"_a = "last");
    py::object series = item(work.attr("set_index")("DataDate"), "daily_return");
    // dropna removes NaN returns, e.g. the first row of a pct_change.
    return series.attr("rename")("composite_return").attr("dropna")().attr("sort_index")();
}

// A single get_composite request covers every code in BENCHMARK_INDEX_CODES, with the YYYYMMDD
// dates, not the dashed ones; each benchmark is then formatted from that shared table.
py::dict read_benchmark_dict(py::object self) {
    py::object obj = client();
    py::object codes = mod("BENCHMARK_INDEX_CODES");
    py::list ukeys;
    for (py::handle v : py::iter(codes.attr("values")())) ukeys.append(v);
    py::object table =
        obj.attr("get_composite")("ukeys"_a = ukeys, "start_date"_a = self.attr("default_start"),
                                  "end_date"_a = self.attr("end_date"));
    py::dict out;
    for (py::handle kv : py::iter(codes.attr("items")())) {
        // Each items() pair is (benchmark name, index code).
        py::object bench = item(kv, py::int_(0));
        out[bench] =
            self.attr("_format_benchmark_daily_return")(table, bench, item(kv, py::int_(1)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The read plan

py::tuple read_source_data(py::object self, py::object incremental) {
    // Returns (source, masks, benchmarks, component names), the 4-tuple build_payload unpacks. The
    // full path reads each required name singly; the incremental path makes one batch request for
    // BUILD_INPUT_NAMES plus the component names and falls back to single reads per missing entry.
    py::object names = mod("get_component_factor_names")();
    py::object required = mod("REQUIRED_FACTOR_NAMES");
    py::object optional = mod("OPTIONAL_FACTOR_NAMES");
    py::dict source;
    py::object masks;
    py::str close("Close");
    if (!tidewell::truthy(incremental)) {
        for (py::handle name : py::iter(required)) {
            source[name] = self.attr("_read_normal_factor_matrix")(name);
        }
        // Close must be among the required names, or this dict lookup fails; its validity frame is
        // the reference shape for the optional factors that come back empty.
        py::object reference = ones_like_valid(source[close]);
        for (py::handle name : py::iter(optional)) {
            source[name] = self.attr("_read_or_empty")(name, reference);
        }
        masks = self.attr("_component_matrices")(names);
    } else {
        py::list wanted;
        for (py::handle name : py::iter(mod("BUILD_INPUT_NAMES"))) wanted.append(name);
        for (py::handle name : py::iter(names)) wanted.append(name);
        py::object batch = self.attr("_read_normal_factor_batch")(wanted);
        // Close is taken first because the reference for the optional reads derives from it.
        source[close] = self.attr("_batch_or_read")(batch, close);
        py::object reference = ones_like_valid(source[close]);
        masks = self.attr("_component_matrices")(names, "batch"_a = batch);
        for (py::handle name : py::iter(required)) {
            // Close is already in source and is not read twice.
            if (py::reinterpret_borrow<py::object>(name).equal(close)) continue;
            source[name] = self.attr("_batch_or_read")(batch, name);
        }
        for (py::handle name : py::iter(optional)) {
            source[name] = self.attr("_read_or_empty")(name, reference, "batch"_a = batch);
        }
    }
    py::object bench = self.attr("_read_benchmark_dict")();
    return py::make_tuple(source, masks, bench, names);
}

// ---------------------------------------------------------------------------
// Derivation and payload

py::dict build_from_matrices(py::object /*self*/, py::object source) {
    check_dict(source, "source");
    py::object industry = item(source, "rq_industry_exposure_new");
    py::object limit_down = item(source, "limit_down");
    py::object limit_up = item(source, "limit_up");
    py::object close = item(source, "Close");
    py::object open = item(source, "Open");
    py::object buy = item(source, "tick_vwap_price_935_1005");
    py::object sell = item(source, "tick_vwap_price_925_1000");
    py::object split_source = item(source, "split_coefficient_to");
    py::object dividend_source = item(source, "rq_get_dividend");
    py::object suspended = item(source, "rq_is_suspended");
    // With no close there is no date range to derive anything on.
    if (!has_rows(close)) {
        raise(PyExc_ValueError, "必需因子无数据，无法生成准备数据: Close");
    }
    py::object np = mod("np");
    py::object pd = mod("pd");
    py::object close_index = close.attr("index");

    py::object valid = ones_like_valid(close);

    // Split values are scaled by 1/10 and masked to NaN wherever Close is not finite, then rows
    // dated before the first Close date are dropped.
    py::object split = mul(div(split_source, num(10.0)), valid);
    split = split.attr("loc")[cmp(split.attr("index"), close_index.attr("min")(), Py_GE)];

    // valid - 1 is 0 where Close is finite and NaN elsewhere, so a source value of 5 becomes 5 /
    // 10 * 0.9 = 0.45 on a valid cell and NaN otherwise; rows after the last Close date are
    // dropped.
    py::object dividend = add(mul(div(dividend_source, num(10.0)), num(0.9)), sub(valid, num(1.0)));
    dividend = dividend.attr("loc")[cmp(dividend.attr("index"), close_index.attr("max")(), Py_LE)];

    // filter_stock is 1.0 exactly where the suspension flag equals 1, NaN elsewhere, including
    // where the flag is missing.
    py::object suspended_values =
        suspended.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
    py::object filter_stock = pd.attr("DataFrame")(
        np.attr("where")(cmp(suspended_values, num(1.0), Py_EQ), num(1.0), np.attr("nan")),
        "index"_a = suspended.attr("index"), "columns"_a = suspended.attr("columns"));

    // at_limit (1.0 / 0.0) plus the suspension mask over the union of labels, a
    // side without the cell counting 0.0 and two missing sides giving a missing
    // sum (DataFrame.add with fill_value=0), compared with 0. Done on whole
    // arrays: the frame method works column by column.
    auto limit_test = [&](py::object price, py::object limit, int op) {
        // Limits are reindexed to the price's labels; a NaN comparison yields 0.0. Example: a sell
        // price equal to its limit-down and no suspension gives 1 + 0 = 1 > 0, so cant_sell is
        // True. With Py_LE, can_buy is True only where the sum is 0: neither at limit-up nor
        // suspended. A cell NaN on both sides gives False.
        py::object aligned = limit.attr("reindex")("index"_a = price.attr("index"),
                                                   "columns"_a = price.attr("columns"));
        py::object at_limit = cmp(price, aligned, Py_EQ).attr("astype")("float64");
        py::tuple both = at_limit.attr("align")(filter_stock, "join"_a = "outer");
        py::object left = py::object(both[0]);
        auto values = [&](py::object f) {
            return f.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
        };
        py::object a = values(left), s = values(py::object(both[1]));
        py::object none_there = np.attr("logical_and")(np.attr("isnan")(a), np.attr("isnan")(s));
        py::object sum =
            add(np.attr("nan_to_num")(a, "nan"_a = 0.0), np.attr("nan_to_num")(s, "nan"_a = 0.0));
        py::object verdict =
            np.attr("logical_and")(cmp(sum, num(0.0), op), np.attr("logical_not")(none_there));
        return pd.attr("DataFrame")(verdict, "index"_a = left.attr("index"),
                                    "columns"_a = left.attr("columns"), "copy"_a = false);
    };
    py::object cant_sell = limit_test(sell, limit_down, Py_GT);
    py::object can_buy = limit_test(buy, limit_up, Py_LE);

    py::dict out;
    out["industry_matrix"] = industry;
    out["close_price"] = close;
    out["open_price"] = open;
    out["close_price_valid"] = valid;
    // Close shifted down one row, so each date sees the previous row's close and the first row is
    // NaN.
    out["prev_close"] = close.attr("shift")(1);
    out["buy_price"] = buy;
    out["sell_price"] = sell;
    out["rq_get_split"] = split;
    out["rq_get_dividend"] = dividend;
    out["can_buy_stock"] = can_buy;
    out["cant_sell_stock"] = cant_sell;

    // Ratio of the open two rows ahead to the open one row ahead, minus 1; a zero next open gives
    // ±inf, replaced by NaN. The last two rows are NaN, and the rank runs across stocks within
    // each date, ties averaged.
    py::object forward = sub(div(open.attr("shift")(-2), open.attr("shift")(-1)), num(1.0));
    py::list infinities;
    infinities.append(num(INFINITY));
    infinities.append(num(-INFINITY));
    forward = forward.attr("replace")(infinities, np.attr("nan"));
    out["forward_return_rank_cache"] = forward.attr("rank")("axis"_a = 1, "method"_a = "average");
    return out;
}

// Copies data into a fresh dict, then adds each component matrix under component_dataset_key(name)
// and finally benchmark_dict; a later key replaces an earlier entry of the same name. The time
// stamp goes into meta under meta_time_key.
py::dict assemble_payload(py::object self, py::object data, py::object component_matrices,
                          py::object benchmark_dict, py::object component_names,
                          py::object meta_time_key) {
    check_dict(data, "data");
    check_dict(component_matrices, "component_matrices");
    check_dict(benchmark_dict, "benchmark_dict");
    check_list(component_names, "component_names");
    check_str(meta_time_key, "meta_time_key");
    py::object key_of = mod("component_dataset_key");
    py::dict keys;
    for (py::handle name : component_names) keys[name] = key_of(name);
    py::dict out_data;
    for (auto kv : py::reinterpret_borrow<py::dict>(data)) out_data[kv.first] = kv.second;
    for (auto kv : py::reinterpret_borrow<py::dict>(component_matrices)) {
        out_data[key_of(kv.first)] = kv.second;
    }
    out_data["benchmark_dict"] = benchmark_dict;
    py::dict meta;
    meta["start_date"] = self.attr("default_start");
    meta["end_date"] = self.attr("end_date");
    meta["ddb_start"] = self.attr("_ddb_start");
    meta["ddb_end"] = self.attr("_ddb_end");
    meta["component_names"] = component_names;
    meta["component_dataset_keys"] = keys;
    meta[meta_time_key] = now_text();
    py::dict out;
    out["version"] = mod("PREPARED_DATA_VERSION");
    out["meta"] = meta;
    out["data"] = out_data;
    return out;
}

// The read result must unpack to exactly four items; the component check runs before any
// derivation, so a mask lost to a network error or an empty read stops the build with ValueError
// listing the absent names.
py::object build_payload(py::object self, py::object incremental, py::object meta_time_key) {
    check_str(meta_time_key, "meta_time_key");
    py::object read = self.attr("_read_source_data")(py::bool_(tidewell::truthy(incremental)));
    py::tuple parts = steal_or_throw(PySequence_Tuple(read.ptr()));
    if (PyTuple_GET_SIZE(parts.ptr()) != 4) {
        PyErr_Format(PyExc_ValueError, "expected 4 values to unpack, got %zd",
                     PyTuple_GET_SIZE(parts.ptr()));
        throw py::error_already_set();
    }
    py::object source = parts[0], masks = parts[1], bench = parts[2], names = parts[3];
    py::list missing;
    for (py::handle name : py::iter(names)) {
        if (!has(masks, name)) missing.append(name);
    }
    if (PyList_GET_SIZE(missing.ptr()) > 0) {
        raise(PyExc_ValueError,
              "成分股矩阵缺失，无法精确生成二进制缓存: " + py::repr(missing).cast<std::string>());
    }
    py::object data = self.attr("_build_from_matrices")(source);
    py::object payload = self.attr("_assemble_payload")(data, masks, bench, names, meta_time_key);
    // _assemble_payload is looked up on self, so its result is checked to be a dict before it is
    // returned.
    if (!PyDict_Check(payload.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                     Py_TYPE(payload.ptr())->tp_name);
        throw py::error_already_set();
    }
    return payload;
}

// The full build: single reads per factor, and the stamp is stored under created_at.
py::object build(py::object self) {
    return self.attr("_build_payload")(false, "created_at");
}

// The incremental build: batch reads with fallbacks, and the stamp is stored under updated_at.
py::object build_incremental(py::object self) {
    return self.attr("_build_payload")(true, "updated_at");
}

}  // namespace tidewell::prepare
