// Long (or wide) factor answers to one date x stock matrix per factor.
//
// Dates, codes and factor names are converted once per distinct value
// (pandas factorize, then the conversion on the uniques); the rows are then
// scattered into the matrices by a plain loop over integer codes, the later
// row of a repeated (stock, date) overwriting the earlier one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "backtest/prepare/prepare.hpp"

namespace tidewell::prepare {

using namespace pybind11::literals;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

const char* const kMissingColumns = "因子查询返回结果缺少 ukey/date 列";

// One factorised column: row codes (-1 for a value dropped by the rule) into
// distinct converted labels.
struct Codes {
    I64 rows;           // per row: id of the row's distinct raw value, -1 when missing
    I64 to_label;       // per distinct raw value: id of its converted label, -1 when missing
    py::object labels;  // the distinct converted labels (pandas Index)
    I64 order;          // label ids in ascending label order
};

// factorize(column) -> converted uniques -> factorize again.
Codes factorize_converted(py::object column, py::object convert) {
    py::object pd = mod("pd");
    py::tuple first = pd.attr("factorize")(column);
    py::object raw_uniques = pd.attr("Series")(first[1]);
    py::object converted = convert(raw_uniques);
    py::tuple second = pd.attr("factorize")(converted);
    Codes c;
    c.rows = I64::ensure(first[0]);
    c.to_label = I64::ensure(second[0]);
    c.labels = second[1];
    c.order = I64::ensure(c.labels.attr("argsort")());
    if (!c.rows || !c.to_label || !c.order) throw py::error_already_set();
    return c;
}

py::object text_of(py::object s) {
    return s.attr("astype")(str_type());
}

struct Scatter {
    const int64_t* date_rows;
    const int64_t* date_map;
    const int64_t* stock_rows;
    const int64_t* stock_map;
    const int64_t* group_rows;  // null: every row belongs to group 0
    const int64_t* group_map;
    const double* x;
    int64_t n;
    int64_t n_dates, n_stocks, n_groups;

