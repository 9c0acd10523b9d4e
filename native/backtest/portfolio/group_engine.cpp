#include "backtest/portfolio/group_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "backtest/portfolio/rule.hpp"

namespace tidewell {
namespace portfolio {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Products per date (bought, kept, kept dividend, sold, sold dividend) and the
// strategy engine's lanes: stock j is added into lane j % 4.
constexpr std::size_t kProducts = 5;
constexpr std::size_t kLanes = 4;
static_assert(kStockChunk % kLanes == 0, "every chunk starts on lane 0");
// Group ids are bytes (0 = in no group), so at most 255 groups.
constexpr std::size_t kMaxGroups = 255;

// ---------------------------------------------------------------- grouping

// Unsigned image of a finite double in the same order (-0.0 taken as +0.0, so
// equal values have equal images); `reverse` gives the opposite order.
inline std::uint64_t order_key(double x, bool reverse) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    u &= std::uint64_t{0} - static_cast<std::uint64_t>(x != 0.0);  // -0.0 as +0.0
    // Negative: all bits flipped; otherwise the sign bit set.
    const std::uint64_t flip = (std::uint64_t{0} - (u >> 63)) | (std::uint64_t{1} << 63);
    return (u ^ flip) ^ (std::uint64_t{0} - static_cast<std::uint64_t>(reverse));
}

// The least and the largest of v[0, n) (+inf and -inf when n is 0).
TW_INLINE void value_range(const double* v, std::size_t n, double& lo, double& hi) {
    // Four of each, so that no comparison waits for the one before.
    double l[4], h[4];
    for (int q = 0; q < 4; ++q) {
        l[q] = std::numeric_limits<double>::infinity();
        h[q] = -l[q];
    }
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        for (int q = 0; q < 4; ++q) {
            l[q] = v[t + q] < l[q] ? v[t + q] : l[q];
            h[q] = v[t + q] > h[q] ? v[t + q] : h[q];
        }
    }
    for (; t < n; ++t) {
        l[0] = v[t] < l[0] ? v[t] : l[0];
        h[0] = v[t] > h[0] ? v[t] : h[0];
    }
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

// Sorting positions by value (sort_by_value).
//
// Each value gets a bucket over the range [lo, hi] of the values being sorted,
// floor((x - lo) * buckets / (hi - lo)) (from hi down when reversed): no value
// goes after a larger one (before, when reversed), equal values share their
// bucket. The positions are sorted by bucket in stable passes. For values
// spread over their range the runs of one bucket are few and short, and each
// is put in order by insertion. A long run (an outlier crowds the rest into a
// bucket, or the values are heavy-tailed) is sorted again over its own range,
// a level down; past kMaxLevels, or where a range is too narrow or too wide
// for buckets, by comparison. A run of equal values is left as it is: the
// passes are stable, so it is in position order.

// Buckets of a row: 16 bits, sorted in two passes of 8.
constexpr double kRowBuckets = 65536.0;
// Runs up to this long are put in order by insertion: below it the counts of
// a level down cost more than the moves.
constexpr std::size_t kShortRun = 32;
// Runs up to this long take one pass over at most four buckets a value (the
// counts stay within a few pages); longer ones take the row's two passes.
constexpr std::size_t kNarrowRun = 1024;
constexpr std::size_t kRunBuckets = 4 * kNarrowRun;
// Levels of buckets at most, then a comparison sort: bounds a row at
// O(n log n) whatever its values (each level is linear).
constexpr int kMaxLevels = 4;

struct ValueSort {
    const std::uint64_t* key;  // order_key of every position's value
    const double* x;           // the values (finite)
    bool reverse;              // from the largest
    bool packed;               // every position below 2^16: items carry their bucket
    std::uint16_t* bucket;     // scratch (n)
    std::uint32_t* spare;      // scratch (n)
    double* gathered;          // scratch (n)

