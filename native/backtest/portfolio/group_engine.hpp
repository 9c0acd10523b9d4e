// The factor-group engine: ranking into groups, rank IC and the VWAP trading
// of every group over the market data. Plain C++, no Python.
//
// Each group trades its equal weights by the rule of the strategy engine
// (engine.hpp, rule.hpp), and its daily amounts are summed in the same order,
// so a group's money profit and loss is the strategy engine's, bit for bit,
// for that group's own weight matrix. Work and memory follow the trades: a
// stock is traded only by the groups that hold or want it, and the sums are
// kept for a few dates at a time, not for every group, date and chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backtest/portfolio/engine.hpp"

namespace tidewell {
namespace portfolio {

struct GroupInput {
    std::size_t n_rows = 0;    // factor rows (rebalance dates)
    std::size_t n_days = 0;    // market dates (the calendar): market.n_days
    std::size_t n_stocks = 0;  // shared by every matrix
    std::size_t n_groups = 0;
    bool ascending = false;  // group 1 holds the smallest factor values when true
    // n_rows x n_stocks: the factor, the universe (a number other than 0 is a
    // member) and the forward-return ranks (data null when absent).
    StridedMatrix<double> factor;
    StridedMatrix<double> valid;
    StridedMatrix<double> forward;
    // Calendar position of each factor row, strictly increasing, < n_days.
    const std::int64_t* positions = nullptr;
    // The market arrays (n_days x n_stocks), money, fees and lot size, as the
    // strategy engine takes them; its signal is not used.
    EngineInput market;
};

struct GroupOutput {
    std::vector<std::int64_t> members;  // n_rows: stocks ranked on that row
    std::vector<std::uint8_t> groups;   // n_rows x n_stocks: group of each stock (0 = none)
    std::vector<std::int64_t> sizes;    // n_rows x n_groups: stocks of each group
    std::vector<double> rank_ic;        // n_rows: NaN where it cannot be computed
    std::size_t first_day = 0;          // first calendar date that trades
    std::vector<double> daily_cash;     // (n_days - first_day) x n_groups
};

// Runs the whole factor-group computation. Inputs are never written.
void factor_group_run(const GroupInput& in, GroupOutput& out);

}  // namespace portfolio
}  // namespace tidewell
