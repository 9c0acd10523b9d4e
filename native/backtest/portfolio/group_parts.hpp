// What the factor-group engine's files share: the ranking (group_rank.cpp)
// hands each row's groups, sizes and rank IC to the run (group_engine.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "backtest/portfolio/group_engine.hpp"

namespace tidewell {
namespace portfolio {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The ranking's rows and the trading's blocks of dates, on every thread at
// once, take at most 1 / kMatrixShare of one market matrix (dates x stocks
// doubles): the run stays within a matrix above its inputs.
constexpr std::size_t kMatrixShare = 4;

// Group ids into ids (n_rows x n_stocks, row-major, zeroed by the caller),
// and out.members, out.sizes (n_groups a row) and out.rank_ic (sized by the
// caller), on the engine's threads.
void rank_rows(const GroupInput& in, std::uint8_t* ids, GroupOutput& out);

}  // namespace portfolio
}  // namespace tidewell