    // Position s goes before t: by key, equal keys in position order.
    bool before(std::uint32_t s, std::uint32_t t) const {
        return key[s] < key[t] || (key[s] == key[t] && s < t);
    }
    void compare_sort(std::uint32_t* order, std::size_t n) const {
        std::sort(order, order + n,
                  [this](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    }
    // The map of values to `buckets` buckets over [lo, hi]: y = (x - origin)
    // * slope. False where the range is too narrow (the slope overflows) or
    // too wide (hi - lo overflows) for it.
    bool scale(double lo, double hi, double buckets, double& origin, double& slope) const {
        const double k = buckets / (hi - lo);
        // Reversed, (x - hi) * -k is (hi - x) * k exactly.
        origin = reverse ? hi : lo;
        slope = reverse ? -k : k;
        return k <= kMaxDouble && k > 0.0;
    }
};

TW_INLINE std::uint32_t bucket_of(double x, double origin, double slope, double last) {
    const double y = (x - origin) * slope;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(y < last ? y : last));
}

// Puts items[0, n), in position order within equal keys, in full order by
// insertion (a short run: few moves).
inline void insertion_pass(const std::uint64_t* key, std::uint32_t* items, std::size_t n) {
    for (std::size_t r = 1; r < n; ++r) {
        const std::uint32_t t = items[r];
        std::size_t q = r;
        while (q > 0 && key[t] < key[items[q - 1]]) {
            items[q] = items[q - 1];
            --q;
        }
        items[q] = t;
    }
}

void sort_level(const ValueSort& s, std::uint32_t* order, std::size_t n, int level);

// One run of a bucket (positions in position order) in full order.
inline void sort_run(const ValueSort& s, std::uint32_t* items, std::size_t n, int level) {
    if (n <= kShortRun) {
        insertion_pass(s.key, items, n);
    } else {
        sort_level(s, items, n, level + 1);
    }
}

// The row's passes: positions pos(i) (increasing) with values v[i], i < n,
// over [lo, hi], into order[0, n) by 16-bit bucket, each item carrying its
// bucket above its position; then the runs of one bucket.
template <typename Pos>
TW_INLINE void row_passes(const ValueSort& s, const double* v, Pos pos, std::uint32_t* order,
                          std::size_t n, double origin, double slope, int level) {
    const double last = kRowBuckets - 1.0;
    std::uint16_t* bucket = s.bucket;
    // The buckets in a loop of their own (it vectorizes), then the counts.
    for (std::size_t i = 0; i < n; ++i)
        bucket[i] = static_cast<std::uint16_t>(bucket_of(v[i], origin, slope, last));
    std::uint32_t low[256] = {}, high[256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        ++low[bucket[i] & 0xff];
        ++high[bucket[i] >> 8];
    }
    std::uint32_t sum_low = 0, sum_high = 0;
    for (int d = 0; d < 256; ++d) {
        const std::uint32_t l = low[d], h = high[d];
        low[d] = sum_low;
        high[d] = sum_high;
        sum_low += l;
        sum_high += h;
    }
    std::uint32_t* spare = s.spare;
    for (std::size_t i = 0; i < n; ++i)
        spare[low[bucket[i] & 0xff]++] = static_cast<std::uint32_t>(bucket[i]) << 16 | pos(i);
    for (std::size_t q = 0; q < n; ++q) order[high[spare[q] >> 24]++] = spare[q];
    for (std::size_t r = 1; r < n; ++r) {
        if ((order[r - 1] ^ order[r]) >> 16 != 0) continue;
        const std::size_t a = r - 1;
        std::size_t b = r + 1;
        while (b < n && (order[a] ^ order[b]) >> 16 == 0) ++b;
        for (std::size_t q = a; q < b; ++q) order[q] &= 0xffff;
        sort_run(s, order + a, b - a, level);
        r = b;  // order[b] is compared with the next
    }
    for (std::size_t r = 0; r < n; ++r) order[r] &= 0xffff;
}

// A shorter run's pass: order[0, n) (values v[i]) over [lo, hi] by bucket in
// one pass, about four buckets a value; then the runs of one bucket.
void narrow_pass(const ValueSort& s, const double* v, std::uint32_t* order, std::size_t n,
                 double lo, double hi, int level) {
    std::size_t buckets = 1;
    while (buckets < 4 * n && buckets < kRunBuckets) buckets *= 2;
    double origin, slope;
    if (!s.scale(lo, hi, static_cast<double>(buckets), origin, slope)) {
        s.compare_sort(order, n);
        return;
    }
    const double last = static_cast<double>(buckets - 1);
    // at[b + 1] counts bucket b, then at[b] is where it starts; after the
    // pass, where it ends.
    std::uint32_t at[kRunBuckets + 1];
    std::fill(at, at + buckets + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++at[bucket_of(v[i], origin, slope, last) + 1];
    for (std::size_t b = 1; b <= buckets; ++b) at[b] += at[b - 1];
    std::uint32_t* spare = s.spare;
    for (std::size_t i = 0; i < n; ++i)
        spare[at[bucket_of(v[i], origin, slope, last)]++] = order[i];
    std::copy(spare, spare + n, order);
    std::size_t begin = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t end = at[b];
        if (end - begin > 1) sort_run(s, order + begin, end - begin, level);
        begin = end;
    }
}

// A long run of one bucket (positions in position order) sorted a level down.
void sort_level(const ValueSort& s, std::uint32_t* order, std::size_t n, int level) {
    double* v = s.gathered;
    for (std::size_t i = 0; i < n; ++i) v[i] = s.x[order[i]];
    double lo, hi, origin, slope;
    value_range(v, n, lo, hi);
    if (!(hi > lo)) return;  // all equal: in position order already
    if (level >= kMaxLevels) {
        s.compare_sort(order, n);
    } else if (n <= kNarrowRun || !s.packed) {
        narrow_pass(s, v, order, n, lo, hi, level);
    } else if (s.scale(lo, hi, kRowBuckets, origin, slope)) {
        row_passes(
            s, v, [order](std::size_t i) { return order[i]; }, order, n, origin, slope, level);
    } else {
        s.compare_sort(order, n);
    }
}

// Sorts the positions 0 .. n - 1 by their values x[t] (finite), from the
// largest when `reverse`; equal values keep their order. key[t] is
// order_key(x[t], reverse). The result goes to order[0, n); `bucket`,
// `spare` and `gathered` (n each) are scratch.
TW_INLINE void sort_by_value(const std::uint64_t* key, const double* x, std::size_t n, bool reverse,
                             std::uint32_t* order, std::uint16_t* bucket, std::uint32_t* spare,
                             double* gathered) {
    // Past 2^16 positions an item cannot carry its bucket: a level's passes
    // from the start.
    const ValueSort s{key, x, reverse, n <= 0x10000, bucket, spare, gathered};
    double lo, hi, origin, slope;
    value_range(x, n, lo, hi);
    if (s.packed && hi > lo && s.scale(lo, hi, kRowBuckets, origin, slope)) {
        row_passes(
            s, x, [](std::size_t i) { return static_cast<std::uint32_t>(i); }, order, n, origin,
            slope, 0);
        return;
    }
    for (std::size_t t = 0; t < n; ++t) order[t] = static_cast<std::uint32_t>(t);
    if (!(hi > lo)) return;
    if (s.packed) {
        s.compare_sort(order, n);
    } else {
        sort_level(s, order, n, 0);
    }
}

// Factor rows are gathered a block at a time: a cache line of a column of a
// date-major (column-major) matrix, or part of one (the rest read by the next
// blocks) when the calendar is short. Each of the engine's threads keeps the
// members of a block of rows (20 bytes a stock a row), kept within a quarter
// of one market matrix (8 bytes a stock a date) where it can be.
constexpr std::size_t kRowBlock = 8;

std::size_t rows_per_block(std::size_t n_rows, std::size_t workers) {
    std::size_t rows = kRowBlock;
    while (rows > 2 && rows * 20 * workers * 4 > n_rows * 8) rows /= 2;
    return rows;
}

// The members of a block of factor rows: each row's stocks that are in the
// universe and have a finite factor value, with that value and the forward
// value. The matrices are read column by column, a column's cells of the
// block at once (adjacent in a date-major matrix), each cell once.
class RowBlock {
  public:
    RowBlock(const GroupInput& in, std::size_t rows) : in_(in) {
        for (std::size_t r = 0; r < rows; ++r) {
            member_[r].resize(in.n_stocks);
            value_[r].resize(in.n_stocks);
            if (in.forward.data) forward_[r].resize(in.n_stocks);
        }
    }

    TW_INLINE void gather(std::size_t k0, std::size_t k1) {
        const std::size_t rows = k1 - k0, N = in_.n_stocks;
        const bool with_forward = in_.forward.data != nullptr;
        const StridedMatrix<double>* mats[3] = {&in_.factor, &in_.valid, &in_.forward};
        const char* base[3];
        std::ptrdiff_t row_step[3], col_step[3];
        for (int q = 0; q < 3; ++q) {
            base[q] = reinterpret_cast<const char*>(mats[q]->data) +
                      static_cast<std::ptrdiff_t>(k0) * mats[q]->row_stride;
            row_step[q] = mats[q]->row_stride;
            col_step[q] = mats[q]->col_stride;
        }
        std::size_t n[kRowBlock] = {};
        std::uint32_t* member[kRowBlock];
        double* value[kRowBlock];
        double* forward[kRowBlock];
        for (std::size_t r = 0; r < rows; ++r) {
            member[r] = member_[r].data();
            value[r] = value_[r].data();
            forward[r] = with_forward ? forward_[r].data() : nullptr;
        }
        // A column lies far from the next in a date-major matrix: its cells
        // are asked for well ahead.
        constexpr std::size_t kAhead = 16;
        for (std::size_t j = 0; j < N; ++j) {
            if (j + kAhead < N) {
                for (int q = 0; q < (with_forward ? 3 : 2); ++q) {
                    const char* at =
                        base[q] + static_cast<std::ptrdiff_t>(j + kAhead) * col_step[q];
                    __builtin_prefetch(at);
                    __builtin_prefetch(at + static_cast<std::ptrdiff_t>(rows - 1) * row_step[q]);
                }
            }
            const char* f = base[0] + static_cast<std::ptrdiff_t>(j) * col_step[0];
            const char* v = base[1] + static_cast<std::ptrdiff_t>(j) * col_step[1];
            const char* w = base[2] + static_cast<std::ptrdiff_t>(j) * col_step[2];
            for (std::size_t r = 0; r < rows; ++r) {
                const double x = load_double(f + static_cast<std::ptrdiff_t>(r) * row_step[0]);
                const double u = load_double(v + static_cast<std::ptrdiff_t>(r) * row_step[1]);
                // Written for every stock, kept (by advancing) for members.
                member[r][n[r]] = static_cast<std::uint32_t>(j);
                value[r][n[r]] = x;
                if (with_forward) {
                    forward[r][n[r]] =
                        load_double(w + static_cast<std::ptrdiff_t>(r) * row_step[2]);
                }
                n[r] += static_cast<std::size_t>(std::isfinite(x) & (u == u) & (u != 0.0));
            }
        }
        for (std::size_t r = 0; r < rows; ++r) size_[r] = n[r];
    }

