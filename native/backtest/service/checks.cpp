// What a backtest's inputs share with the loaded data set, told as warnings.
//
// A factor or weight table whose stocks or dates are not the data's, a window
// without data, a table without a finite value or a benchmark the data lacks
// all give a result without content rather than an error. These checks read the
// tables the core is about to receive and warn once per cause, naming the
// labels that did not match; they change nothing and call no method of the
// service or of its inputs beyond reading labels and values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "backtest/service/service.hpp"
#include "common/args.hpp"
#include "common/stacklevel.hpp"

namespace tidewell::service {

namespace {

using tidewell::truthy;

constexpr std::size_t kShown = 3;  // labels quoted in a message

using Labels = std::vector<std::string>;

// The labels of a pandas index as texts. Through tolist(): walking the index
// itself costs about twenty times as much.
Labels labels_of(const py::object& index) {
    Labels out;
    py::list labels = index.attr("tolist")();
    out.reserve(labels.size());
    for (py::handle label : labels) {
        out.push_back(PyUnicode_Check(label.ptr()) ? label.cast<std::string>()
                                                   : py::str(label).cast<std::string>());
    }
    return out;
}

// 'a'、'b'、'c' from the first few labels.
std::string quoted(const Labels& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size() && i < kShown; ++i) {
        if (i > 0) out += "、";
        out += "'" + labels[i] + "'";
    }
    return out;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "20240102" or "2024-01-02 00:00:00": what a date becomes as a column label.
bool looks_like_date(const std::string& s) {
    std::string digits;
    if (s.size() == 8 && all_digits(s)) {
        digits = s;
    } else if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        digits = s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
        if (!all_digits(digits)) return false;
    } else {
        return false;
    }
    const int year = std::stoi(digits.substr(0, 4));
    const int month = std::stoi(digits.substr(4, 2));
    const int day = std::stoi(digits.substr(6, 2));
    return year >= 1900 && year < 2100 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The first run of exactly six digits in a label with something around it
// ("000001.XSHE", "SZ000001"), or "".
std::string six_digit_run(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j - i == 6 && s.size() > 6) return s.substr(i, 6);
        i = j;
    }
    return "";
}

// Whether any value of the table is finite; true when its values cannot be
// read as numbers (the core reports that itself). Stops at the first one.
bool any_finite(const py::object& table) {
    py::dict kw;
    kw["dtype"] = py::str("float64");
    kw["na_value"] = py::float_(std::numeric_limits<double>::quiet_NaN());
    PyObject* raw = PyObject_Call(table.attr("to_numpy").ptr(), py::tuple().ptr(), kw.ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return true;
    }
    auto values = py::reinterpret_steal<py::object>(raw);
    if (!py::isinstance<py::array_t<double>>(values)) return true;
    auto arr = py::reinterpret_borrow<py::array_t<double>>(values);
    if (arr.ndim() != 2) return true;
    const auto* base = reinterpret_cast<const char*>(arr.data());
    const py::ssize_t rs = arr.strides(0);
    const py::ssize_t cs = arr.strides(1);
    for (py::ssize_t i = 0; i < arr.shape(0); ++i) {
        for (py::ssize_t j = 0; j < arr.shape(1); ++j) {
            const double v = *reinterpret_cast<const double*>(base + i * rs + j * cs);
            if (v - v == 0.0) return true;
        }
    }
    return false;
}

std::string text(py::handle value) {
    return py::str(value).cast<std::string>();
}

using Messages = std::vector<std::string>;

// The window holds no date of the data.
void say_empty_window(const RunInputs& in, const std::string& window, Messages& out) {
    std::string why;
    const std::string start = text(in.start), end = text(in.end);
    if (start > end) {
        why = "起始日期晚于结束日期";
    } else {
        Labels stored;
        if (!in.stored_close.is_none()) stored = labels_of(in.stored_close.attr("index"));
        if (stored.empty()) {
            why = "数据中没有任何日期";
        } else {
            const auto [lo, hi] = std::minmax_element(stored.begin(), stored.end());
            why = "数据的日期是 " + *lo + " 至 " + *hi;
        }
    }
    out.push_back(window + " 内没有数据的日期（" + why + "），回测结果为空。");
}

// Whether the table has columns and every one is a code of the data: the usual
// case, answered by a lookup of pandas' hash table of the codes, which the
// core builds as well.
bool all_columns_known(const RunInputs& in) {
    py::object codes = in.close.attr("columns");
    py::object columns = in.table.attr("columns");
    if (py::len(columns) == 0 || !truthy(codes.attr("is_unique"))) return false;
    py::object found = codes.attr("get_indexer")(columns);
    if (!py::isinstance<py::array_t<std::int64_t>>(found)) return false;
    auto positions = py::reinterpret_borrow<py::array_t<std::int64_t>>(found);
    if (positions.ndim() != 1) return false;
    auto view = positions.unchecked<1>();
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        if (view(i) < 0) return false;
    }
    return true;
}

