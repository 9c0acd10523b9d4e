#include "backtest/portfolio/group_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace tidewell {
namespace portfolio {

namespace {

// The trading cell runs once per stock and date: inlined into its loops.
#if defined(__GNUC__)
#define TW_GROUP_INLINE inline __attribute__((always_inline))
#else
#define TW_GROUP_INLINE inline
#endif

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Products per date (bought, kept, kept dividend, sold, sold dividend) and the
// strategy engine's lanes: stock j is added into lane j % 4.
constexpr std::size_t kProducts = 5;
constexpr std::size_t kLanes = 4;
constexpr std::size_t kDay = kProducts * kLanes;
static_assert(kStockChunk % kLanes == 0, "every chunk starts on lane 0");
// Group ids are bytes (0 = in no group), so at most 255 groups.
constexpr std::size_t kMaxGroups = 255;

template <typename T>
inline T at(const StridedMatrix<T>& m, std::size_t i, std::size_t j) {
    T v;
    std::memcpy(&v,
                reinterpret_cast<const char*>(m.data) +
                    static_cast<std::ptrdiff_t>(i) * m.row_stride +
                    static_cast<std::ptrdiff_t>(j) * m.col_stride,
                sizeof v);
    return v;
}

// ---------------------------------------------------------------- grouping

// A value's order key and its position; sorted by `key`, an unsigned image
// of the value that orders like the value itself.
struct Keyed {
    std::uint64_t key;
    std::int64_t index;
};

// Unsigned image of a finite double in the same order (-0.0 taken as +0.0, so
// equal values have equal images); `reverse` gives the opposite order.
inline std::uint64_t order_key(double x, bool reverse) {
    if (x == 0.0) x = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    u = (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
    return reverse ? ~u : u;
}

// Stable sort of v[0, n) by key into out[0, n): equal keys keep their input
// order, which `index` counts up. Least significant digit first over the
// high 32 bits of the keys, moving 8-byte items (those bits and the position
// in v) in three passes of 11 bits; runs that share those bits are then put
// in full order, which random data rarely needs. `a` and `b` (n items each)
// are scratch; n < 2^32.
void radix_sort(const Keyed* v, std::size_t n, Keyed* out, std::uint64_t* a, std::uint64_t* b) {
    constexpr int kPasses = 3, kBits = 11;
    constexpr std::uint32_t kDigits = 1u << kBits;
    std::uint32_t counts[kPasses][kDigits] = {};
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint64_t item = (v[t].key & ~std::uint64_t{0xffffffff}) | t;
        a[t] = item;
        for (int p = 0; p < kPasses; ++p) ++counts[p][(item >> (32 + kBits * p)) & (kDigits - 1)];
    }
    for (int p = 0; p < kPasses && n > 1; ++p) {
        std::uint32_t* c = counts[p];
        const int shift = 32 + kBits * p;
        if (c[(a[0] >> shift) & (kDigits - 1)] == n) continue;  // one digit: nothing moves
        std::uint32_t sum = 0;
        for (std::uint32_t d = 0; d < kDigits; ++d) {
            const std::uint32_t here = c[d];
            c[d] = sum;
            sum += here;
        }
        for (std::size_t t = 0; t < n; ++t) b[c[(a[t] >> shift) & (kDigits - 1)]++] = a[t];
        std::swap(a, b);
    }
    for (std::size_t t = 0; t < n; ++t) out[t] = v[a[t] & 0xffffffff];
    auto by_key = [](const Keyed& x, const Keyed& y) {
        return x.key < y.key || (x.key == y.key && x.index < y.index);
    };
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = lo + 1;
        bool ordered = true;
        while (hi < n && (out[hi].key >> 32) == (out[lo].key >> 32)) {
            ordered = ordered && out[hi - 1].key <= out[hi].key;
            ++hi;
        }
        if (!ordered) std::sort(out + lo, out + hi, by_key);
        lo = hi;
    }
}

// Factor rows are ranked this many at a time: one cache line of a column of
// a date-major (column-major) matrix.
constexpr std::size_t kRowBlock = 8;

// The rows of one input as the ranker reads them: in place when a row's
// stocks are adjacent, else a block of rows gathered column by column.
class Rows {
  public:
    Rows(const StridedMatrix<double>& m, std::size_t cols)
        : m_(m),
          cols_(cols),
          in_place_(m.col_stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
        if (m.data && !in_place_) buffer_.resize(kRowBlock * cols);
    }