    std::size_t size(std::size_t r) const { return size_[r]; }
    const std::uint32_t* member(std::size_t r) const { return member_[r].data(); }
    double* value(std::size_t r) { return value_[r].data(); }
    double* forward(std::size_t r) { return forward_[r].empty() ? nullptr : forward_[r].data(); }

  private:
    const GroupInput& in_;
    std::vector<std::uint32_t> member_[kRowBlock];
    std::vector<double> value_[kRowBlock], forward_[kRowBlock];
    std::size_t size_[kRowBlock] = {};
};

// Ranks the members of one factor row; fills group ids, sizes and the IC.
// The buffers are sized once for a full row and reused.
class RowRanker {
  public:
    explicit RowRanker(const GroupInput& in)
        : in_(in),
          order_(in.n_stocks),
          spare_(in.n_stocks),
          bucket_(in.n_stocks),
          gathered_(in.n_stocks),
          key_(in.n_stocks),
          pair_key_(in.n_stocks),
          twice_(in.n_stocks),
          slot_(in.n_stocks) {}

    // Row k's n members (stock positions, factor values, forward values or
    // null); `ids` is the row's group ids (row-major, n_stocks).
    TW_INLINE void rank_row(std::size_t k, std::size_t n, const std::uint32_t* member,
                            double* value, double* forward, std::uint8_t* ids, GroupOutput& out) {
        const std::size_t G = in_.n_groups;
        const bool descending = !in_.ascending;
        std::uint64_t* key = key_.data();
        for (std::size_t t = 0; t < n; ++t) key[t] = order_key(value[t], descending);
        // Stable: ties keep the column order, so group sizes differ by one at most.
        std::uint32_t* order = order_.data();
        sort_by_value(key, value, n, descending, order, bucket_.data(), spare_.data(),
                      gathered_.data());
        out.members[k] = static_cast<std::int64_t>(n);
        std::int64_t* sizes = out.sizes.data() + k * G;
        // Rank r goes to group floor(r * G / n): group g starts at ceil(g * n / G).
        for (std::size_t g = 0; g < G && n > 0; ++g) {
            const std::size_t begin = (g * n + G - 1) / G, end = ((g + 1) * n + G - 1) / G;
            sizes[g] = static_cast<std::int64_t>(end - begin);
            for (std::size_t r = begin; r < end; ++r) {
                ids[member[order[r]]] = static_cast<std::uint8_t>(g + 1);
            }
        }
        out.rank_ic[k] = forward ? rank_ic(n, forward, value) : kNaN;
    }

  private:
    // Spearman correlation of the factor and the forward-return ranks over the
    // n members that have both (fwd[t] for member t), each ranked among those
    // (ties share the mean rank). `scratch` (n) is free to use.
    //
    // The ranks are whole or half numbers, so the sums of products of their
    // distances from the mean rank are multiples of 1/4 below m^3 / 4: for
    // m < 2^17 every partial sum is a double exactly, in any order, and the
    // sums are kept as whole numbers (4 times them) in 64 bits. Beyond, they
    // are added as doubles in the ranking order.
    TW_INLINE double rank_ic(std::size_t n, const double* fwd, double* scratch) {
        const std::uint32_t* order = order_.data();
        const std::uint64_t* key = key_.data();
        std::size_t m = 0;
        for (std::size_t t = 0; t < n; ++t) m += static_cast<std::size_t>(std::isfinite(fwd[t]));
        if (m < 2) return kNaN;
        // The pairs in the ranking order (their members), unless every
        // member is one, and their factor keys in that order.
        const std::uint32_t* pair = order;
        if (m < n) {
            std::uint32_t* kept = spare_.data();
            std::size_t p = 0;
            for (std::size_t r = 0; r < n; ++r) {
                kept[p] = order[r];
                p += static_cast<std::size_t>(std::isfinite(fwd[order[r]]));
            }
            pair = kept;
        }
        std::uint64_t* pair_key = pair_key_.data();
        for (std::size_t r = 0; r < m; ++r) pair_key[r] = key[pair[r]];
        bool ties = false;
        for (std::size_t r = 0; r + 1 < m; ++r) ties |= pair_key[r] == pair_key[r + 1];
        // Twice the forward values' ranks among the pairs, by member.
        std::uint32_t* twice = twice_.data();
        if (mark_distinct(fwd, n, m)) {
            const std::uint32_t* slot = slot_.data();
            const std::uint32_t* upto = upto_.data();
            for (std::size_t t = 0; t < n; ++t) twice[t] = 2 * upto[slot[t]];
        } else if (!rank_by_count(fwd, n, twice)) {
            rank_by_sort(fwd, pair, m, scratch, twice);
        }
        const auto c = static_cast<std::int64_t>(m + 1);  // twice the mean rank
        double cov = 0.0, var_f = 0.0, var_r = 0.0;
        if (m < (std::size_t{1} << 17)) {
            // Twice the factor's ranks (counted from the smallest value) as if
            // no two values were equal: position r's is 2r + 2 counted from the
            // smallest, 2m - 2r from the largest.
            std::int64_t sum_fr = 0, sum_ff = 0, sum_rr = 0;
            const std::int64_t f0 = in_.ascending ? 2 - c : 2 * static_cast<std::int64_t>(m) - c;
            const std::int64_t step = in_.ascending ? 2 : -2;
            // Every distance is below 2^17: 32 bits, with 64-bit products.
            const auto c32 = static_cast<std::int32_t>(c);
            for (std::size_t r = 0; r < m; ++r) {
                const auto df = static_cast<std::int32_t>(f0 + step * static_cast<std::int64_t>(r));
                const std::int32_t dr = static_cast<std::int32_t>(twice[pair[r]]) - c32;
                sum_fr += static_cast<std::int64_t>(df) * dr;
                sum_ff += static_cast<std::int64_t>(df) * df;
                sum_rr += static_cast<std::int64_t>(dr) * dr;
            }
            // Then each run of equal values takes its mean rank instead.
            for (std::size_t a = 0; ties && a + 1 < m;) {
                if (pair_key[a + 1] != pair_key[a]) {
                    ++a;
                    continue;
                }
                std::size_t b = a + 2;
                while (b < m && pair_key[b] == pair_key[a]) ++b;
                const std::int64_t run =
                    static_cast<std::int64_t>(in_.ascending ? a + b + 1 : 2 * m - (a + b - 1)) - c;
                for (std::size_t r = a; r < b; ++r) {
                    const std::int64_t one = f0 + step * static_cast<std::int64_t>(r);
                    const std::int64_t dr = static_cast<std::int64_t>(twice[pair[r]]) - c;
                    sum_fr += (run - one) * dr;
                    sum_ff += run * run - one * one;
                }
                a = b;
            }
            cov = static_cast<double>(sum_fr) / 4.0;
            var_f = static_cast<double>(sum_ff) / 4.0;
            var_r = static_cast<double>(sum_rr) / 4.0;
        } else {
            // Doubles, added in the ranking order, run by run of equal values.
            for (std::size_t a = 0; a < m;) {
                std::size_t b = a + 1;
                if (ties) {
                    while (b < m && pair_key[b] == pair_key[a]) ++b;
                }
                const auto f2 =
                    static_cast<std::int64_t>(in_.ascending ? a + b + 1 : 2 * m - (a + b - 1));
                const double x = static_cast<double>(f2 - c) / 2.0;
                for (std::size_t r = a; r < b; ++r) {
                    const double y =
                        static_cast<double>(static_cast<std::int64_t>(twice[pair[r]]) - c) / 2.0;
                    cov += x * y;
                    var_f += x * x;
                    var_r += y * y;
                }
                a = b;
            }
        }
        if (!(var_f > 0.0) || !(var_r > 0.0)) return kNaN;
        return cov / std::sqrt(var_f * var_r);
    }