// The table's stock columns against the data's codes. Returns whether the
// columns look like dates (a transposed table), which the date check then
// leaves to this warning.
bool say_columns(const RunInputs& in, Messages& out) {
    if (all_columns_known(in)) return false;
    const Labels codes = labels_of(in.close.attr("columns"));
    const std::unordered_set<std::string> known(codes.begin(), codes.end());
    const Labels columns = labels_of(in.table.attr("columns"));
    Labels unmatched;
    std::size_t suffixed = 0, unpadded = 0, dated = 0;
    std::string suffixed_example, unpadded_example, dated_example;
    for (const std::string& label : columns) {
        if (known.count(label) != 0) continue;
        unmatched.push_back(label);
        const std::string run = six_digit_run(label);
        if (!run.empty() && known.count(run) != 0) {
            if (suffixed++ == 0) suffixed_example = "'" + label + "' 应为 '" + run + "'";
        } else if (all_digits(label) && label.size() < 6 &&
                   known.count(std::string(6 - label.size(), '0') + label) != 0) {
            if (unpadded++ == 0) {
                unpadded_example =
                    "'" + label + "' 应为 '" + std::string(6 - label.size(), '0') + label + "'";
            }
        } else if (looks_like_date(label)) {
            if (dated++ == 0) dated_example = "'" + label + "'";
        }
    }
    const std::size_t total = columns.size();
    const std::size_t matched = total - unmatched.size();
    const bool few = matched * 2 < total;
    if (total == 0) {
        out.push_back(std::string(in.what) + "没有股票列，回测中没有可交易的股票。");
        return false;
    }
    if (!few && suffixed == 0 && unpadded == 0) return false;

    std::string message = std::string(in.what) + "的 " + std::to_string(total) + " 个股票列";
    if (matched == 0) {
        message += "没有一个是数据中的股票代码";
    } else if (few) {
        message += "只有 " + std::to_string(matched) + " 个是数据中的股票代码（不到一半）";
    } else {
        message += "有 " + std::to_string(unmatched.size()) + " 个不是数据中的股票代码";
    }
    message += "：对不上的列名如 " + quoted(unmatched) + "，数据的代码如 " + quoted(codes) +
               "；对不上的列不参与回测。";
    const bool transposed = few && dated * 2 > unmatched.size();
    if (suffixed >= unpadded && suffixed > 0) {
        message += "这些列名带有交易所前后缀，去掉即可（" + suffixed_example + "）。";
    } else if (unpadded > 0) {
        message += "这些像是丢了前导零的代码（" + unpadded_example +
                   "）：请把代码保存为六位文本，例如 columns.astype(str).str.zfill(6)。";
    } else if (transposed) {
        message += "列名像是日期（" + dated_example +
                   "），表格似乎是转置的：应为行 = 日期、列 = 股票代码（试试 .T）。";
    }
    out.push_back(message);
    return transposed;
}

// The table's rows in the window against the data's dates there. Returns the
// number of rows that match.
std::size_t say_dates(const RunInputs& in, const Labels& data_dates, const std::string& window,
                      Messages& out) {
    const Labels rows = labels_of(in.window_table.attr("index"));
    if (rows.empty()) {
        const Labels all = labels_of(in.table.attr("index"));
        std::string dates = "它没有行";
        if (!all.empty()) {
            const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
            dates = "它的日期是 " + *lo + " 至 " + *hi;
        }
        out.push_back(std::string(in.what) + "在" + window + " 内没有行（" + dates +
                      "），回测结果为空。");
        return 0;
    }
    const std::unordered_set<std::string> known(data_dates.begin(), data_dates.end());
    std::size_t matched = 0;
    for (const std::string& row : rows) matched += known.count(row);
    if (matched == 0) {
        out.push_back(std::string(in.what) + "在" + window + " 内的 " +
                      std::to_string(rows.size()) + " 个日期都不是数据的日期：如 " + quoted(rows) +
                      "，数据在这段区间的日期如 " + quoted(data_dates) + "。回测结果为空。");
    }
    return matched;
}

// The benchmark the core takes as primary: a text as it is, otherwise the
// first of the data's, or "000852" when the data has none.
void say_benchmark(const RunInputs& in, Messages& out) {
    if (!PyDict_CheckExact(in.benchmark_dict.ptr())) return;
    auto benchmarks = py::reinterpret_borrow<py::dict>(in.benchmark_dict);
    py::object primary = in.benchmark;
    if (!PyUnicode_Check(primary.ptr())) {
        if (benchmarks.size() > 0) return;
        primary = py::str("000852");
    }
    if (benchmarks.contains(primary)) return;
    Labels names;
    for (auto entry : benchmarks) names.push_back(text(entry.first));
    const std::string have = names.empty() ? "数据中没有基准序列" : "数据有 " + quoted(names);
    out.push_back("基准 '" + text(primary) + "' 不在数据的基准中（" + have + "）：" +
                  in.without_benchmark);
}

void say_all(const RunInputs& in, Messages& out) {
    const std::string window = "回测区间 " + text(in.start) + " 至 " + text(in.end);
    const Labels data_dates = labels_of(in.close.attr("index"));
    if (data_dates.empty()) say_empty_window(in, window, out);
    const bool transposed = say_columns(in, out);
    // An empty window, a table without columns or with dates for columns is
    // said once, above, rather than again as dates or values that do not match.
    const bool dates_checked =
        !data_dates.empty() && !transposed && py::len(in.table.attr("columns")) > 0;
    if (dates_checked && say_dates(in, data_dates, window, out) > 0 &&
        !any_finite(in.window_table)) {
        out.push_back(std::string(in.what) + "在" + window +
                      " 内没有一个有限值（全是 NaN 或无穷）。");
    }
    say_benchmark(in, out);
}

}  // namespace

void warn_about_inputs(const RunInputs& in) {
    Messages messages;
    try {
        say_all(in, messages);
    } catch (const std::exception&) {
        // Inputs these checks cannot read are the core's to report; what was
        // found so far is still said.
    }
    for (const std::string& message : messages) {
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), caller_stacklevel()) < 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace tidewell::service