    inline int64_t group(int64_t r) const {
        if (group_rows == nullptr) return 0;
        int64_t g = group_rows[r];
        return g < 0 ? -1 : group_map[g];
    }
    inline int64_t date(int64_t r) const {
        int64_t d = date_rows[r];
        return d < 0 ? -1 : date_map[d];
    }
    inline int64_t stock(int64_t r) const {
        int64_t s = stock_rows[r];
        return s < 0 ? -1 : stock_map[s];
    }
};

// The matrix of one group, pivot-shaped (rows and columns ascending), passed
// through clean_matrix.
py::object group_frame(py::object values, const std::vector<int64_t>& date_ids,
                       const std::vector<int64_t>& stock_ids, const Codes& dates,
                       const Codes& stocks) {
    py::object pd = mod("pd");
    auto take = [&](const Codes& c, const std::vector<int64_t>& ids, const char* name) {
        I64 sel(static_cast<py::ssize_t>(ids.size()));
        std::copy(ids.begin(), ids.end(), sel.mutable_data());
        return pd.attr("Index")(c.labels.attr("take")(sel), "name"_a = name);
    };
    py::object frame =
        pd.attr("DataFrame")(values, "index"_a = take(dates, date_ids, "DataDate"),
                             "columns"_a = take(stocks, stock_ids, "ukey"), "copy"_a = false);
    return mod("clean_matrix")(frame);
}

// Scatters the kept rows of every group into its matrix; returns one entry per
// group that had rows in the answer (None for the others).
std::vector<py::object> scatter_groups(const Scatter& sc, const Codes& dates, const Codes& stocks) {
    const int64_t G = sc.n_groups, D = sc.n_dates, S = sc.n_stocks;
    std::vector<uint8_t> seen(static_cast<size_t>(G), 0);
    std::vector<uint8_t> used_d(static_cast<size_t>(G * D), 0);
    std::vector<uint8_t> used_s(static_cast<size_t>(G * S), 0);
    {
        py::gil_scoped_release nogil;
        for (int64_t r = 0; r < sc.n; ++r) {
            const int64_t g = sc.group(r);
            if (g < 0) continue;
            seen[g] = 1;
            const int64_t d = sc.date(r), s = sc.stock(r);
            if (d < 0 || s < 0 || std::isnan(sc.x[r])) continue;
            used_d[g * D + d] = 1;
            used_s[g * S + s] = 1;
        }
    }
    const int64_t* dorder = dates.order.data();
    const int64_t* sorder = stocks.order.data();
    std::vector<int64_t> dpos(static_cast<size_t>(G * D), -1), spos(static_cast<size_t>(G * S), -1);
    std::vector<std::vector<int64_t>> date_ids(G), stock_ids(G);
    std::vector<F64> mats;
    std::vector<double*> out(G, nullptr);
    std::vector<int64_t> width(G, 0);
    mats.reserve(G);
    for (int64_t g = 0; g < G; ++g) {
        for (int64_t i = 0; i < D; ++i) {
            const int64_t d = dorder[i];
            if (used_d[g * D + d]) {
                dpos[g * D + d] = static_cast<int64_t>(date_ids[g].size());
                date_ids[g].push_back(d);
            }
        }
        for (int64_t i = 0; i < S; ++i) {
            const int64_t s = sorder[i];
            if (used_s[g * S + s]) {
                spos[g * S + s] = static_cast<int64_t>(stock_ids[g].size());
                stock_ids[g].push_back(s);
            }
        }
        const auto rows = static_cast<py::ssize_t>(date_ids[g].size());
        const auto cols = static_cast<py::ssize_t>(stock_ids[g].size());
        F64 m({rows, cols});
        std::fill(m.mutable_data(), m.mutable_data() + rows * cols, std::nan(""));
        out[g] = m.mutable_data();
        width[g] = cols;
        mats.push_back(std::move(m));
    }
    {
        py::gil_scoped_release nogil;
        for (int64_t r = 0; r < sc.n; ++r) {
            const int64_t g = sc.group(r);
            if (g < 0) continue;
            const int64_t d = sc.date(r), s = sc.stock(r);
            if (d < 0 || s < 0 || std::isnan(sc.x[r])) continue;
            out[g][dpos[g * D + d] * width[g] + spos[g * S + s]] = sc.x[r];
        }
    }
    std::vector<py::object> frames(G);
    for (int64_t g = 0; g < G; ++g) {
        if (seen[g]) frames[g] = group_frame(mats[g], date_ids[g], stock_ids[g], dates, stocks);
    }
    return frames;
}

F64 numeric(py::object column) {
    py::object pd = mod("pd");
    py::object np = mod("np");
    py::object x = pd.attr("to_numeric")(column, "errors"_a = "coerce");
    F64 arr = F64::ensure(
        x.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan")));
    if (!arr) throw py::error_already_set();
    return arr;
}

}  // namespace

py::dict factors_to_matrices(py::object /*self*/, py::object df, py::object names) {
    check_list(names, "names");
    py::object pd = mod("pd");
    py::dict result;
    for (py::handle name : names) result[name] = pd.attr("DataFrame")();
    if (df.is_none() || length(df) == 0) return result;

    // Working names; the caller's table is only read.
    py::object columns = df.attr("columns");
    py::dict renames;
    const char* pairs[][2] = {{"date", "DataDate"},
                              {"value", "x"},
                              {"factor", "factorname"},
                              {"factor_name", "factorname"}};
    for (auto& p : pairs) {
        if (has(columns, p[0])) renames[p[0]] = p[1];
    }
    py::object work = df.attr("rename")("columns"_a = renames);
    py::object wcols = work.attr("columns");
    if (!has(wcols, "ukey") || !has(wcols, "DataDate")) raise(PyExc_KeyError, kMissingColumns);

    py::object cut =
        py::cpp_function([](py::object s) { return text_of(s).attr("str").attr("slice")(0, 6); });
    Codes stocks = factorize_converted(item(work, "ukey"), cut);
    Codes dates = factorize_converted(item(work, "DataDate"), mod("series_to_yyyymmdd"));

    // Distinct requested names and their places.
    py::dict slot;
    py::list keys;
    for (py::handle name : names) {
        if (!has(slot, name)) {
            slot[name] = py::int_(length(keys));
            keys.append(name);
        }
    }

    Scatter sc{};
    sc.date_rows = dates.rows.data();
    sc.date_map = dates.to_label.data();
    sc.stock_rows = stocks.rows.data();
    sc.stock_map = stocks.to_label.data();
    sc.n = dates.rows.size();
    sc.n_dates = length(dates.labels);
    sc.n_stocks = length(stocks.labels);

    if (has(wcols, "x")) {
        F64 x = numeric(item(work, "x"));
        sc.x = x.data();
        I64 group_rows, group_map;
        if (has(wcols, "factorname")) {
            py::tuple f = pd.attr("factorize")(item(work, "factorname"));
            py::object texts = text_of(pd.attr("Series")(f[1]));
            group_rows = I64::ensure(f[0]);
            group_map = I64(length(texts));
            int64_t* gm = group_map.mutable_data();
            int64_t i = 0;
            for (py::handle t : py::iter(texts.attr("tolist")())) {
                py::object at = t.is_none() ? py::object(py::none()) : dict_get(slot, t);
                gm[i++] = at.is_none() ? -1 : at.cast<int64_t>();
            }
            sc.group_rows = group_rows.data();
            sc.group_map = group_map.data();
            sc.n_groups = length(keys);
        } else if (PyList_GET_SIZE(names.ptr()) == 1) {
            sc.n_groups = 1;
        } else {
            return result;
        }
        std::vector<py::object> frames = scatter_groups(sc, dates, stocks);
        for (int64_t g = 0; g < sc.n_groups; ++g) {
            if (frames[g]) result[keys[g]] = frames[g];
        }
        return result;
    }

    // Wide layout: one column per factor.
    sc.n_groups = 1;
    for (py::handle name : names) {
        if (!has(wcols, name)) continue;
        F64 x = numeric(item(work, name));
        sc.x = x.data();
        std::vector<py::object> frames = scatter_groups(sc, dates, stocks);
        result[name] = frames[0];
    }
    return result;
}

}  // namespace tidewell::prepare