    void load(std::size_t k0, std::size_t k1) {
        k0_ = k0;
        if (!m_.data || in_place_) return;
        const char* base = reinterpret_cast<const char*>(m_.data) +
                           static_cast<std::ptrdiff_t>(k0) * m_.row_stride;
        const std::size_t rows = k1 - k0;
        double* out = buffer_.data();
        // The columns lie far apart: each read is asked for well ahead.
        constexpr std::size_t kAhead = 16;
        for (std::size_t j = 0; j < cols_; ++j) {
            const char* cell = base + static_cast<std::ptrdiff_t>(j) * m_.col_stride;
#if defined(__GNUC__)
            if (j + kAhead < cols_) {
                const char* ahead = cell + static_cast<std::ptrdiff_t>(kAhead) * m_.col_stride;
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + static_cast<std::ptrdiff_t>(rows - 1) * m_.row_stride);
            }
#endif
            for (std::size_t r = 0; r < rows; ++r) {
                std::memcpy(out + r * cols_ + j,
                            cell + static_cast<std::ptrdiff_t>(r) * m_.row_stride, sizeof(double));
            }
        }
    }

    const double* row(std::size_t k) const {
        if (!m_.data) return nullptr;
        if (!in_place_) return buffer_.data() + (k - k0_) * cols_;
        return reinterpret_cast<const double*>(reinterpret_cast<const char*>(m_.data) +
                                               static_cast<std::ptrdiff_t>(k) * m_.row_stride);
    }

  private:
    StridedMatrix<double> m_;
    std::size_t cols_, k0_ = 0;
    bool in_place_;
    std::vector<double> buffer_;
};

// Ranks the members of one factor row; fills group ids, sizes and the IC.
// The buffers are sized once for a full row and reused.
class RowRanker {
  public:
    explicit RowRanker(const GroupInput& in)
        : in_(in),
          items_(in.n_stocks),
          pairs_(in.n_stocks),
          sorted_(in.n_stocks),
          scratch_(2 * in.n_stocks),
          factor_keys_(in.n_stocks),
          factor_rank_(in.n_stocks),
          forward_rank_(in.n_stocks) {}

    // `ids` is the row's group ids (row-major, n_stocks); `forward` may be null.
    void rank_row(std::size_t k, const double* factor, const double* valid, const double* forward,
                  std::uint8_t* ids, GroupOutput& out) {
        const std::size_t n_stocks = in_.n_stocks, G = in_.n_groups;
        const bool descending = !in_.ascending;
        // Written for every stock, kept (by advancing) for members: no branch.
        Keyed* items = items_.data();
        std::size_t n = 0;
        for (std::size_t j = 0; j < n_stocks; ++j) {
            const double f = factor[j], v = valid[j];
            items[n] = {order_key(f, descending), static_cast<std::int64_t>(j)};
            n += static_cast<std::size_t>(std::isfinite(f) & (v == v) & (v != 0.0));
        }
        // Stable: ties keep the column order, so group sizes differ by one at most.
        Keyed* sorted = sorted_.data();
        radix_sort(items, n, sorted, scratch_.data(), scratch_.data() + n_stocks);
        out.members[k] = static_cast<std::int64_t>(n);
        std::int64_t* sizes = out.sizes.data() + k * G;
        // Rank r goes to group floor(r * G / n): group g starts at ceil(g * n / G).
        for (std::size_t g = 0; g < G && n > 0; ++g) {
            const std::size_t begin = (g * n + G - 1) / G, end = ((g + 1) * n + G - 1) / G;
            sizes[g] = static_cast<std::int64_t>(end - begin);
            for (std::size_t r = begin; r < end; ++r) {
                ids[sorted[r].index] = static_cast<std::uint8_t>(g + 1);
            }
        }
        out.rank_ic[k] = forward ? rank_ic(sorted, n, forward) : kNaN;
    }