    // Whether the m finite values among v[0, n) are distinct whole numbers,
    // none above four times the number of stocks. If so, slot_[t] is 1 + v[t]
    // (0 for a missing value) and upto_[s] counts the values whose slot is at
    // most s: the rank of v[t] is upto_[slot_[t]].
    TW_INLINE bool mark_distinct(const double* v, std::size_t n, std::size_t m) {
        const double limit = static_cast<double>(4 * in_.n_stocks + 64);
        // The slots first, then the marks: two loops, the first without a
        // store to what it reads.
        std::uint32_t* slot = slot_.data();
        typedef double D4 __attribute__((vector_size(32)));
        typedef std::int64_t L4 __attribute__((vector_size(32)));
        typedef std::int32_t S4 __attribute__((vector_size(16)));
        // Four values at a time, in vectors spelled out: the compiler keeps
        // the plain loop's conditional conversions scalar.
        // The last few values are padded with missing ones (slot 0).
        L4 odd4 = {};
        S4 top4 = {};
        for (std::size_t t = 0; t < n; t += 4) {
            const std::size_t here_n = std::min<std::size_t>(4, n - t);
            D4 x = D4{} + kNaN;
            if (here_n == 4) {
                std::memcpy(&x, v + t, sizeof x);
            } else {
                std::memcpy(&x, v + t, here_n * sizeof(double));
            }
            const L4 finite = (x - x) == D4{};
            const L4 fits = (x >= D4{}) & (x < (D4{} + limit));
            const D4 y = fits ? x : D4{} - 1.0;
            const S4 s = __builtin_convertvector(y, S4);
            odd4 |= finite & ((__builtin_convertvector(s, D4) != y) | ~fits);
            const S4 here = (s + 1) & __builtin_convertvector(finite, S4);
            if (here_n == 4) {
                std::memcpy(slot + t, &here, sizeof here);
            } else {
                std::memcpy(slot + t, &here, here_n * sizeof(std::int32_t));
            }
            top4 = here > top4 ? here : top4;
        }
        const bool whole = (odd4[0] | odd4[1] | odd4[2] | odd4[3]) == 0;
        std::uint32_t top = 0;
        for (int l = 0; l < 4; ++l) top = std::max(top, static_cast<std::uint32_t>(top4[l]));
        if (!whole) return false;
        upto_.assign(top + 1, 0);
        std::uint32_t* upto = upto_.data();
        for (std::size_t t = 0; t < n; ++t) upto[slot[t]] = 1;
        upto[0] = 0;
        std::uint32_t sum = 0;
        for (std::size_t s = 0; s <= top; ++s) {
            sum += upto[s];
            upto[s] = sum;
        }
        return sum == m;  // fewer marks than values: some are equal
    }

    // Twice the ranks of the finite values among v[0, n) (ties share the mean
    // rank; 0 for a missing value) by counting, when each is a whole or half
    // number not far above the number of stocks, as the ranks of a rank cache
    // are: false, and nothing written, otherwise.
    TW_INLINE bool rank_by_count(const double* v, std::size_t n, std::uint32_t* twice) {
        const double limit = 4.0 * static_cast<double>(in_.n_stocks) + 4.0;
        std::uint32_t* slot = slot_.data();
        // Slot 2v + 1 for a value v, 0 for a missing one (no branch: the
        // values are as good as random).
        bool odd = false;
        std::uint32_t top = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double h = 2.0 * v[t] + 1.0;
            const bool missing = !(v[t] - v[t] == 0.0);  // NaN or infinite
            const bool fits = (h >= 1.0) & (h <= limit);
            const auto s = static_cast<std::uint32_t>(static_cast<std::int32_t>(fits ? h : 0.0));
            odd |= (!missing) & ((!fits) | (static_cast<double>(s) != h));
            slot[t] = missing ? 0 : s;
            top = slot[t] > top ? slot[t] : top;
        }
        if (odd) return false;
        std::vector<std::uint32_t>& count = count_;
        count.assign(top + 2, 0);
        for (std::size_t t = 0; t < n; ++t) ++count[slot[t]];
        // count[s] becomes the number of values below slot s (slot 0 holds the
        // missing ones, below every other); the ranks of a slot's values run
        // from a + 1 to b, twice their mean is a + b + 1.
        std::uint32_t below = 0;
        for (std::size_t s = 0; s <= top + 1; ++s) {
            const std::uint32_t here = count[s];
            count[s] = below;
            below += here;
        }
        const std::uint32_t missing = count[1];
        for (std::size_t t = 0; t < n; ++t) {
            const std::uint32_t a = count[slot[t]], b = count[slot[t] + 1];
            twice[t] = slot[t] != 0 ? (a - missing) + (b - missing) + 1 : 0;
        }
        return true;
    }

    // The same by sorting the m pairs' values (members pair[0, m)). The
    // factor's order is read no more (but through `pair`): its buffer serves
    // here.
    TW_INLINE void rank_by_sort(const double* fwd, const std::uint32_t* pair, std::size_t m,
                                double* x, std::uint32_t* twice) {
        forward_key_.resize(in_.n_stocks);
        std::uint64_t* fkey = forward_key_.data();
        for (std::size_t p = 0; p < m; ++p) {
            x[p] = fwd[pair[p]];
            fkey[p] = order_key(x[p], false);
        }
        std::uint32_t* by_value = order_.data() == pair ? spare_.data() : order_.data();
        sort_by_value(fkey, x, m, false, by_value, bucket_.data(), slot_.data(), gathered_.data());
        for (std::size_t a = 0; a < m;) {
            std::size_t b = a + 1;
            while (b < m && fkey[by_value[b]] == fkey[by_value[a]]) ++b;
            for (std::size_t t = a; t < b; ++t)
                twice[pair[by_value[t]]] = static_cast<std::uint32_t>(a + b + 1);
            a = b;
        }
    }

    const GroupInput& in_;
    std::vector<std::uint32_t> order_, spare_;
    std::vector<std::uint16_t> bucket_;
    std::vector<double> gathered_;
    std::vector<std::uint64_t> key_, pair_key_, forward_key_;
    std::vector<std::uint32_t> twice_;
    std::vector<std::uint32_t> slot_, count_, upto_;
};

// Group ids into ids (n_rows x n_stocks, row-major) for the blocks of rows
// taken in turn from `next` until none is left; each of the engine's threads
// runs this with its own buffers. Compiled for the machine's vector width too
// (the helpers are inlined into each).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void rank_blocks(const GroupInput& in, std::size_t per_block, std::uint8_t* ids, GroupOutput& out,
                 std::atomic<std::size_t>& next) {
    const std::size_t n_rows = in.n_rows, n_stocks = in.n_stocks;
    const std::size_t blocks = (n_rows + per_block - 1) / per_block;
    RowBlock rows(in, per_block);
    RowRanker ranker(in);
    for (std::size_t b; (b = next.fetch_add(1)) < blocks;) {
        const std::size_t k0 = b * per_block, k1 = std::min(n_rows, k0 + per_block);
        rows.gather(k0, k1);
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t r = k - k0;
            ranker.rank_row(k, rows.size(r), rows.member(r), rows.value(r), rows.forward(r),
                            ids + k * n_stocks, out);
        }
    }
}

