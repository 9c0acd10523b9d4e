// The factor-group trading: what the run (group_engine.cpp) and the trading
// kernels (group_trade.cpp) share.
//
// A stock's trading never depends on other stocks: the capital is fixed, so
// every target is sized from the stock's own price and its group's weight.
// Stocks meet only in the sums, which must be added in the strategy engine's
// order: stock j into lane j % 4 of its chunk of kStockChunk, stock by stock,
// then the chunks' sums in chunk order. So the dates are cut into spans, and
// each span is traded by one thread over every stock, chunk after chunk, each
// chunk's sums added to the date's totals as soon as the chunk is done. What
// a span needs from the dates before it is each stock's holdings at its start,
// worked out stock by stock (holdings_at).

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backtest/portfolio/group_engine.hpp"
#include "backtest/portfolio/rule.hpp"

namespace tidewell {
namespace portfolio {
namespace trading {

// Products per date (bought, kept, kept dividend, sold, sold dividend) and the
// strategy engine's lanes: stock j is added into lane j % 4.
constexpr std::size_t kProducts = 5;
constexpr std::size_t kLanes = 4;
static_assert(kStockChunk % kLanes == 0, "every chunk starts on lane 0");
// Group ids are bytes (0 = in no group), so at most 255 groups.
constexpr std::size_t kMaxGroups = 255;

// Stocks per unit: the width of the cells worked out ahead of the trades.
constexpr std::size_t kUnit = 64;
static_assert(kStockChunk % kUnit == 0 && kUnit % kLanes == 0, "units inside chunks, on lane 0");
// Spans start on whole steps of 16 dates (a row of bytes in turn_flags).
constexpr std::size_t kDateStep = 16;
// Dates worked out ahead at a time, at most. A stock's dates are read in runs
// of a block: short runs of many stocks leave the memory waiting on each, so
// blocks are as long as the memory kept for them allows (see the trading's
// block in factor_group_run).
constexpr std::size_t kMaxBlock = 256;

// The market side of one unit's cells over one block of dates, worked out
// ahead of the trades: cell (e, j) at e * kUnit + (j - j0).
struct Cells {
    explicit Cells(std::size_t block) : values(5 * block * kUnit), flags(2 * block * kUnit) {
        const std::size_t n = block * kUnit;
        pc = values.data();
        buy = pc + n;
        hold = buy + n;
        sell = hold + n;
        div = sell + n;
        can_buy = flags.data();
        cant_sell = can_buy + n;
    }
    Cells(const Cells&) = delete;
    Cells& operator=(const Cells&) = delete;

    // Bytes a date of a unit's cells takes.
    static constexpr std::size_t kDateBytes = kUnit * (5 * sizeof(double) + 2);

    std::vector<double> values;
    std::vector<char> flags;  // numpy bools
    double *pc, *buy, *hold, *sell, *div;
    char *can_buy, *cant_sell;
};

// A holding beside the stock's first one: few stocks are held by two groups
// at once (one that could not sell it yet), more only rarely.
struct Extra {
    std::uint32_t stock;
    std::uint32_t group;
    double shares;
};

// The holdings of every stock: its first holder and the shares, then the
// others, per unit, in stock order. A holding of 0 shares is no holding, and
// a stock with other holders always has a first one.
struct Book {
    std::vector<std::uint8_t> group;  // 0: nothing held
    std::vector<double> shares;
    std::vector<std::vector<Extra>> extra;  // per unit

    void reset(std::size_t n_stocks, std::size_t n_units) {
        group.assign(n_stocks, 0);
        shares.assign(n_stocks, 0.0);
        extra.assign(n_units, {});
    }
};

// The groups' sums of one chunk on one date, per slot i = g * kLanes + l
// (group g's lane l): the first four products at [i * kSlot + k], one aligned
// vector, and the fifth (the sold shares' dividend, mostly 0) at fifth[i].
// Row 0 takes the products of trades that cannot move anything (no holder, or
// no group wanting the stock), so that they need no branch; they are zeros
// and it is never read. The slots that were added to are marked, eight to a
// word, and only the marked words are folded into the date's totals; the
// fifth products only when one was added to.
constexpr std::size_t kSlot = 4;

// Slots of a date's sums: every group's lanes, row 0's too, in whole words of
// marks.
inline std::size_t slots_of(std::size_t groups) {
    return ((groups + 1) * kLanes + 7) / 8 * 8;
}

class ChunkSums {
  public:
    explicit ChunkSums(std::size_t groups)
        : acc_(slots_of(groups) * kSlot, 0.0),
          fifth_(slots_of(groups), 0.0),
          marked_(slots_of(groups), 0) {}

    // The slot of group g for stock j's lane, marked.
    TW_INLINE std::size_t slot(unsigned g, std::size_t j) {
        const std::size_t i = g * kLanes + j % kLanes;
        marked_[i] = 1;
        return i;
    }
    double* acc() { return acc_.data(); }
    double* fifth() { return fifth_.data(); }
    std::uint8_t* marks() { return marked_.data(); }
    std::size_t slots() const { return marked_.size(); }
    // Set when a fifth product was added since the last fold.
    bool any_fifth = false;

  private:
    std::vector<double> acc_, fifth_;
    std::vector<std::uint8_t> marked_;
};

// Whether most market arrays lay a stock's dates side by side.
bool stock_major(const GroupInput& in);

// The market arrays as the trading reads them: the doubles, then the flags.
enum { kPc, kClose, kBuyPrice, kSellPrice, kSplit, kDividend, kCanBuy, kCantSell, kArrays };
constexpr int kDoubles = kCanBuy;

// What the trading reads, shared by every thread.
struct Plan {
    const std::uint8_t* ids;  // n_rows x n_stocks group ids
    const double* weights;    // n_rows x (n_groups + 1), column 0 for no group
    const std::int64_t* signal;
    std::size_t n_stocks, n_groups, n_units;
    Rates rates;
    bool stock_major;
    // Array k's cell (d, j) at base[k] + d * date_step[k] + j * stock_step[k].
    const char* base[kArrays];
    std::ptrdiff_t date_step[kArrays], stock_step[kArrays];

    std::size_t unit_end(std::size_t u) const { return std::min(n_stocks, (u + 1) * kUnit); }
    const char* cell(int k, std::size_t d, std::size_t j) const {
        return base[k] + static_cast<std::ptrdiff_t>(d) * date_step[k] +
               static_cast<std::ptrdiff_t>(j) * stock_step[k];
    }
};

template <typename T>
void add_array(Plan& p, int k, const StridedMatrix<T>& m) {
    p.base[k] = reinterpret_cast<const char*>(m.data);
    p.date_step[k] = m.row_stride;
    p.stock_step[k] = m.col_stride;
}

// The kernels at the machine's width, chosen at run time.
struct Kernels {
    void (*fill)(const Plan&, std::size_t, std::size_t, std::size_t, Cells&);
    void (*trade)(const Plan&, std::size_t, std::size_t, std::size_t, const Cells&, Book&,
                  std::vector<Extra>&, ChunkSums*);
    void (*fold)(ChunkSums&, double*);
};

Kernels kernels();

// The holdings of every stock at the start of date `start` (see group_trade.cpp).
void holdings_at(const Plan& p, std::size_t first, std::size_t start, Book& book);

// Whether two books hold the same: for every stock the same groups with the
// same shares, whichever comes first.
bool same_holdings(const Book& a, const Book& b, std::size_t n_units);

}  // namespace trading
}  // namespace portfolio
}  // namespace tidewell