  private:
    // Spearman correlation of the factor and the forward-return ranks over the
    // members that have both, each ranked among those (ties share the mean
    // rank). `sorted` is the members in the ranking order.
    double rank_ic(const Keyed* sorted, std::size_t n, const double* forward) {
        Keyed* pairs = pairs_.data();
        std::uint64_t* factor_keys = factor_keys_.data();
        std::size_t m = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double f = forward[sorted[t].index];
            pairs[m] = {order_key(f, false), static_cast<std::int64_t>(m)};
            factor_keys[m] = sorted[t].key;
            m += static_cast<std::size_t>(std::isfinite(f));
        }
        if (m < 2) return kNaN;
        double* factor_rank = factor_rank_.data();
        // In the ranking order; ranks count from the smallest value.
        for (std::size_t a = 0; a < m;) {
            std::size_t b = a + 1;
            while (b < m && factor_keys[b] == factor_keys[a]) ++b;
            const double r = in_.ascending
                                 ? static_cast<double>(a + b + 1) / 2.0
                                 : static_cast<double>(m) - static_cast<double>(a + b - 1) / 2.0;
            for (std::size_t t = a; t < b; ++t) factor_rank[t] = r;
            a = b;
        }
        // The members' ranking order is read no more: its buffer takes this one.
        Keyed* by_forward = sorted_.data();
        radix_sort(pairs, m, by_forward, scratch_.data(), scratch_.data() + in_.n_stocks);
        double* forward_rank = forward_rank_.data();
        for (std::size_t a = 0; a < m;) {
            std::size_t b = a + 1;
            while (b < m && by_forward[b].key == by_forward[a].key) ++b;
            const double r = static_cast<double>(a + b + 1) / 2.0;
            for (std::size_t t = a; t < b; ++t) forward_rank[by_forward[t].index] = r;
            a = b;
        }
        const double mean = static_cast<double>(m + 1) / 2.0;
        double cov = 0.0, var_f = 0.0, var_r = 0.0;
        for (std::size_t t = 0; t < m; ++t) {
            const double df = factor_rank[t] - mean, dr = forward_rank[t] - mean;
            cov += df * dr;
            var_f += df * df;
            var_r += dr * dr;
        }
        if (!(var_f > 0.0) || !(var_r > 0.0)) return kNaN;
        return cov / std::sqrt(var_f * var_r);
    }

    const GroupInput& in_;
    std::vector<Keyed> items_, pairs_, sorted_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::uint64_t> factor_keys_;
    std::vector<double> factor_rank_, forward_rank_;
};

// Group ids into ids (n_rows x n_stocks, row-major). The engine's threads take
// blocks of rows in turn, each with its own buffers.
void rank_rows(const GroupInput& in, std::uint8_t* ids, GroupOutput& out) {
    const std::size_t n_rows = in.n_rows, n_stocks = in.n_stocks;
    const std::size_t blocks = (n_rows + kRowBlock - 1) / kRowBlock;
    const unsigned threads = engine_threads();
    const std::size_t workers = std::min<std::size_t>(threads, blocks);
    std::atomic<std::size_t> next{0};
    parallel_for(workers, threads, [&](std::size_t) {
        Rows factor(in.factor, n_stocks), valid(in.valid, n_stocks), forward(in.forward, n_stocks);
        RowRanker ranker(in);
        for (std::size_t b; (b = next.fetch_add(1)) < blocks;) {
            const std::size_t k0 = b * kRowBlock, k1 = std::min(n_rows, k0 + kRowBlock);
            for (Rows* m : {&factor, &valid, &forward}) m->load(k0, k1);
            for (std::size_t k = k0; k < k1; ++k) {
                ranker.rank_row(k, factor.row(k), valid.row(k), forward.row(k), ids + k * n_stocks,
                                out);
            }
        }
    });
}

