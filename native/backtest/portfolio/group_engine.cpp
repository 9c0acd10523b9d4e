// The factor-group run: the rows ranked into groups (group_rank.cpp), then the
// dates cut into spans traded side by side on the engine's threads, a block of
// dates at a time (group_trade.cpp), each span checked against the end of the
// one before.
#include "backtest/portfolio/group_engine.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "backtest/portfolio/group_parts.hpp"
#include "backtest/portfolio/group_trade.hpp"

namespace tidewell {
namespace portfolio {

using namespace trading;

namespace {

// The row each date trades towards: the last row with members dated before
// it (-1: none yet); a row without members changes nothing. Sets
// out.first_day to the first date that has one.
std::vector<std::int64_t> signal_rows(const GroupInput& in, GroupOutput& out) {
    const std::size_t D = in.n_days;
    std::vector<std::int64_t> signal(D, -1);
    std::int64_t last = -1;
    std::size_t next = 0;
    for (std::size_t k = 0; k < in.n_rows; ++k) {
        if (out.members[k] == 0) continue;
        const auto p = static_cast<std::size_t>(in.positions[k]);
        for (std::size_t i = next; i <= p && i < D; ++i) signal[i] = last;
        if (last < 0) out.first_day = p + 1;
        last = static_cast<std::int64_t>(k);
        next = p + 1;
    }
    for (std::size_t i = next; i < D; ++i) signal[i] = last;
    return signal;
}

// Each row's group weights (rows x (groups + 1)), after a 0 for the stocks
// in no group.
std::vector<double> group_weights(const std::vector<std::int64_t>& sizes, std::size_t rows,
                                  std::size_t groups) {
    std::vector<double> weights(rows * (groups + 1), 0.0);
    for (std::size_t k = 0; k < rows; ++k) {
        for (std::size_t g = 0; g < groups; ++g) {
            const std::int64_t size = sizes[k * groups + g];
            if (size > 0) weights[k * (groups + 1) + g + 1] = 1.0 / static_cast<double>(size);
        }
    }
    return weights;
}

// A date's money profit and loss of each group from its totals (by slot, as
// ChunkSums): each product's lanes in lane order, then the products left to
// right, as the strategy engine adds them.
void date_cash(const double* t, std::size_t slots, std::size_t groups, double* cash) {
    const double* t5 = t + slots * kSlot;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t i = (g + 1) * kLanes;
        const double* a = t + i * kSlot;
        double p[kProducts];
        for (std::size_t k = 0; k < kSlot; ++k) {
            p[k] = ((a[k] + a[kSlot + k]) + a[2 * kSlot + k]) + a[3 * kSlot + k];
        }
        p[4] = ((t5[i] + t5[i + 1]) + t5[i + 2]) + t5[i + 3];
        cash[g] = (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
    }
}

}  // namespace

void factor_group_run(const GroupInput& in, GroupOutput& out) {
    const std::size_t K = in.n_rows, D = in.n_days, N = in.n_stocks, G = in.n_groups;
    out.members.assign(K, 0);
    out.sizes.assign(K * G, 0);
    out.rank_ic.assign(K, kNaN);
    out.groups.clear();
    out.first_day = D;
    out.daily_cash.clear();
    if (G == 0 || G > kMaxGroups) return;

    out.groups.assign(N * K, 0);
    if (K > 0 && N > 0) rank_rows(in, out.groups.data(), out);
#if defined(__GLIBC__)
    // The ranking's scratch, freed into the arenas of the engine's threads,
    // would stay resident beside the trading's own: it goes back first.
    malloc_trim(0);
#endif

    const std::vector<std::int64_t> signal = signal_rows(in, out);
    if (out.first_day >= D) {
        out.first_day = D;
        return;
    }
    const std::size_t first = out.first_day, days = D - first;
    out.daily_cash.assign(days * G, 0.0);
    if (N == 0) return;

    const std::vector<double> weights = group_weights(out.sizes, K, G);

    Plan plan{out.groups.data(),
              weights.data(),
              signal.data(),
              N,
              G,
              (N + kUnit - 1) / kUnit,
              Rates{in.market.total_money, in.market.lot_size, 1.0 + in.market.fee,
                    (1.0 - in.market.fee) - in.market.rule_fee},
              stock_major(in),
              {},
              {},
              {}};
    add_array(plan, kPc, in.market.prev_close);
    add_array(plan, kClose, in.market.close);
    add_array(plan, kBuyPrice, in.market.buy_price);
    add_array(plan, kSellPrice, in.market.sell_price);
    add_array(plan, kSplit, in.market.split);
    add_array(plan, kDividend, in.market.dividend);
    add_array(plan, kCanBuy, in.market.can_buy);
    add_array(plan, kCantSell, in.market.cant_sell);
    const Kernels kernel = kernels();
    const std::size_t n_units = plan.n_units;
    const std::size_t n_chunks = (N + kStockChunk - 1) / kStockChunk;
    constexpr std::size_t kUnitsPerChunk = kStockChunk / kUnit;
    const unsigned threads = engine_threads();
    // Spans of whole steps of dates, a few per thread so that they even out;
    // one thread takes all the dates in one span.
    const std::size_t steps = (days + kDateStep - 1) / kDateStep;
    constexpr std::size_t kSpansPerThread = 4;
    const std::size_t n_spans =
        threads > 1 ? std::min<std::size_t>(steps, threads * kSpansPerThread) : 1;
    std::vector<std::size_t> span_start(n_spans + 1);
    for (std::size_t s = 0; s <= n_spans; ++s) {
        span_start[s] = first + std::min(days, (s * steps / n_spans) * kDateStep);
    }
    // Each span trades a block of dates at a time. A block's cells and totals
    // take memory on every thread at once: all of them together are kept
    // within a quarter of one market matrix where a block of one step fits.
    const std::size_t slots = slots_of(G), per_day = slots * (kSlot + 1);
    const std::size_t block = [&] {
        std::size_t longest = 0;
        for (std::size_t s = 0; s < n_spans; ++s)
            longest = std::max(longest, span_start[s + 1] - span_start[s]);
        const std::size_t date_bytes =
            kUnitsPerChunk * Cells::kDateBytes + per_day * sizeof(double);
        const std::size_t budget = D * N * sizeof(double) / kMatrixShare;
        const std::size_t busy = std::min<std::size_t>(threads, n_spans);
        std::size_t b = budget / (busy * date_bytes) / kDateStep * kDateStep;
        b = std::min({b, kMaxBlock, (longest + kDateStep - 1) / kDateStep * kDateStep});
        return std::max(b, kDateStep);
    }();

    // Each span over every stock, chunk after chunk; a chunk's sums of a date
    // go into that date's totals once the chunk is done. `book` holds the
    // holdings at the span's start, and at its end afterwards.
    auto trade_span = [&](std::size_t s, Book& book) {
        std::vector<std::unique_ptr<Cells>> cells;
        for (std::size_t u = 0; u < kUnitsPerChunk; ++u) cells.emplace_back(new Cells(block));
        std::vector<Extra> spare;
        ChunkSums sums(G);
        std::vector<double> totals(block * per_day, 0.0);
        const std::size_t end = span_start[s + 1];
        for (std::size_t d0 = span_start[s]; d0 < end; d0 += block) {
            const std::size_t n = std::min(block, end - d0);
            for (std::size_t c = 0; c < n_chunks; ++c) {
                const std::size_t u0 = c * kUnitsPerChunk,
                                  u1 = std::min(n_units, u0 + kUnitsPerChunk);
                for (std::size_t u = u0; u < u1; ++u) kernel.fill(plan, u, d0, n, *cells[u - u0]);
                for (std::size_t e = 0; e < n; ++e) {
                    for (std::size_t u = u0; u < u1; ++u) {
                        kernel.trade(plan, u, e, d0 + e, *cells[u - u0], book, spare, &sums);
                    }
                    kernel.fold(sums, totals.data() + e * per_day);
                }
            }
            for (std::size_t e = 0; e < n; ++e) {
                double* t = totals.data() + e * per_day;
                date_cash(t, slots, G, out.daily_cash.data() + (d0 + e - first) * G);
                std::fill(t, t + per_day, 0.0);
            }
        }
    };
    // The spans side by side, each from the holdings worked out for its
    // start; then each start is checked against the end of the span before,
    // and a span that started from other holdings is traded again from those
    // (never with whole numbers of shares below 2^53, but always exact).
    std::vector<Book> starts(n_spans), ends(n_spans);
    parallel_for(n_spans, threads, [&](std::size_t s) {
        Book book;
        if (s == 0) {
            book.reset(N, n_units);
        } else {
            holdings_at(plan, first, span_start[s], book);
            starts[s] = book;
        }
        trade_span(s, book);
        ends[s] = std::move(book);
    });
    for (std::size_t s = 1; s < n_spans; ++s) {
        if (same_holdings(starts[s], ends[s - 1], n_units)) continue;
        Book book = ends[s - 1];
        trade_span(s, book);
        ends[s] = std::move(book);
    }
}

}  // namespace portfolio
}  // namespace tidewell