void rank_rows(const GroupInput& in, std::uint8_t* ids, GroupOutput& out) {
    const unsigned threads = engine_threads();
    const std::size_t per_block = rows_per_block(in.n_rows, threads);
    const std::size_t blocks = (in.n_rows + per_block - 1) / per_block;
    const std::size_t workers = std::min<std::size_t>(threads, blocks);
    std::atomic<std::size_t> next{0};
    parallel_for(workers, threads,
                 [&](std::size_t) { rank_blocks(in, per_block, ids, out, next); });
}

// ---------------------------------------------------------------- trading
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

// One stock's cells through the lane rule (engine's rule.hpp), in lane 0 of
// the narrowest vectors: for the few cells the vectors of four leave.
typedef LaneRule<2> OneLane;

inline double target_one(double w, double pc, const Rates& r) {
    return OneLane::target_of(OneLane::O::splat(w), OneLane::O::splat(pc), OneLane::O::isplat(-1),
                              r)[0];
}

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

// Flags of `count` stocks over n dates into a unit's cells: out[e * kUnit + s]
// is stock s's flag of date e, at from + s * stock_step + e * date_step. Where
// a stock's dates are adjacent bytes, 16 stocks by 16 dates at a time: four
// rounds of interleaving the rows i and i + 8 turn the square (each round
// rotates the bits of the row and column numbers by one).
inline void turn_flags(const char* from, std::ptrdiff_t stock_step, std::ptrdiff_t date_step,
                       std::size_t count, std::size_t n, char* out) {
    std::size_t s = 0, whole = 0;  // stocks and dates done by squares
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
    typedef char B16 __attribute__((vector_size(16)));
    if (date_step == 1 && n >= 16 && count >= 16) {
        whole = n / 16 * 16;
        s = count / 16 * 16;
    }
    for (std::size_t e0 = 0; e0 < whole; e0 += 16) {
        for (std::size_t s0 = 0; s0 < s; s0 += 16) {
            B16 x[16];
            for (int r = 0; r < 16; ++r) {
                std::memcpy(&x[r], from + static_cast<std::ptrdiff_t>(s0 + r) * stock_step + e0,
                            sizeof(B16));
            }
            for (int round = 0; round < 4; ++round) {
                B16 y[16];
                for (int i = 0; i < 8; ++i) {
                    y[2 * i] = __builtin_shufflevector(x[i], x[i + 8], 0, 16, 1, 17, 2, 18, 3, 19,
                                                       4, 20, 5, 21, 6, 22, 7, 23);
                    y[2 * i + 1] = __builtin_shufflevector(x[i], x[i + 8], 8, 24, 9, 25, 10, 26, 11,
                                                           27, 12, 28, 13, 29, 14, 30, 15, 31);
                }
                for (int r = 0; r < 16; ++r) x[r] = y[r];
            }
            for (std::size_t e = 0; e < 16; ++e)
                std::memcpy(out + (e0 + e) * kUnit + s0, &x[e], sizeof(B16));
        }
    }
#endif
    // The rest one by one: the stocks past the squares, and the dates past
    // them for the stocks in them.
    for (std::size_t j = 0; j < count; ++j) {
        const char* f = from + static_cast<std::ptrdiff_t>(j) * stock_step;
        for (std::size_t e = j < s ? whole : 0; e < n; ++e) out[e * kUnit + j] = f[e * date_step];
    }
}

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

bool stock_major(const GroupInput& in) {
    const int votes = column_major(in.market.prev_close) + column_major(in.market.can_buy) +
                      column_major(in.market.cant_sell) + column_major(in.market.close) +
                      column_major(in.market.buy_price) + column_major(in.market.sell_price) +
                      column_major(in.market.split) + column_major(in.market.dividend);
    return votes >= 4;
}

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

// One holding of group g trading towards its target, for the cells the
// vectors leave (the last stocks of a unit that do not fill four lanes, and
// stocks held by more than one group).
TW_INLINE double trade_one(double target, double held, const Cells& c, std::size_t at,
                           ChunkSums* sums, unsigned g, std::size_t j) {
    typedef OneLane::O O;
    OneLane::V prod[5];
    const OneLane::V after =
        OneLane::products(O::splat(target), O::splat(held), O::isplat(c.can_buy[at] != 0 ? -1 : 0),
                          O::isplat(c.cant_sell[at] == 0 ? -1 : 0), O::splat(c.buy[at]),
                          O::splat(c.hold[at]), O::splat(c.sell[at]), O::splat(c.div[at]), prod);
    const std::size_t i = sums->slot(g, j);
    double* acc = sums->acc() + i * kSlot;
    for (std::size_t k = 0; k < kSlot; ++k) acc[k] += prod[k][0];
    if (prod[4][0] != 0.0) {
        sums->fifth()[i] += prod[4][0];
        sums->any_fifth = true;
    }
    return after[0];
}

// One stock on one date, one holder at a time: every holder trades towards 0
// but the group that wants the stock, which trades towards its target (from
// 0 when it holds none). Returns past the stock's other holders.
inline const Extra* trade_stock(std::size_t j, unsigned tg, double target, const Cells& c,
                                std::size_t at, Book& book, const Extra* ex, const Extra* ex_end,
                                std::vector<Extra>& out, ChunkSums* sums) {
    unsigned first = 0;
    double first_shares = 0.0;
    auto keep = [&](unsigned g, double h) {
        if (h == 0.0) return;
        if (first == 0) {
            first = g;
            first_shares = h;
        } else {
            out.push_back({static_cast<std::uint32_t>(j), g, h});
        }
    };
    const unsigned g0 = book.group[j];
    bool held = g0 == tg;
    keep(g0, trade_one(held ? target : 0.0, book.shares[j], c, at, sums, g0, j));
    for (; ex != ex_end && ex->stock == j; ++ex) {
        const bool wanted = ex->group == tg;
        held = held || wanted;
        keep(ex->group, trade_one(wanted ? target : 0.0, ex->shares, c, at, sums, ex->group, j));
    }
    if (!held) keep(tg, trade_one(target, 0.0, c, at, sums, tg, j));
    book.group[j] = static_cast<std::uint8_t>(first);
    book.shares[j] = first_shares;
    return ex;
}

// A group's holding of one stock.
struct Holding {
    unsigned group;
    double shares;
};

// The shares held after one holding trades towards `target` (the lane rule,
// without the sums).
inline double shares_after(double target, double held, bool buy_ok, bool sell_ok) {
    typedef OneLane::O O;
    OneLane::V prod[5];
    return OneLane::products(O::splat(target), O::splat(held), O::isplat(buy_ok ? -1 : 0),
                             O::isplat(sell_ok ? -1 : 0), O::splat(0.0), O::splat(0.0),
                             O::splat(0.0), O::splat(0.0), prod)[0];
}