// ---------------------------------------------------------------- trading

inline double keep_if(bool on, double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    b &= std::uint64_t{0} - static_cast<std::uint64_t>(on);
    std::memcpy(&x, &b, sizeof x);
    return x;  // x, or +0.0
}

// One cell of the strategy engine's rule, written out for a single stock.
struct Rule {
    double total_money, lot, buy_mult, sell_mult;

    static double clean(double x) {
        x = x == x ? x : 0.0;
        x = x < kMaxDouble ? x : kMaxDouble;
        return x > -kMaxDouble ? x : -kMaxDouble;
    }

    // floor() without a library call: from 2^52 on every double is whole;
    // below, adding and removing 2^52 rounds to the nearest whole number.
    static double floor_of(double x) {
        constexpr double kIntegral = 4503599627370496.0;
        const double ax = std::fabs(x);
        if (!(ax < kIntegral)) return x;  // whole already, infinite or NaN
        const double nearest = std::copysign((ax + kIntegral) - kIntegral, x);
        return nearest - keep_if(nearest > x, 1.0);
    }

    double target(double w, double pc) const {
        if (!(std::fabs(w) <= kMaxDouble && pc > 0.0 && pc <= kMaxDouble)) return 0.0;
        const double raw = (total_money * w) / (pc * lot);
        return floor_of(raw) * lot + 0.0;
    }
};

struct Amounts {
    double buy, hold, sell, div;
    bool buy_ok, sell_ok;
};

// Group ids as read by the trader: id of stock j on factor row s at
// data[j * stock_stride + s * row_stride].
struct GroupIds {
    const std::uint8_t* data;
    std::size_t stock_stride, row_stride;
};

class Trader {
  public:
    // Trades every group over the stocks [j_begin, j_end), adding that chunk's
    // sums to `part` (group x date x product x lane, all dates from `first`,
    // cleared here); `by_stock` when the loops run stock by stock (the
    // holdings of a stock then lie together).
    Trader(const GroupInput& in, GroupIds ids, const std::vector<double>& weights,
           const std::vector<std::int64_t>& signal, std::size_t first, double* part,
           std::size_t j_begin, std::size_t j_end, bool by_stock)
        : in_(in),
          ids_(ids),
          weights_(weights),
          signal_(signal),
          first_(first),
          part_(part),
          days_(in.n_days - first),
          words_((in.n_groups + 63) / 64),
          j_begin_(j_begin),
          rule_{in.market.total_money, in.market.lot_size, 1.0 + in.market.fee,
                (1.0 - in.market.fee) - in.market.rule_fee},
          held_stock_(by_stock ? in.n_groups : 1),
          held_group_(by_stock ? 1 : j_end - j_begin),
          held_((j_end - j_begin) * in.n_groups, 0.0),
          masks_((j_end - j_begin) * words_, 0) {
        // First written by this thread: its pages are faulted in here, in parallel.
        std::memset(static_cast<void*>(part), 0, in.n_groups * days_ * kDay * sizeof(double));
    }

