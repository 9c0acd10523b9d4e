// What a backtest's inputs share with the loaded data set, and what a run will
// take other than it was probably meant, told as warnings.
//
// A factor or weight table whose stocks or dates are not the data's, a window
// without data, a table without a finite value or a benchmark the data lacks
// all give a result without content rather than an error; dates that are no
// calendar dates, repeated labels, infinite factor values, more groups than
// stocks, levered weights, a capital that is no positive amount or buys no lot
// and negative fees give a result without a word. These checks read the tables
// the core is about to receive (and, for the lot, the returns it gave) and warn
// once per cause, naming the labels concerned; they change nothing and call no
// method of the service or of its inputs beyond reading labels and values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backtest/service/service.hpp"
#include "common/args.hpp"
#include "common/lookup.hpp"
#include "common/stacklevel.hpp"
#include "common/threads.hpp"

namespace tidewell::service {

namespace {

using tidewell::truthy;

constexpr std::size_t kShown = 3;  // labels quoted in a message
// Weights rounded to a few decimals add up to a little more than 1.
constexpr double kGrossSlack = 1e-3;

// An error the checks may pass over, leaving that input to the core: an
// Exception other than MemoryError. An interrupt, an exit or a lack of memory
// always reaches the caller.
bool passable(const py::error_already_set& e) {
    return e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError);
}

// The error set now: cleared when passable, otherwise thrown.
void clear_passable() {
    py::error_already_set e;  // takes the error, so a passable one is gone with it
    if (!passable(e)) throw e;
}

// Runs one check; an input it cannot read ends it quietly (the core reports
// that input itself), and what it found so far is still said.
template <typename F>
void passing_over(F&& check) {
    try {
        check();
    } catch (py::error_already_set& e) {
        if (!passable(e)) throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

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

// A number with four significant digits: 100, 20, 1.25.
std::string short_number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", value);
    return buf;
}

bool is_calendar_date(const std::string& s) {
    if (s.size() != 8 || !all_digits(s)) return false;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = std::stoi(s.substr(0, 4));
    const int month = std::stoi(s.substr(4, 2));
    const int day = std::stoi(s.substr(6, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// start_date and end_date that are no calendar date: the window compares them
// with the data's dates as texts. Returns whether one is not a date.
bool say_bounds(const RunInputs& in, const Labels& data_dates, Messages& out) {
    struct Bound {
        const char* name;
        const py::object& given;
        const py::object& compared;
        bool first;
    };
    bool any = false;
    for (const Bound& b : {Bound{"start_date", in.start_date, in.start, true},
                           Bound{"end_date", in.end_date, in.end, false}}) {
        if (!PyUnicode_Check(b.compared.ptr())) continue;
        const std::string compared = text(b.compared);
        if (is_calendar_date(compared)) continue;
        any = true;
        const bool eight_digits = compared.size() == 8 && all_digits(compared);
        std::string message = std::string(b.name) + " '" + text(b.given) + "' " +
                              (eight_digits ? "不是日历上的日期" : "不是可读的日期") +
                              "：它按文本 '" + compared + "' 与数据的日期比较，";
        if (data_dates.empty()) {
            message += "回测区间内没有数据的日期，回测结果为空。";
        } else {
            const auto [lo, hi] = std::minmax_element(data_dates.begin(), data_dates.end());
            message +=
                b.first ? "回测区间实际从 " + *lo + " 开始。" : "回测区间实际到 " + *hi + " 结束。";
        }
        if (!eight_digits) message += "日期请写成 YYYYMMDD，如 '20240102'。";
        out.push_back(message);
    }
    return any;
}

bool money_usable(const RunInputs& in) {
    return std::isfinite(in.total_money.value) && in.total_money.value > 0.0;
}

// A capital that is no positive amount and negative fees.
void say_costs(const RunInputs& in, Messages& out) {
    if (!money_usable(in)) {
        out.push_back("total_money 为 " + text(in.total_money.given) +
                      "，不是正的有限数：它是按权重换算股数的固定资金，每日盈亏除以它得到收益，"
                      "这样的回测结果没有意义。");
    }
    const struct {
        const char* name;
        const RunInputs::Amount& rate;
        const char* what;
    } fees[] = {{"fee", in.fee, "买入和卖出的佣金费率"},
                {"rule_fee", in.rule_fee, "卖出时收取的规费（如印花税）费率"}};
    for (const auto& f : fees) {
        if (!(f.rate.value < 0.0)) continue;
        out.push_back(std::string(f.name) + " 为 " + text(f.rate.given) + "，是负数：" + f.name +
                      " 是" + f.what + "，负的费率让每笔交易倒赚费用，收益被高估。");
    }
}

// Labels that occur more than once, in the order of their second occurrence.
Labels repeated(const Labels& labels) {
    std::unordered_map<std::string, int> seen;
    Labels out;
    for (const std::string& label : labels) {
        if (++seen[label] == 2) out.push_back(label);
    }
    return out;
}

// Stock columns or dates of the window that the caller's table holds more
// than once: cleaning keeps the last of each. Labels are compared as cleaning
// writes them, so "2024-01-02" and 20240102 are one date.
void say_repeats(const RunInputs& in, const std::string& window, Messages& out) {
    py::object columns = in.raw.attr("columns");
    if (py::len(columns) != py::len(in.table.attr("columns"))) {
        const Labels codes = repeated(
            labels_of(import_attr("tidewell.backtest._store", "normalize_columns")(columns)));
        if (!codes.empty()) {
            out.push_back(std::string(in.what) + "有 " + std::to_string(codes.size()) +
                          " 个股票代码各占了不止一列，如 " + quoted(codes) +
                          "：每个代码只保留最后一列，前面的同名列不参与回测。");
        }
    }
    py::object index = in.raw.attr("index");
    if (py::len(index) != py::len(in.table.attr("index"))) {
        const std::string start = text(in.start), end = text(in.end);
        Labels dates;
        for (const std::string& date : repeated(labels_of(
                 import_attr("tidewell.backtest._store", "normalize_date_index")(index)))) {
            if (start <= date && date <= end) dates.push_back(date);
        }
        if (!dates.empty()) {
            out.push_back(std::string(in.what) + "在" + window + " 内有 " +
                          std::to_string(dates.size()) + " 个日期各占了不止一行，如 " +
                          quoted(dates) + "：每个日期只保留最后一行，前面的同日期行不参与回测。");
        }
    }
}

// A float64 matrix read in place through its strides.
struct Grid {
    const char* base = nullptr;
    py::ssize_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;

    double at(py::ssize_t i, py::ssize_t j) const {
        return *reinterpret_cast<const double*>(base + i * row_stride + j * col_stride);
    }
};

// A table's values as float64 (a view where pandas gives one), or None when
// they cannot be read as numbers: the core reports that itself.
py::object float_values(const py::object& table) {
    py::dict kw;
    kw["dtype"] = py::str("float64");
    kw["na_value"] = py::float_(std::numeric_limits<double>::quiet_NaN());
    PyObject* raw = PyObject_Call(table.attr("to_numpy").ptr(), py::tuple().ptr(), kw.ptr());
    if (raw == nullptr) {
        clear_passable();
        return py::none();
    }
    auto values = py::reinterpret_steal<py::object>(raw);
    if (!py::isinstance<py::array_t<double>>(values)) return py::none();
    return values;
}

Grid grid_of(const py::object& values) {
    Grid g;
    auto arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 2 || arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
        arr.strides(1) % static_cast<py::ssize_t>(sizeof(double)) != 0) {
        return g;
    }
    g.base = static_cast<const char*>(arr.data());
    g.rows = arr.shape(0);
    g.cols = arr.shape(1);
    g.row_stride = arr.strides(0);
    g.col_stride = arr.strides(1);
    return g;
}

// Positions of `labels` in the unique `index`, -1 where absent; empty when the
// index has repeats.
std::vector<py::ssize_t> positions_in(const py::object& index, const py::object& labels) {
    std::vector<py::ssize_t> out;
    if (!truthy(index.attr("is_unique"))) return out;
    py::object found = index.attr("get_indexer")(labels);
    if (!py::isinstance<py::array_t<std::int64_t>>(found)) return out;
    auto positions = py::reinterpret_borrow<py::array_t<std::int64_t>>(found);
    if (positions.ndim() != 1) return out;
    auto view = positions.unchecked<1>();
    out.resize(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<py::ssize_t>(view(i));
    }
    return out;
}

constexpr double kLargest = std::numeric_limits<double>::max();

// What one pass over the table's values inside the window finds, row by row
// (counts as doubles, exact far beyond any table, so that the kernels below
// stay in one number type).
struct ValueScan {
    bool readable = false;
    std::vector<double> finite, nonzero, infinite;  // a row's values of each kind
    std::vector<double> gross;                      // a row's sum of absolute finite values
    // A row's stocks with a finite value that the factor-group core ranks that
    // date (valid: a number other than 0); empty when the validity cannot be read.
    std::vector<double> members;
    std::vector<py::ssize_t> valid_row;      // a row's date in the validity, -1 if absent
    py::ssize_t inf_row = -1, inf_col = -1;  // the first infinite value, row by row
};

double total(const std::vector<double>& per_row) {
    double sum = 0.0;
    for (double v : per_row) sum += v;
    return sum;
}

// Kernels for the usual layout, a contiguous column of a column-major table:
// each row's tallies are selects apart from their sums, which the compiler
// vectorises.

// A column of weights: finite and nonzero values, and each row's gross.
void weigh_column(const double* x, py::ssize_t n, double* finite, double* nonzero, double* gross) {
    for (py::ssize_t i = 0; i < n; ++i) {
        const double a = std::abs(x[i]);
        const double kept = a <= kLargest ? a : 0.0;
        finite[i] = finite[i] + (a <= kLargest ? 1.0 : 0.0);
        nonzero[i] = nonzero[i] + (a <= kLargest && a != 0.0 ? 1.0 : 0.0);
        gross[i] = gross[i] + kept;
    }
}

// A column of factor values: finite and infinite values and, beside the
// stock's column of validity (null when the data lacks the stock), the
// stocks ranked.
void rank_column(const double* x, const double* valid, py::ssize_t n, double* finite,
                 double* infinite, double* members) {
    if (valid == nullptr) {
        for (py::ssize_t i = 0; i < n; ++i) {
            const double a = std::abs(x[i]);
            finite[i] = finite[i] + (a <= kLargest ? 1.0 : 0.0);
            infinite[i] = infinite[i] + (a > kLargest ? 1.0 : 0.0);
        }
        return;
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        const double a = std::abs(x[i]), u = valid[i];
        finite[i] = finite[i] + (a <= kLargest ? 1.0 : 0.0);
        infinite[i] = infinite[i] + (a > kLargest ? 1.0 : 0.0);
        members[i] = members[i] + (a <= kLargest && u == u && u != 0.0 ? 1.0 : 0.0);
    }
}

// Kernels for a contiguous row of a row-major table (the layout of the loaded
// data, of tables computed from it and of a table filled from one number): a
// row's tallies are summed in four lanes, which the compiler vectorises.
constexpr py::ssize_t kLanes = 4;

double lanes_total(const double (&lanes)[kLanes]) {
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// A row of weights: its finite and nonzero values and its gross.
void weigh_row(const double* x, py::ssize_t n, double& finite, double& nonzero, double& gross) {
    double f[kLanes] = {}, z[kLanes] = {}, s[kLanes] = {};
    auto tally = [&](py::ssize_t l, double v) {
        const double a = std::abs(v);
        f[l] = f[l] + (a <= kLargest ? 1.0 : 0.0);
        z[l] = z[l] + (a <= kLargest && a != 0.0 ? 1.0 : 0.0);
        s[l] = s[l] + (a <= kLargest ? a : 0.0);
    };
    py::ssize_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        for (py::ssize_t l = 0; l < kLanes; ++l) tally(l, x[j + l]);
    }
    for (; j < n; ++j) tally(0, x[j]);
    finite = lanes_total(f);
    nonzero = lanes_total(z);
    gross = lanes_total(s);
}

// A row of factor values: its finite and infinite values and, beside the
// date's row of validity laid out as the table's columns (null when the data
// lacks the date), the stocks ranked.
void rank_row(const double* x, const double* valid, py::ssize_t n, double& finite, double& infinite,
              double& ranked) {
    double f[kLanes] = {}, inf[kLanes] = {}, r[kLanes] = {};
    auto tally = [&](py::ssize_t l, double v) {
        const double a = std::abs(v);
        f[l] = f[l] + (a <= kLargest ? 1.0 : 0.0);
        inf[l] = inf[l] + (a > kLargest ? 1.0 : 0.0);
    };
    auto rank = [&](py::ssize_t l, double v, double u) {
        const double a = std::abs(v);
        r[l] = r[l] + (a <= kLargest && u == u && u != 0.0 ? 1.0 : 0.0);
    };
    py::ssize_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        for (py::ssize_t l = 0; l < kLanes; ++l) tally(l, x[j + l]);
    }
    for (; j < n; ++j) tally(0, x[j]);
    if (valid != nullptr) {
        for (j = 0; j + kLanes <= n; j += kLanes) {
            for (py::ssize_t l = 0; l < kLanes; ++l) rank(l, x[j + l], valid[j + l]);
        }
        for (; j < n; ++j) rank(0, x[j], valid[j]);
    }
    finite = lanes_total(f);
    infinite = lanes_total(inf);
    ranked = lanes_total(r);
}

// Runs f(r0, r1) over ranges of `rows` rows on up to eight threads, within the
// CPUs the process may run on and TIDEWELL_NUM_THREADS; one for a small table.
// The ranges hold whole rows; f must not throw.
template <typename F>
void on_row_ranges(py::ssize_t rows, py::ssize_t cols, F&& f) {
    constexpr py::ssize_t kCellsPerThread = py::ssize_t{1} << 20;
    const unsigned set = thread_setting_from_environment();
    const py::ssize_t hardware = std::min({8u, usable_cpus(), set != 0 ? set : 8u});
    const py::ssize_t threads =
        std::max<py::ssize_t>(1, std::min({hardware, rows, rows * cols / kCellsPerThread}));
    const auto n = static_cast<std::size_t>(threads);
    run_parallel(n, static_cast<unsigned>(threads), [&](std::size_t t) {
        const auto k = static_cast<py::ssize_t>(t);
        f(rows * k / threads, rows * (k + 1) / threads);
    });
}

ValueScan scan_values(const RunInputs& in) {
    ValueScan scan;
    py::object values = float_values(in.window_table);
    if (values.is_none()) return scan;
    const Grid g = grid_of(values);
    if (g.base == nullptr) return scan;
    scan.readable = true;
    const auto rows = static_cast<std::size_t>(g.rows);
    const bool groups = in.group_num > 0;
    scan.finite.assign(rows, 0.0);
    scan.nonzero.assign(rows, 0.0);
    scan.infinite.assign(rows, 0.0);
    py::object valid_values;
    Grid v;
    std::vector<py::ssize_t> valid_col;
    if (groups) {
        valid_values = float_values(in.valid);
        if (!valid_values.is_none()) v = grid_of(valid_values);
        if (v.base != nullptr) {
            scan.valid_row = positions_in(in.valid.attr("index"), in.window_table.attr("index"));
            valid_col = positions_in(in.valid.attr("columns"), in.window_table.attr("columns"));
        }
        if (scan.valid_row.size() == rows && valid_col.size() == static_cast<std::size_t>(g.cols)) {
            scan.members.assign(rows, 0.0);
        }
    } else {
        scan.gross.assign(rows, 0.0);
    }
    const bool counted = !scan.members.empty();
    // The table's dates as one run of the validity's dates, the usual case.
    bool run = counted && rows > 0 && scan.valid_row[0] >= 0;
    for (std::size_t i = 1; run && i < rows; ++i) {
        run = scan.valid_row[i] == scan.valid_row[0] + static_cast<py::ssize_t>(i);
    }
    constexpr auto kSize = static_cast<py::ssize_t>(sizeof(double));
    const bool columns_in_place =
        g.row_stride == kSize && (!counted || (run && v.row_stride == kSize));

    // The table's stocks as one run of the validity's stocks, the usual case.
    bool stock_run = counted && g.cols > 0 && valid_col[0] >= 0 && v.col_stride == kSize;
    for (std::size_t j = 1; stock_run && j < valid_col.size(); ++j) {
        stock_run = valid_col[j] == valid_col[0] + static_cast<py::ssize_t>(j);
    }
    const bool rows_in_place = g.col_stride == kSize && (!counted || stock_run);
    const bool by_column = std::abs(g.col_stride) >= std::abs(g.row_stride);

    // A cell where no kernel applies.
    auto cell = [&](py::ssize_t i, py::ssize_t j) {
        const double a = std::abs(g.at(i, j));
        const auto r = static_cast<std::size_t>(i);
        if (!(a <= kLargest)) {
            scan.infinite[r] += a > kLargest ? 1.0 : 0.0;
            return;
        }
        scan.finite[r] += 1.0;
        scan.nonzero[r] += a != 0.0 ? 1.0 : 0.0;
        if (!groups) scan.gross[r] += a;
        if (!counted || scan.valid_row[r] < 0) return;
        const py::ssize_t c = valid_col[static_cast<std::size_t>(j)];
        if (c < 0) return;
        const double u = v.at(scan.valid_row[r], c);
        scan.members[r] += u == u && u != 0.0 ? 1.0 : 0.0;
    };
    // Rows [r0, r1), in the order their cells lie in memory. Each row's tallies
    // are its own, so ranges of rows run on threads of their own and give the
    // same figures however the rows are split.
    auto scan_rows = [&](py::ssize_t r0, py::ssize_t r1) {
        const auto n = r1 - r0;
        const auto k0 = static_cast<std::size_t>(r0);
        if (by_column && columns_in_place) {
            for (py::ssize_t j = 0; j < g.cols; ++j) {
                const auto* x = reinterpret_cast<const double*>(g.base + j * g.col_stride) + r0;
                if (!groups) {
                    weigh_column(x, n, &scan.finite[k0], &scan.nonzero[k0], &scan.gross[k0]);
                    continue;
                }
                const double* valid = nullptr;
                const py::ssize_t c = counted ? valid_col[static_cast<std::size_t>(j)] : -1;
                if (c >= 0) {
                    valid = reinterpret_cast<const double*>(
                        v.base + c * v.col_stride + (scan.valid_row[0] + r0) * v.row_stride);
                }
                rank_column(x, valid, n, &scan.finite[k0], &scan.infinite[k0],
                            counted ? &scan.members[k0] : nullptr);
            }
        } else if (by_column) {
            for (py::ssize_t j = 0; j < g.cols; ++j) {
                for (py::ssize_t i = r0; i < r1; ++i) cell(i, j);
            }
        } else {
            for (py::ssize_t i = r0; i < r1; ++i) {
                const auto r = static_cast<std::size_t>(i);
                if (!rows_in_place) {
                    for (py::ssize_t j = 0; j < g.cols; ++j) cell(i, j);
                    continue;
                }
                const auto* x = reinterpret_cast<const double*>(g.base + i * g.row_stride);
                if (!groups) {
                    weigh_row(x, g.cols, scan.finite[r], scan.nonzero[r], scan.gross[r]);
                    continue;
                }
                const double* valid = nullptr;
                if (counted && scan.valid_row[r] >= 0) {
                    valid = reinterpret_cast<const double*>(
                        v.base + scan.valid_row[r] * v.row_stride + valid_col[0] * v.col_stride);
                }
                double ranked = 0.0;
                rank_row(x, valid, g.cols, scan.finite[r], scan.infinite[r], ranked);
                if (valid != nullptr) scan.members[r] = ranked;
            }
        }
    };
    {
        py::gil_scoped_release release;
        on_row_ranges(g.rows, g.cols, scan_rows);
    }
    // The first infinite value: the first row that holds one, then its column.
    for (std::size_t i = 0; i < rows && scan.inf_row < 0; ++i) {
        if (scan.infinite[i] == 0.0) continue;
        scan.inf_row = static_cast<py::ssize_t>(i);
        for (py::ssize_t j = 0; j < g.cols && scan.inf_col < 0; ++j) {
            if (std::isinf(g.at(scan.inf_row, j))) scan.inf_col = j;
        }
    }
    return scan;
}

// Infinite factor values: the core ranks only finite ones.
void say_infinite(const RunInputs& in, const ValueScan& scan, const std::string& window,
                  Messages& out) {
    const double infinite = total(scan.infinite);
    if (infinite == 0.0 || scan.inf_col < 0) return;
    const Labels rows = labels_of(in.window_table.attr("index"));
    const Labels columns = labels_of(in.window_table.attr("columns"));
    out.push_back(std::string(in.what) + "在" + window + " 内有 " +
                  std::to_string(static_cast<long long>(infinite)) +
                  " 个无穷值（inf 或 -inf），如 '" +
                  columns[static_cast<std::size_t>(scan.inf_col)] + "' 在 " +
                  rows[static_cast<std::size_t>(scan.inf_row)] +
                  "：无穷值按缺失值处理，这只股票那天不参与分组和 rank IC。");
}

// More groups than stocks to rank on a typical date of the window.
void say_group_num(const RunInputs& in, const ValueScan& scan, Messages& out) {
    std::vector<long long> counts;
    for (std::size_t i = 0; i < scan.members.size(); ++i) {
        if (scan.valid_row[i] >= 0) counts.push_back(static_cast<long long>(scan.members[i]));
    }
    if (counts.empty()) return;
    std::nth_element(counts.begin(), counts.begin() + counts.size() / 2, counts.end());
    const long long typical = counts[counts.size() / 2];
    // Without a stock to rank, the cause is the data or the universe, not group_num.
    if (typical == 0 || in.group_num <= typical) return;
    std::string message = "group_num 为 " + std::to_string(in.group_num) +
                          "，但回测区间内的日期通常只有 " + std::to_string(typical) +
                          " 只股票有因子值并可参与分组（各日期的中位数）：这样的日期最多 " +
                          std::to_string(typical) + " 个组有股票，其余 " +
                          std::to_string(in.group_num - typical) + " 个组是空的，收益为 0。";
    if (typical >= 2) message += "请把 group_num 设为不超过 " + std::to_string(typical) + "。";
    out.push_back(message);
}

// Weights whose gross (the sum of absolute weights) on some date exceeds 1.
void say_gross(const RunInputs& in, const ValueScan& scan, const std::string& window,
               Messages& out) {
    std::size_t over = 0, largest = 0;
    for (std::size_t i = 0; i < scan.gross.size(); ++i) {
        if (!(scan.gross[i] > 1.0 + kGrossSlack)) continue;
        if (over++ == 0 || scan.gross[i] > scan.gross[largest]) largest = i;
    }
    if (over == 0) return;
    const Labels rows = labels_of(in.window_table.attr("index"));
    out.push_back(std::string(in.what) + "在" + window + " 内有 " + std::to_string(over) +
                  " 个日期的总权重（权重绝对值之和）大于 1，最大是 " +
                  short_number(scan.gross[largest]) + "（" + rows[largest] +
                  "）：权重是占 total_money 的比例，百分数或 0/1 标记会把仓位放大成杠杆。"
                  "常用的归一化是 w.div(w.abs().sum(axis=1), axis=0)。");
}

void say_all(const RunInputs& in, Messages& out, RunFacts& facts) {
    const std::string window = "回测区间 " + text(in.start) + " 至 " + text(in.end);
    facts.money_usable = money_usable(in);
    passing_over([&] { say_costs(in, out); });
    Labels data_dates;
    passing_over([&] {
        data_dates = labels_of(in.close.attr("index"));
        // A bound that is no date explains an empty window itself.
        if (!say_bounds(in, data_dates, out) && data_dates.empty()) {
            say_empty_window(in, window, out);
        }
    });
    passing_over([&] {
        const std::size_t before = out.size();
        const bool transposed = say_columns(in, out);
        const bool columns_said = out.size() > before;
        say_repeats(in, window, out);
        // An empty window, a table without columns or with dates for columns is
        // said once, above, rather than again as dates or values that do not match.
        const bool dates_checked =
            !data_dates.empty() && !transposed && py::len(in.table.attr("columns")) > 0;
        if (!dates_checked || say_dates(in, data_dates, window, out) == 0) return;
        const ValueScan scan = scan_values(in);
        if (!scan.readable) return;
        if (total(scan.finite) == 0.0) {
            out.push_back(std::string(in.what) + "在" + window +
                          " 内没有一个有限值（全是 NaN 或无穷）。");
            return;
        }
        if (in.group_num > 0) {
            say_infinite(in, scan, window, out);
            // Stocks the data lacks are said above; the groups they leave empty follow.
            if (!columns_said) say_group_num(in, scan, out);
            facts.something_held = total(scan.members) > 0.0;
        } else {
            say_gross(in, scan, window, out);
            facts.something_held = total(scan.nonzero) > 0.0;
        }
    });
    passing_over([&] { say_benchmark(in, out); });
}

void warn_all(const Messages& messages) {
    for (const std::string& message : messages) {
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), caller_stacklevel()) < 0) {
            throw py::error_already_set();
        }
    }
}