// The holdings of every stock at the start of date `start`, worked out stock
// by stock without trading the dates before in full.
//
// On a date when a stock may be bought and sold, every trade reaches its
// target (targets and holdings are whole numbers of shares, so held + (target
// - held) is the target): after it, only the group wanting the stock holds
// it, its target. So each stock starts from its last such date before
// `start` (mostly the date just before), and the few dates after it are
// traded one by one. The caller checks the result against the holdings that
// trading every date gives (see factor_group_run).
void holdings_at(const Plan& p, std::size_t first, std::size_t start, Book& book) {
    const std::size_t N = p.n_stocks, G = p.n_groups;
    book.reset(N, p.n_units);
    std::vector<Holding> held, next;
    auto wanted = [&](std::size_t d, std::size_t j, unsigned& tg) {
        const auto row = static_cast<std::size_t>(p.signal[d]);
        tg = p.ids[row * N + j];
        return target_one(p.weights[row * (G + 1) + tg], load_double(p.cell(kPc, d, j)), p.rates);
    };
    constexpr std::size_t kAhead = 8;
    for (std::size_t j = 0; j < N; ++j) {
        if (j + kAhead < N && start > first) {
            for (int k : {kCanBuy, kCantSell, kPc})
                __builtin_prefetch(p.cell(k, start - 1, j + kAhead));
        }
        std::size_t d = start, from = first;
        held.clear();
        while (d > first) {
            --d;
            if (*p.cell(kCanBuy, d, j) != 0 && *p.cell(kCantSell, d, j) == 0) {
                unsigned tg;
                const double target = wanted(d, j, tg);
                if (tg != 0 && target != 0.0) held.push_back({tg, target});
                from = d + 1;
                break;
            }
        }
        for (d = from; d < start; ++d) {
            unsigned tg;
            const double target = wanted(d, j, tg);
            const bool buy_ok = *p.cell(kCanBuy, d, j) != 0,
                       sell_ok = *p.cell(kCantSell, d, j) == 0;
            next.clear();
            bool holds = false;
            for (const Holding& h : held) {
                const bool wants = h.group == tg;
                holds = holds || wants;
                const double after = shares_after(wants ? target : 0.0, h.shares, buy_ok, sell_ok);
                if (after != 0.0) next.push_back({h.group, after});
            }
            if (!holds) {
                const double after = shares_after(target, 0.0, buy_ok, sell_ok);
                if (after != 0.0) next.push_back({tg, after});
            }
            held.swap(next);
        }
        if (held.empty()) continue;
        book.group[j] = static_cast<std::uint8_t>(held[0].group);
        book.shares[j] = held[0].shares;
        for (std::size_t k = 1; k < held.size(); ++k) {
            book.extra[j / kUnit].push_back(
                {static_cast<std::uint32_t>(j), held[k].group, held[k].shares});
        }
    }
}