    // Calendar date i of stock j: the trades of the group that wants the stock
    // and of every group that still holds it. The amounts are worked out only
    // for such a cell.
    TW_GROUP_INLINE void cell(std::size_t i, std::size_t j) {
        const std::size_t G = in_.n_groups;
        const auto s = static_cast<std::size_t>(signal_[i]);
        const unsigned tg = ids_.data[j * ids_.stock_stride + s * ids_.row_stride];
        std::uint64_t* mask = masks_.data() + (j - j_begin_) * words_;
        std::uint64_t any = tg;
        for (std::size_t w = 0; w < words_; ++w) any |= mask[w];
        if (any == 0) return;  // nothing held, nothing wanted: every product is 0

        const EngineInput& m = in_.market;
        const double pc = at(m.prev_close, i, j);
        const Amounts a = amounts_of(
            pc, at(m.close, i, j), at(m.buy_price, i, j), at(m.sell_price, i, j), at(m.split, i, j),
            at(m.dividend, i, j), at(m.can_buy, i, j) != 0, at(m.cant_sell, i, j) == 0);
        double* held = held_.data() + (j - j_begin_) * held_stock_;
        double* acc = part_ + (i - first_) * kDay + (j % kLanes);
        // The wanted group trades towards its target, every other holder
        // towards 0; one loop over the holders, with no branch on which is which.
        const double target = tg != 0 ? rule_.target(weights_[s * G + tg - 1], pc) : 0.0;
        if (tg != 0) mask[(tg - 1) / 64] |= std::uint64_t{1} << ((tg - 1) % 64);
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t bits = mask[w];
            std::uint64_t keep = 0;
            while (bits) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
                bits &= bits - 1;
                const std::size_t g = w * 64 + bit;
                double& h = held[g * held_group_];
                trade(keep_if(g + 1 == tg, target), h, a, acc + g * days_ * kDay);
                keep |= static_cast<std::uint64_t>(h != 0.0) << bit;
            }
            mask[w] = keep;
        }
    }

  private:
    // The strategy engine's amounts of one cell (cleaned: NaN to 0, infinities
    // to the largest finite values).
    TW_GROUP_INLINE Amounts amounts_of(double pc, double close, double bp, double sp, double split,
                                       double div, bool buy_ok, bool sell_ok) const {
        const double split_eff = split == split ? split : 1.0;
        Amounts a;
        a.div = Rule::clean(div == div ? div : 0.0);
        a.buy = Rule::clean(close - bp * rule_.buy_mult);
        a.hold = Rule::clean(split_eff * close - pc);
        a.sell = Rule::clean((split_eff * sp) * rule_.sell_mult - pc);
        a.buy_ok = buy_ok;
        a.sell_ok = sell_ok;
        return a;
    }

    // No branch on the trade's sign, which is as good as random.
    static void trade(double target, double& held, const Amounts& a, double* acc) {
        const double diff = target - held;
        const double bought = keep_if((diff > 0.0) & a.buy_ok, diff);
        const double sold = keep_if((diff < 0.0) & a.sell_ok, -diff);
        const double kept = held - sold;
        acc[0 * kLanes] += bought * a.buy;
        acc[1 * kLanes] += kept * a.hold;
        acc[2 * kLanes] += kept * a.div;
        acc[3 * kLanes] += sold * a.sell;
        acc[4 * kLanes] += sold * a.div;
        held = kept + bought;
    }

    const GroupInput& in_;
    GroupIds ids_;
    const std::vector<double>& weights_;
    const std::vector<std::int64_t>& signal_;
    std::size_t first_;
    double* part_;
    std::size_t days_;
    std::size_t words_;
    std::size_t j_begin_;
    Rule rule_;
    std::size_t held_stock_, held_group_;  // held_[j * held_stock_ + g * held_group_]
    std::vector<double> held_;
    std::vector<std::uint64_t> masks_;  // stock x words: groups holding the stock
};