// Whether every value of a Series or DataFrame is exactly 0, and there is one.
bool all_zero(py::handle returns) {
    py::object values = float_values(py::reinterpret_borrow<py::object>(returns));
    if (values.is_none()) return false;
    auto arr = py::reinterpret_borrow<py::array>(values.attr("ravel")());
    if (arr.size() == 0 || !py::isinstance<py::array_t<double>>(arr)) return false;
    auto flat = py::reinterpret_borrow<py::array_t<double>>(arr).unchecked<1>();
    for (py::ssize_t i = 0; i < flat.shape(0); ++i) {
        if (flat(i) != 0.0) return false;
    }
    return true;
}

}  // namespace

RunFacts warn_about_inputs(const RunInputs& in) {
    Messages messages;
    RunFacts facts;
    passing_over([&] { say_all(in, messages, facts); });
    warn_all(messages);
    return facts;
}

void warn_about_result(const RunInputs& in, const RunFacts& facts, py::handle core_result,
                       const char* returns) {
    if (!facts.money_usable || !facts.something_held) return;
    Messages messages;
    passing_over([&] {
        if (!all_zero(core_result.attr(returns))) return;
        const bool groups = in.group_num > 0;
        messages.push_back(std::string("回测中没有买入过一只股票，") +
                           (groups ? "每个组每个日期" : "每个日期") +
                           "的收益都是 0：total_money 为 " + text(in.total_money.given) + " 时，" +
                           (groups ? "每组平分到每只股票的金额" : "按权重分到每只股票的金额") +
                           "不够买一整手（200 股）。请加大 total_money。");
    });
    warn_all(messages);
}

}  // namespace tidewell::service