// Whether two books hold the same: for every stock the same groups with the
// same shares, whichever comes first.
bool same_holdings(const Book& a, const Book& b, std::size_t n_units) {
    auto same_extra = [](const Extra& l, const Extra& r) {
        return l.stock == r.stock && l.group == r.group &&
               std::memcmp(&l.shares, &r.shares, sizeof(double)) == 0;
    };
    if (a.group == b.group &&
        std::memcmp(a.shares.data(), b.shares.data(), a.shares.size() * sizeof(double)) == 0) {
        bool same = true;
        for (std::size_t u = 0; u < n_units && same; ++u) {
            same = a.extra[u].size() == b.extra[u].size() &&
                   std::equal(a.extra[u].begin(), a.extra[u].end(), b.extra[u].begin(), same_extra);
        }
        if (same) return true;  // else the same holdings may be listed in another order
    }
    std::vector<Holding> x, y;
    auto by_group = [](const Holding& l, const Holding& r) { return l.group < r.group; };
    for (std::size_t u = 0; u < n_units; ++u) {
        const std::vector<Extra>& ea = a.extra[u];
        const std::vector<Extra>& eb = b.extra[u];
        const std::size_t j0 = u * kUnit, j1 = std::min(a.group.size(), j0 + kUnit);
        std::size_t qa = 0, qb = 0;
        for (std::size_t j = j0; j < j1; ++j) {
            x.clear();
            y.clear();
            if (a.group[j] != 0) x.push_back({a.group[j], a.shares[j]});
            if (b.group[j] != 0) y.push_back({b.group[j], b.shares[j]});
            for (; qa < ea.size() && ea[qa].stock == j; ++qa)
                x.push_back({ea[qa].group, ea[qa].shares});
            for (; qb < eb.size() && eb[qb].stock == j; ++qb)
                y.push_back({eb[qb].group, eb[qb].shares});
            if (x.size() != y.size()) return false;
            std::sort(x.begin(), x.end(), by_group);
            std::sort(y.begin(), y.end(), by_group);
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (x[k].group != y[k].group ||
                    std::memcmp(&x[k].shares, &y[k].shares, sizeof(double)) != 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Bits 0 to 3 as bytes 0 to 3 of a word: 0xff where the bit is set. Each bit
// is moved to its byte by one term of the product, the terms never overlap.
inline std::uint32_t lane_bytes(unsigned bits) {
    return ((bits * 0x00204081u) & 0x01010101u) * 0xffu;
}

template <int W>
struct GroupKernel : LaneRule<W> {
    typedef LaneRule<W> R;
    typedef typename R::O O;
    typedef typename R::V V;
    typedef typename R::I I;
    static constexpr int kParts = static_cast<int>(kLanes) / W;

    // W cells from `p` on, `step` bytes apart; past `avail` the last one is
    // repeated (nothing is read beyond the matrix).
    static TW_INLINE V cells(const char* p, std::ptrdiff_t step, std::size_t avail) {
        if (step == static_cast<std::ptrdiff_t>(sizeof(double)) && avail >= W) return R::load(p);
        V v;
        for (int l = 0; l < W; ++l) {
            const std::size_t k = static_cast<std::size_t>(l) < avail ? l : avail - 1;
            v[l] = load_double(p + static_cast<std::ptrdiff_t>(k) * step);
        }
        return v;
    }

    // The market side of W cells: the previous close, then (with the sums)
    // the amounts, from the arrays' cells at[k] on, step[k] apart.
    static TW_INLINE void work_out(const char* const* at, const std::ptrdiff_t* step,
                                   std::size_t avail, const Rates& r, V* out) {
        out[0] = cells(at[kPc], step[kPc], avail);
        const typename R::Amounts a = R::amounts_of(
            out[0], cells(at[kClose], step[kClose], avail),
            cells(at[kBuyPrice], step[kBuyPrice], avail),
            cells(at[kSellPrice], step[kSellPrice], avail), cells(at[kSplit], step[kSplit], avail),
            cells(at[kDividend], step[kDividend], avail), r);
        out[1] = a.buy;
        out[2] = a.hold;
        out[3] = a.sell;
        out[4] = a.div;
    }

    // The market side of unit u's cells over the dates [d0, d0 + n), n at
    // most the block the cells were made for.
    static TW_INLINE void fill(const Plan& p, std::size_t u, std::size_t d0, std::size_t n,
                               Cells& c) {
        const std::size_t j0 = u * kUnit, j1 = p.unit_end(u), N = p.n_stocks;
        const Rates r = p.rates;
        constexpr int kFields = 5;
        double* const field[5] = {c.pc, c.buy, c.hold, c.sell, c.div};
        if (p.stock_major) {
            std::ptrdiff_t step[kArrays];
            for (int k = 0; k < kArrays; ++k) step[k] = p.date_step[k];
            // One stock at a time over the block, its dates W at a time (a
            // few runs that the hardware follows ahead: many at once it does
            // not), then W stocks by W dates turned so that each date's
            // stocks are one vector.
            alignas(32) double staged[W][kFields][kMaxBlock];
            for (std::size_t j = j0; j < j1; j += W) {
                for (int s = 0; s < W; ++s) {
                    const std::size_t js = j + s < j1 ? j + s : j1 - 1;
                    const char* at[kArrays];
                    for (int k = 0; k < kDoubles; ++k) at[k] = p.cell(k, d0, js);
                    for (std::size_t e = 0; e < n; e += W) {
                        V one[kFields];
                        work_out(at, step, n - e, r, one);
                        for (int f = 0; f < kFields; ++f) R::store(&staged[s][f][e], one[f]);
                        for (int k = 0; k < kDoubles; ++k) at[k] += W * step[k];
                    }
                }
                for (std::size_t e = 0; e < n; e += W) {
                    const std::size_t rows = n - e < W ? n - e : W;
                    for (int f = 0; f < kFields; ++f) {
                        V x[W];
                        for (int s = 0; s < W; ++s) x[s] = R::load(&staged[s][f][e]);
                        R::transpose(x);
                        for (std::size_t q = 0; q < rows; ++q)
                            R::store(field[f] + (e + q) * kUnit + (j - j0), x[q]);
                    }
                }
            }
        } else {
            std::ptrdiff_t step[kArrays];
            for (int k = 0; k < kArrays; ++k) step[k] = p.stock_step[k];
            for (std::size_t e = 0; e < n; ++e) {
                const char* row[kArrays];
                for (int k = 0; k < kArrays; ++k) row[k] = p.cell(k, d0 + e, j0);
                for (std::size_t j = j0; j < j1; j += W) {
                    const char* at[kArrays];
                    for (int k = 0; k < kDoubles; ++k) at[k] = row[k] + (j - j0) * step[k];
                    V one[5];
                    work_out(at, step, N - j, r, one);
                    for (int f = 0; f < kFields; ++f)
                        R::store(field[f] + e * kUnit + (j - j0), one[f]);
                }
            }
        }
        turn_flags(p.cell(kCanBuy, d0, j0), p.stock_step[kCanBuy], p.date_step[kCanBuy], j1 - j0, n,
                   c.can_buy);
        turn_flags(p.cell(kCantSell, d0, j0), p.stock_step[kCantSell], p.date_step[kCantSell],
                   j1 - j0, n, c.cant_sell);
    }

    // The products of the lanes of one part into each lane's group row: lane
    // l = part * W + s adds to row g[s], at lane l. The first four products
    // go W at a time (turned so that a vector holds one lane's), the fifth
    // one by one unless it is 0 in every lane (adding 0 changes no sum: a sum
    // is never -0.0); every sum still takes its products one after another.
    static TW_INLINE void scatter(ChunkSums& sums, const V* prod, const unsigned* g, int part,
                                  bool fifth) {
        double* const acc = sums.acc();
        std::uint8_t* const marked = sums.marks();
        V x[kParts][W];
        for (int b = 0; b < kParts; ++b) {
            for (int s = 0; s < W; ++s) x[b][s] = prod[b * W + s];
            R::transpose(x[b]);
        }
        for (int s = 0; s < W; ++s) {
            const std::size_t i = g[s] * kLanes + static_cast<std::size_t>(part * W + s);
            marked[i] = 1;
            double* a = acc + i * kSlot;
            for (int b = 0; b < kParts; ++b) R::store(a + b * W, R::load(a + b * W) + x[b][s]);
            if (fifth) sums.fifth()[i] += prod[4][s];
        }
        sums.any_fifth |= fifth;
    }

    // Only the first product (shares bought): a trade from 0 towards a target
    // that is not negative neither keeps nor sells any, so its other products
    // are 0.
    static TW_INLINE void scatter_bought(ChunkSums& sums, V bought, const unsigned* g, int part) {
        double* const acc = sums.acc();
        std::uint8_t* const marked = sums.marks();
        for (int s = 0; s < W; ++s) {
            const std::size_t i = g[s] * kLanes + static_cast<std::size_t>(part * W + s);
            marked[i] = 1;
            acc[i * kSlot] += bought[s];
        }
    }

    // Adds the chunk's sums to the date's totals (laid out as the sums, by
    // slot: day[i * kSlot + k] and the fifth products at day[slots * kSlot +
    // i]) and clears them, a marked word of eight slots at a time: a slot not
    // added to holds +0.0, which adds nothing (a total is never -0.0).
    static TW_INLINE void fold(ChunkSums& sums, double* day) {
        std::uint8_t* const marked = sums.marks();
        double* const acc = sums.acc();
        double* const fifth = sums.fifth();
        const std::size_t slots = sums.slots();
        double* const day_fifth = day + slots * kSlot;
        const bool with_fifth = sums.any_fifth;
        sums.any_fifth = false;
        for (std::size_t w = 0; w < slots; w += 8) {
            std::uint64_t word;
            std::memcpy(&word, marked + w, sizeof word);
            if (word == 0) continue;
            std::memset(marked + w, 0, 8);
            // Row 0 goes into the totals' row 0 like the others; it is never read.
            for (std::size_t i = w; i < w + 8; ++i) {
                double* a = acc + i * kSlot;
                double* t = day + i * kSlot;
                for (int b = 0; b < kParts; ++b) {
                    R::store(t + b * W, R::load(t + b * W) + R::load(a + b * W));
                    R::store(a + b * W, O::splat(0.0));
                }
            }
            if (with_fifth) {
                for (std::size_t i = w; i < w + 8; ++i) {
                    day_fifth[i] += fifth[i];
                    fifth[i] = 0.0;
                }
            }
        }
    }

    // The trades of unit u on date d (row e of the cells), four stocks at a
    // time: the holder trades towards the target when it is the group that
    // wants the stock and towards 0 otherwise, and the wanting group, when it
    // is another, trades from 0. A trade without a group (0) moves nothing.
    // Stocks held by more than one group go one holder at a time. The unit's
    // other holders are replaced by those after the date.
    static TW_INLINE void trade(const Plan& p, std::size_t u, std::size_t e, std::size_t d,
                                const Cells& c, Book& book, std::vector<Extra>& spare,
                                ChunkSums* sums) {
        const std::size_t j0 = u * kUnit, j1 = p.unit_end(u);
        const auto row = static_cast<std::size_t>(p.signal[d]);
        const std::uint8_t* const ids = p.ids + row * p.n_stocks;
        const double* const w = p.weights + row * (p.n_groups + 1);
        std::uint8_t* const groups = book.group.data();
        double* const shares = book.shares.data();
        const Rates r = p.rates;
        std::vector<Extra>& extra = book.extra[u];
        const Extra* ex = extra.data();
        const Extra* const ex_end = ex + extra.size();
        spare.clear();
        auto one_by_one = [&](std::size_t js, std::size_t a) {
            const unsigned tg = ids[js];
            if ((tg | groups[js]) == 0 && !(ex != ex_end && ex->stock == js)) return;
            ex = trade_stock(js, tg, target_one(w[tg], c.pc[a], p.rates), c, a, book, ex, ex_end,
                             spare, sums);
        };
        for (std::size_t j = j0; j < j1; j += kLanes) {
            const std::size_t at = e * kUnit + (j - j0);
            if (j + kLanes > j1) {
                for (std::size_t js = j; js < j1; ++js) one_by_one(js, at + (js - j));
                continue;
            }
            // Stocks with other holders first, one by one; their lanes then
            // trade nothing (no group) and keep what these left.
            std::uint32_t many = 0;
            const std::size_t pushed = spare.size();
            while (ex != ex_end && ex->stock < j + kLanes) {
                const std::size_t js = ex->stock;
                many |= 0xffu << (8 * (js - j));
                one_by_one(js, at + (js - j));
            }
            std::uint32_t tgw, g0w;
            std::memcpy(&tgw, ids + j, sizeof tgw);
            std::memcpy(&g0w, groups + j, sizeof g0w);
            tgw &= ~many;
            g0w &= ~many;
            if ((tgw | g0w) == 0) continue;  // nothing held, nothing wanted
            std::uint32_t new_groups = 0;
            bool both_held = false;
            for (int part = 0; part < kParts; ++part) {
                const int l0 = part * W;
                const std::size_t a = at + l0;
                unsigned tg[W], g0[W];
                V wv;
                for (int s = 0; s < W; ++s) {
                    tg[s] = (tgw >> (8 * (l0 + s))) & 0xff;
                    g0[s] = (g0w >> (8 * (l0 + s))) & 0xff;
                    wv[s] = w[tg[s]];
                }
                const I same = ~R::byte_lanes((tgw ^ g0w) >> (8 * l0));
                const I alone = ~R::byte_lanes(many >> (8 * l0));
                const V target = R::target_of(wv, R::load(c.pc + a), O::isplat(-1), r);
                const I buy_ok = R::flags_at(c.can_buy + a),
                        sell_ok = ~R::flags_at(c.cant_sell + a);
                const V buy = R::load(c.buy + a), hold = R::load(c.hold + a),
                        sell = R::load(c.sell + a), div = R::load(c.div + a);
                const V held = R::load(shares + j + l0);
                V prod[5];
                const V kept = R::products(O::keep_if(same, target), O::keep_if(alone, held),
                                           buy_ok, sell_ok, buy, hold, sell, div, prod);
                scatter(*sums, prod, g0, part, R::lane_bits(div != O::splat(0.0)) != 0);
                // Where every stock stays with its holder (a factor whose
                // groups persist), no group buys from 0.
                V bought = O::splat(0.0);
                if (R::lane_bits(~same) != 0) {
                    bought = R::products(O::keep_if(~same, target), O::splat(0.0), buy_ok, sell_ok,
                                         buy, hold, sell, div, prod);
                    if (R::lane_bits(target < O::splat(0.0)) != 0) {
                        scatter(*sums, prod, tg, part, true);
                    } else {
                        scatter_bought(*sums, prod[0], tg, part);
                    }
                }
                const I old = kept != O::splat(0.0);
                const unsigned old_bits = R::lane_bits(old),
                               new_bits = R::lane_bits(bought != O::splat(0.0));
                R::store(shares + j + l0, alone ? (old ? kept : bought) : held);
                // Each lane's byte: the holder's group where it still holds,
                // else the buyer's where it bought, else 0.
                const std::uint32_t mo = lane_bytes(old_bits) << (8 * l0);
                const std::uint32_t mn = lane_bytes(new_bits) << (8 * l0);
                new_groups |= (g0w & mo) | (tgw & mn & ~mo);
                // Both hold shares after the date: the buyer becomes an other holder.
                for (unsigned both = old_bits & new_bits; both != 0; both &= both - 1) {
                    const int s = __builtin_ctz(both);
                    spare.push_back({static_cast<std::uint32_t>(j + l0 + s), tg[s], bought[s]});
                    both_held = true;
                }
            }
            std::uint32_t kept_groups;
            std::memcpy(&kept_groups, groups + j, sizeof kept_groups);
            new_groups = (new_groups & ~many) | (kept_groups & many);
            std::memcpy(groups + j, &new_groups, sizeof new_groups);
            // The other holders stay in stock order.
            if (many != 0 && both_held) {
                std::sort(spare.begin() + static_cast<std::ptrdiff_t>(pushed), spare.end(),
                          [](const Extra& x, const Extra& y) { return x.stock < y.stock; });
            }
        }
        extra.swap(spare);
    }
};

// The kernels at the machine's width, chosen at run time.
struct Kernels {
    void (*fill)(const Plan&, std::size_t, std::size_t, std::size_t, Cells&);
    void (*trade)(const Plan&, std::size_t, std::size_t, std::size_t, const Cells&, Book&,
                  std::vector<Extra>&, ChunkSums*);
    void (*fold)(ChunkSums&, double*);
};

// Each entry point runs the always-inlined kernels at its own width; the
// AVX2 ones only where the machine has it.
template <int W>
void fill_at(const Plan& p, std::size_t u, std::size_t d0, std::size_t n, Cells& c) {
    GroupKernel<W>::fill(p, u, d0, n, c);
}
template <int W>
void trade_at(const Plan& p, std::size_t u, std::size_t e, std::size_t d, const Cells& c,
              Book& book, std::vector<Extra>& spare, ChunkSums* sums) {
    GroupKernel<W>::trade(p, u, e, d, c, book, spare, sums);
}
template <int W>
void fold_at(ChunkSums& sums, double* day) {
    GroupKernel<W>::fold(sums, day);
}
constexpr Kernels kPortable = {fill_at<2>, trade_at<2>, fold_at<2>};

#if defined(__x86_64__) && defined(__GNUC__)
#define TW_GROUP_AVX2 1
__attribute__((target("avx2"))) void fill_avx2(const Plan& p, std::size_t u, std::size_t d0,
                                               std::size_t n, Cells& c) {
    GroupKernel<4>::fill(p, u, d0, n, c);
}
__attribute__((target("avx2"))) void trade_avx2(const Plan& p, std::size_t u, std::size_t e,
                                                std::size_t d, const Cells& c, Book& book,
                                                std::vector<Extra>& spare, ChunkSums* sums) {
    GroupKernel<4>::trade(p, u, e, d, c, book, spare, sums);
}
__attribute__((target("avx2"))) void fold_avx2(ChunkSums& sums, double* day) {
    GroupKernel<4>::fold(sums, day);
}
constexpr Kernels kAvx2 = {fill_avx2, trade_avx2, fold_avx2};
#endif

Kernels kernels() {
#ifdef TW_GROUP_AVX2
    if (__builtin_cpu_supports("avx2")) return kAvx2;
#endif
    return kPortable;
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
    out.daily_cash.assign(days * G, 0.0);
    if (N == 0) return;

    // Each row's group weights, after a 0 for the stocks in no group.
    std::vector<double> weights(K * (G + 1), 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t g = 0; g < G; ++g) {
            const std::int64_t size = out.sizes[k * G + g];
            if (size > 0) weights[k * (G + 1) + g + 1] = 1.0 / static_cast<double>(size);
        }
    }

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
        const std::size_t budget = D * N * sizeof(double) / 4;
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
            // Each product's lanes in lane order, then the products left to right.
            for (std::size_t e = 0; e < n; ++e) {
                double* t = totals.data() + e * per_day;
                const double* t5 = t + slots * kSlot;
                double* cash = out.daily_cash.data() + (d0 + e - first) * G;
                for (std::size_t g = 0; g < G; ++g) {
                    const std::size_t i = (g + 1) * kLanes;
                    const double* a = t + i * kSlot;
                    double p[kProducts];
                    for (std::size_t k = 0; k < kSlot; ++k) {
                        p[k] = ((a[k] + a[kSlot + k]) + a[2 * kSlot + k]) + a[3 * kSlot + k];
                    }
                    p[4] = ((t5[i] + t5[i + 1]) + t5[i + 2]) + t5[i + 3];
                    cash[g] = (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
                }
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
