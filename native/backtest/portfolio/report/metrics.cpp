// Figures of the report: return, drawdown and Calmar ratio of a stretch of
// daily returns, the per-year metrics table and the weekly net-value frame.
#include <cmath>
#include <limits>

#include "backtest/portfolio/report/report_internal.hpp"
#include "common/args.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

namespace {

using namespace pybind11::literals;

// Quiet NaN stands for a figure that cannot be computed, and replaces infinities before rows are
// dropped.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both signs of infinity in one list, so a single pandas replace call maps either one to NaN.
py::list infinities() {
    py::list out;
    out.append(py::float_(std::numeric_limits<double>::infinity()));
    out.append(py::float_(-std::numeric_limits<double>::infinity()));
    return out;
}

// The finite values of one column: infinities become missing, then missing is dropped.
py::object finite_column(py::handle frame, const char* column, const py::list& inf) {
    py::object col = frame[py::str(column)];
    // The replace has to come first, because dropna removes NaN but leaves infinities in place.
    return col.attr("replace")(inf, py::float_(kNaN)).attr("dropna")();
}

}  // namespace

// A None or empty series yields three NaN. The period return is the plain sum of daily returns,
// with no compounding, so 0.01 and 0.02 give 0.03.
py::tuple period_return_drawdown_calmar(py::object daily_return) {
    if (daily_return.is_none() || py::len(daily_return) == 0) {
        return py::make_tuple(kNaN, kNaN, kNaN);
    }
    // pandas does the reductions so that missing entries are skipped exactly as
    // its sum, mean, cumsum and cummax skip them.
    double period_return = to_double(daily_return.attr("sum")());
    double mean = to_double(daily_return.attr("mean")());
    double annualized = mean * to_double(mod("TRADING_DAYS_PER_YEAR"));
    py::object cumulative = daily_return.attr("cumsum")();
    // The peak is clipped at 0 so that losses from the start count. For returns -0.02 then +0.01,
    // cumulative is -0.02, -0.01 and the clipped peak is 0, 0. The drawdown is then -0.02, -0.01,
    // giving a max drawdown of 0.02.
    py::object peak = cumulative.attr("cummax")().attr("clip")("lower"_a = 0.0);
    py::object drawdown = cumulative - peak;
    double max_drawdown = std::fabs(to_double(drawdown.attr("min")()));
    double calmar = kNaN;
    // Calmar stays NaN when no drawdown exists, when it is at most 1e-12, or when it is NaN
    // because every entry is missing. This avoids dividing by zero or by a tiny number.
    if (!std::isnan(max_drawdown) && max_drawdown > 1e-12) calmar = annualized / max_drawdown;
    return py::make_tuple(period_return, max_drawdown, calmar);
}

// Rows are grouped by the calendar year of the index, so the index must offer a year attribute.
py::object calc_yearly_performance_metrics(py::object daily) {
    py::object years = daily.attr("index").attr("year");
    py::object period = mod("_period_return_drawdown_calmar");
    py::object sharpe = mod("safe_sharpe");
    py::list inf = infinities();
    py::list records;
    for (py::handle group : daily.attr("groupby")(years)) {
        py::tuple key_frame = py::reinterpret_borrow<py::tuple>(group);
        py::object year_daily = key_frame[1];
        py::object strategy_daily = finite_column(year_daily, "daily_return", inf);
        py::object excess_daily = finite_column(year_daily, "extra_daily_return", inf);
        // A year is skipped only when both columns are empty. A year with just one stream keeps
        // its row, and the empty side gets NaN from the period function.
        if (py::len(strategy_daily) == 0 && py::len(excess_daily) == 0) continue;
        py::tuple s = period(strategy_daily);
        py::tuple e = period(excess_daily);
        py::dict rec;
        rec["year"] = py::int_(key_frame[0]);
        rec["strategy_return"] = s[0];
        rec["strategy_sharpe"] = sharpe(strategy_daily);
        rec["strategy_max_dd"] = s[1];
        rec["strategy_calmar"] = s[2];
        rec["excess_return"] = e[0];
        rec["excess_sharpe"] = sharpe(excess_daily);
        rec["excess_max_dd"] = e[1];
        rec["excess_calmar"] = e[2];
        records.append(rec);
    }
    py::object pd = mod("pd");
    // With no usable year the result is a bare empty DataFrame, not one indexed by year.
    if (records.empty()) return pd.attr("DataFrame")();
    py::object table = pd.attr("DataFrame")(records).attr("set_index")("year");
    return table.attr("sort_index")();
}

py::object build_weekly_net_value_frame(py::object total) {
    py::object pd = mod("pd");
    py::object plot_df = mod("_with_datetime_index")(total);
    if (arg_bool(plot_df.attr("empty"))) return pd.attr("DataFrame")();
    py::list cols;
    cols.append("long");
    cols.append("close_net_value");
    cols.append("extra_return");
    py::object values = plot_df[cols].attr("replace")(infinities(), py::float_(kNaN));
    // The last row of each week ending on Friday is kept.
    py::object weekly = values.attr("resample")("W-FRI").attr("last")();
    // Resampling creates all-NaN rows for weeks with no data, and this drops them.
    weekly = weekly.attr("dropna")("how"_a = "all");
    if (arg_bool(weekly.attr("empty"))) return weekly;
    // The cumulative excess return is turned into a net value, so 0.12 becomes 1.12.
    weekly[py::str("extra_net_value")] = py::object(weekly[py::str("extra_return")]) + py::int_(1);
    return weekly;
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