bool stock_major(const GroupInput& in) {
    const int votes = column_major(in.market.prev_close) + column_major(in.market.can_buy) +
                      column_major(in.market.cant_sell) + column_major(in.market.close) +
                      column_major(in.market.buy_price) + column_major(in.market.sell_price) +
                      column_major(in.market.split) + column_major(in.market.dividend);
    return votes >= 4;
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

    // Date i trades towards the last row with members dated before it; a row
    // without members changes nothing.
    std::vector<std::int64_t> signal(D, -1);
    std::int64_t last = -1;
    std::size_t next = 0;
    for (std::size_t k = 0; k < K; ++k) {
        if (out.members[k] == 0) continue;
        const auto p = static_cast<std::size_t>(in.positions[k]);
        for (std::size_t i = next; i <= p && i < D; ++i) signal[i] = last;
        if (last < 0) out.first_day = p + 1;
        last = static_cast<std::int64_t>(k);
        next = p + 1;
    }
    for (std::size_t i = next; i < D; ++i) signal[i] = last;
    if (out.first_day >= D) {
        out.first_day = D;
        return;
    }
    const std::size_t first = out.first_day, days = D - first;

    std::vector<double> weights(K * G, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t g = 0; g < G; ++g) {
            const std::int64_t size = out.sizes[k * G + g];
            if (size > 0) weights[k * G + g] = 1.0 / static_cast<double>(size);
        }
    }

    // The engine's threads each take whole stock chunks, every group at once,
    // so the market data is read once; each chunk's sums are kept apart and
    // added in chunk order afterwards, as the strategy engine does.
    const bool by_stock = stock_major(in);
    // Stock by stock, the ids of a stock adjacent: each chunk turns its own.
    std::unique_ptr<std::uint8_t[]> stock_ids(by_stock ? new std::uint8_t[N * K] : nullptr);
    const GroupIds ids =
        by_stock ? GroupIds{stock_ids.get(), K, 1} : GroupIds{out.groups.data(), 1, N};
    const std::size_t n_chunks = (N + kStockChunk - 1) / kStockChunk;
    const std::size_t per_chunk = G * days * kDay;
    // Not cleared here: each chunk's thread clears its own part.
    std::unique_ptr<double[]> parts(new double[n_chunks * per_chunk]);
    const unsigned threads = engine_threads();
    parallel_for(n_chunks, threads, [&](std::size_t c) {
        constexpr std::size_t kBlock = 4;
        constexpr std::size_t kDates = 64;
        static_assert(kStockChunk % kBlock == 0, "blocks inside chunks");
        const std::size_t c_begin = c * kStockChunk, c_end = std::min(N, c_begin + kStockChunk);
        if (by_stock) {
            for (std::size_t k = 0; k < K; ++k) {
                const std::uint8_t* row = out.groups.data() + k * N;
                for (std::size_t j = c_begin; j < c_end; ++j) stock_ids[j * K + k] = row[j];
            }
        }
        Trader trader(in, ids, weights, signal, first, parts.get() + c * per_chunk, c_begin, c_end,
                      by_stock);
        if (by_stock) {
            // A few stocks side by side: each stock's holdings run from date to
            // date, and interleaving them hides that chain's latency. Blocks go
            // in stock order, so every sum still takes its stocks in order.
            // The dates go in spans, so that the sums being added to stay in
            // cache while every stock passes over them.
            for (std::size_t c0 = first; c0 < D; c0 += kDates) {
                const std::size_t c1 = std::min(D, c0 + kDates);
                for (std::size_t j0 = c_begin; j0 < c_end; j0 += kBlock) {
                    const std::size_t j1 = std::min(c_end, j0 + kBlock);
                    for (std::size_t i = c0; i < c1; ++i)
                        for (std::size_t j = j0; j < j1; ++j) trader.cell(i, j);
                }
            }
        } else {
            for (std::size_t i = first; i < D; ++i)
                for (std::size_t j = c_begin; j < c_end; ++j) trader.cell(i, j);
        }
    });
    // The chunks' sums added in chunk order, each group and date apart.
    std::vector<double> acc(G * days * kDay, 0.0);
    const std::size_t blocks = std::min<std::size_t>({threads, G, days * n_chunks / 2000 + 1});
    parallel_for(blocks, threads, [&](std::size_t t) {
        const std::size_t lo = t * G / blocks, hi = (t + 1) * G / blocks;
        double* total = acc.data() + lo * days * kDay;
        const std::size_t n = (hi - lo) * days * kDay;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            const double* part = parts.get() + c * per_chunk + lo * days * kDay;
            for (std::size_t q = 0; q < n; ++q) total[q] = total[q] + part[q];
        }
    });

    // Each product's lanes in lane order, then the products left to right.
    out.daily_cash.assign(days * G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t d = 0; d < days; ++d) {
            const double* a = acc.data() + (g * days + d) * kDay;
            double p[kProducts];
            for (std::size_t k = 0; k < kProducts; ++k) {
                const double* lane = a + k * kLanes;
                p[k] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
            }
            out.daily_cash[d * G + g] = (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
        }
    }
}

}  // namespace portfolio
}  // namespace tidewell
