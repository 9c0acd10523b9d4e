// Factor ranking: each row's members sorted by factor value into groups, and
// the rank IC of the row against the forward values. Rows go in blocks to the
// engine's threads, each with its own buffers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backtest/portfolio/group_parts.hpp"
#include "backtest/portfolio/rule.hpp"

namespace tidewell {
namespace portfolio {

namespace {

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

// Values beyond the range go to the end buckets (the map stays monotone).
TW_INLINE std::uint32_t bucket_of(double x, double origin, double slope, double last) {
    double y = (x - origin) * slope;
    y = y > 0.0 ? y : 0.0;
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
template <typename Pos, typename BucketOf>
TW_INLINE void row_passes(const ValueSort& s, BucketOf bucket_at, Pos pos, std::uint32_t* order,
                          std::size_t n, int level) {
    std::uint16_t* bucket = s.bucket;
    // The buckets in a loop of their own (it vectorizes), then the counts.
    for (std::size_t i = 0; i < n; ++i) bucket[i] = static_cast<std::uint16_t>(bucket_at(i));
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
        const double last = kRowBuckets - 1.0;
        row_passes(
            s, [&](std::size_t i) { return bucket_of(v[i], origin, slope, last); },
            [order](std::size_t i) { return order[i]; }, order, n, level);
    } else {
        s.compare_sort(order, n);
    }
}

// A row's values are sampled at this many evenly spaced positions; the
// buckets span the sample without its least and largest value, so that a few
// outliers (one giant, the 1% of extreme price-earnings ratios) do not crowd
// the rest into a handful of buckets. Values beyond go to the end buckets.
constexpr std::size_t kSample = 64;
// Rows shorter than this take their whole range: sampling would not pay.
constexpr std::size_t kSampledRow = 4 * kSample;

// Where the sample's middle half spans less than this share of its range, the
// values are heavy-tailed (sizes, turnovers): the buckets then follow the
// values' order keys, about even in their logarithm, instead of the values.
constexpr double kSkewedShare = 0.1;

// The row's sample: the range its buckets span, the sample's second least and
// second largest values where they differ (else the whole range [lo, hi]),
// and whether the values are heavy-tailed.
bool sample_row(const double* x, std::size_t n, double& lo, double& hi) {
    if (n < kSampledRow) return false;
    double sample[kSample];
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = x[i * n / kSample];
    std::sort(sample, sample + kSample);
    if (!(sample[kSample - 2] > sample[1])) return false;
    lo = sample[1];
    hi = sample[kSample - 2];
    const double middle = sample[3 * kSample / 4] - sample[kSample / 4];
    return middle < kSkewedShare * (hi - lo);
}

// Buckets by order key over the keys of [lo, hi]: keys below go to bucket 0,
// above to the last.
struct KeyBuckets {
    std::uint64_t first;
    unsigned shift;
    KeyBuckets(double lo, double hi, bool reverse) {
        const std::uint64_t a = order_key(lo, reverse), b = order_key(hi, reverse);
        first = std::min(a, b);
        const std::uint64_t span = std::max(a, b) - first;
        shift = 0;
        while ((span >> shift) >= static_cast<std::uint64_t>(kRowBuckets)) ++shift;
    }
    TW_INLINE std::uint32_t operator()(std::uint64_t key) const {
        const std::uint64_t b = (key > first ? key - first : 0) >> shift;
        const std::uint64_t last = static_cast<std::uint64_t>(kRowBuckets) - 1;
        return static_cast<std::uint32_t>(b < last ? b : last);
    }
};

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
    double from = lo, to = hi;
    const bool skewed = hi > lo && sample_row(x, n, from, to);
    auto same = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
    if (s.packed && skewed) {
        const KeyBuckets by_key(from, to, reverse);
        row_passes(s, [&](std::size_t i) { return by_key(key[i]); }, same, order, n, 0);
        return;
    }
    if (s.packed && hi > lo &&
        (s.scale(from, to, kRowBuckets, origin, slope) ||
         s.scale(lo, hi, kRowBuckets, origin, slope))) {
        const double last = kRowBuckets - 1.0;
        row_passes(
            s, [&](std::size_t i) { return bucket_of(x[i], origin, slope, last); }, same, order, n,
            0);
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
// members of a block of rows, kept within a quarter of one market matrix where
// it can be.
constexpr std::size_t kRowBlock = 8;
// A member's bytes in a block: its position (4), value (8), forward value (8).
constexpr std::size_t kMemberBytes = sizeof(std::uint32_t) + 2 * sizeof(double);

std::size_t rows_per_block(std::size_t n_rows, std::size_t workers) {
    std::size_t rows = kRowBlock;
    while (rows > 2 && rows * kMemberBytes * workers * kMatrixShare > n_rows * sizeof(double))
        rows /= 2;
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
        // are asked for well ahead, 16 columns (a few hundred cycles of reads).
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

// Pairs up to this many have their rank IC sums as whole numbers: 4 times
// each sum stays below m^3 < 2^53 and every distance below 2^17 fits in 32 bits.
constexpr std::size_t kExactPairs = std::size_t{1} << 17;

// Forward values counted into slots rather than sorted: whole numbers (or
// halves) up to kSlotsPerStock times the stock count, which ranks and their
// means (the rank cache) never pass, and a margin for small whole numbers.
constexpr std::size_t kSlotsPerStock = 4;
constexpr std::size_t kSlotMargin = 64;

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
        const Moments sums = m < kExactPairs ? exact_moments(m, pair, pair_key, twice, ties)
                                             : double_moments(m, pair, pair_key, twice, ties);
        if (!(sums.var_f > 0.0) || !(sums.var_r > 0.0)) return kNaN;
        return sums.cov / std::sqrt(sums.var_f * sums.var_r);
    }

    // The sums of products of the rank distances from the mean rank: of the
    // factor's and the forward's (cov), the factor's own (var_f), the
    // forward's own (var_r). The m pairs are members pair[0, m) in the
    // ranking order, their factor keys pair_key, twice their forward ranks
    // twice[member]; `ties` when two pairs' factor keys are equal.
    struct Moments {
        double cov, var_f, var_r;
    };

    // As whole numbers (4 times the sums) in 64 bits: exact below kExactPairs.
    TW_INLINE Moments exact_moments(std::size_t m, const std::uint32_t* pair,
                                    const std::uint64_t* pair_key, const std::uint32_t* twice,
                                    bool ties) const {
        const auto c = static_cast<std::int64_t>(m + 1);  // twice the mean rank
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
        return {static_cast<double>(sum_fr) / 4.0, static_cast<double>(sum_ff) / 4.0,
                static_cast<double>(sum_rr) / 4.0};
    }

    // As doubles, added in the ranking order, run by run of equal values.
    TW_INLINE Moments double_moments(std::size_t m, const std::uint32_t* pair,
                                     const std::uint64_t* pair_key, const std::uint32_t* twice,
                                     bool ties) const {
        const auto c = static_cast<std::int64_t>(m + 1);  // twice the mean rank
        double cov = 0.0, var_f = 0.0, var_r = 0.0;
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
        return {cov, var_f, var_r};
    }

    // Whether the m finite values among v[0, n) are distinct whole numbers,
    // none above four times the number of stocks. If so, slot_[t] is 1 + v[t]
    // (0 for a missing value) and upto_[s] counts the values whose slot is at
    // most s: the rank of v[t] is upto_[slot_[t]].
    TW_INLINE bool mark_distinct(const double* v, std::size_t n, std::size_t m) {
        const double limit = static_cast<double>(kSlotsPerStock * in_.n_stocks + kSlotMargin);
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
        // Slot 2v + 1 of a rank v is at most 2 n + 1: room to spare.
        const double limit = static_cast<double>(kSlotsPerStock * in_.n_stocks + kSlotsPerStock);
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

}  // namespace

void rank_rows(const GroupInput& in, std::uint8_t* ids, GroupOutput& out) {
    const unsigned threads = engine_threads();
    const std::size_t per_block = rows_per_block(in.n_rows, threads);
    const std::size_t blocks = (in.n_rows + per_block - 1) / per_block;
    const std::size_t workers = std::min<std::size_t>(threads, blocks);
    std::atomic<std::size_t> next{0};
    parallel_for(workers, threads,
                 [&](std::size_t) { rank_blocks(in, per_block, ids, out, next); });
}

}  // namespace portfolio
}  // namespace tidewell
