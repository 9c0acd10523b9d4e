#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "backtest/portfolio/lanes.hpp"
#include "backtest/portfolio/stats.hpp"

// The wider vectors only pass between always-inlined functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tidewell {
namespace portfolio {

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// numpy's nan_to_num with nan=0.0.
inline double zero_filled(double x) {
    x = x == x ? x : 0.0;
    x = x < kMax ? x : kMax;
    return x > -kMax ? x : -kMax;
}

inline double at(const char* base, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t i,
                 std::size_t j) {
    return *reinterpret_cast<const double*>(base + static_cast<std::ptrdiff_t>(i) * rs +
                                            static_cast<std::ptrdiff_t>(j) * cs);
}

#if defined(__GNUC__)
#define TW_STATS_INLINE inline __attribute__((always_inline))
#else
#define TW_STATS_INLINE inline
#endif

// One column's share of both figures, W rows at a time: the count of finite
// values among v[first .. n) and, for k in [1, n), |z(v[k]) - z(v[k - 1])|
// added to d[k - 1], z being nan_to_num. Lane by lane the same operations as
// the scalar rule, so the same bits. With `seen`, also marks seen[k] (k >=
// first) where v[k] is not NaN.
template <int W>
TW_STATS_INLINE std::uint64_t column_pass(const double* v, std::size_t n, std::size_t first,
                                          double* d, std::int64_t* seen) {
    typedef typename Lanes<W>::V V;
    typedef typename Lanes<W>::I I;
    std::uint64_t count = first == 0 && n > 0 && std::fabs(v[0]) <= kMax ? 1u : 0u;
    if (seen != nullptr && first == 0 && n > 0 && v[0] == v[0]) seen[0] = -1;
    const I magnitude = I{} + std::numeric_limits<std::int64_t>::max();
    const V top = V{} + kMax;
    const V bottom = V{} - kMax;
    I lanes = I{};
    std::size_t k = 1;
    for (; k + W <= n; k += W) {
        V a, b, dv;
        std::memcpy(&a, v + k, sizeof a);
        std::memcpy(&b, v + k - 1, sizeof b);
        std::memcpy(&dv, d + k - 1, sizeof dv);
        const V abs_a = (V)((I)a & magnitude);
        lanes -= abs_a <= top;  // -1 in a lane whose value is finite
        if (seen != nullptr) {
            I marks;
            std::memcpy(&marks, seen + k, sizeof marks);
            marks |= a == a;
            std::memcpy(seen + k, &marks, sizeof marks);
        }
        a = (V)((I)a & (a == a));
        a = a < top ? a : top;
        a = a > bottom ? a : bottom;
        b = (V)((I)b & (b == b));
        b = b < top ? b : top;
        b = b > bottom ? b : bottom;
        const V diff = a - b;
        dv = dv + (V)((I)diff & magnitude);
        std::memcpy(d + k - 1, &dv, sizeof dv);
    }
    for (int l = 0; l < W; ++l) count += static_cast<std::uint64_t>(lanes[l]);
    for (; k < n; ++k) {
        count += std::fabs(v[k]) <= kMax ? 1u : 0u;
        if (seen != nullptr && v[k] == v[k]) seen[k] = -1;
        d[k - 1] += std::fabs(zero_filled(v[k]) - zero_filled(v[k - 1]));
    }
    return count;
}

typedef std::uint64_t (*ColumnPass)(const double*, std::size_t, std::size_t, double*,
                                    std::int64_t*);

std::uint64_t column_pass_portable(const double* v, std::size_t n, std::size_t first, double* d,
                                   std::int64_t* seen) {
    return column_pass<2>(v, n, first, d, seen);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) std::uint64_t column_pass_avx2(const double* v, std::size_t n,
                                                               std::size_t first, double* d,
                                                               std::int64_t* seen) {
    return column_pass<4>(v, n, first, d, seen);
}
#endif

ColumnPass column_pass_here() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) return column_pass_avx2;
#endif
    return column_pass_portable;
}

}  // namespace

WeightFigures weight_figures(const double* data, std::size_t rows, std::size_t cols,
                             std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, unsigned threads,
                             bool* row_seen) {
    const char* base = reinterpret_cast<const char*>(data);
    const bool by_column = std::llabs(static_cast<long long>(row_stride)) <
                           std::llabs(static_cast<long long>(col_stride));
    // change[i - 1]: row i's sum over the columns, always in column order, so
    // splitting the rows among threads changes no bit.
    std::vector<double> change(rows > 1 ? rows - 1 : 0, 0.0);
    // seen[i]: -1 once row i shows a value that is not NaN.
    std::vector<std::int64_t> seen(row_seen != nullptr ? rows : 0, 0);
    std::int64_t* seen_at = row_seen != nullptr ? seen.data() : nullptr;
    // Rows [r0, r1) of every column; returns their count of finite entries.
    auto figure_rows = [&](std::size_t r0, std::size_t r1) -> std::uint64_t {
        std::uint64_t finite = 0;
        if (r0 >= r1) return finite;
        if (by_column) {
            // One column at a time; the dates of a column are independent of
            // one another here, so this loop carries no dependency from date
            // to date.
            const bool adjacent = row_stride == static_cast<std::ptrdiff_t>(sizeof(double));
            // Rows [lo, r1) of a column: the block and the row before it.
            const std::size_t lo = r0 > 0 ? r0 - 1 : 0;
            std::vector<double> column(adjacent ? 0 : r1 - lo);
            double* diff = change.data();
            const ColumnPass pass = column_pass_here();
            for (std::size_t j = 0; j < cols; ++j) {
                const char* col = base + static_cast<std::ptrdiff_t>(j) * col_stride;
                const double* v = reinterpret_cast<const double*>(col) + lo;
                if (!adjacent) {
                    for (std::size_t i = lo; i < r1; ++i) {
                        column[i - lo] = *reinterpret_cast<const double*>(
                            col + static_cast<std::ptrdiff_t>(i) * row_stride);
                    }
                    v = column.data();
                }
                // v[k] is row lo + k; d[k - 1] the change into it.
                finite += pass(v, r1 - lo, r0 - lo, diff + lo,
                               seen_at != nullptr ? seen_at + lo : nullptr);
            }
        } else {
            for (std::size_t i = r0; i < r1; ++i) {
                double sum = 0.0;
                for (std::size_t j = 0; j < cols; ++j) {
                    const double v = at(base, row_stride, col_stride, i, j);
                    finite += std::isfinite(v) ? 1u : 0u;
                    if (seen_at != nullptr && v == v) seen_at[i] = -1;
                    if (i > 0) {
                        sum += std::fabs(zero_filled(v) -
                                         zero_filled(at(base, row_stride, col_stride, i - 1, j)));
                    }
                }
                if (i > 0) change[i - 1] = sum;
            }
        }
        return finite;
    };
    // Blocks of rows on the engine's threads; small matrices stay on this one.
    // Blocks of rows small enough that a block's changes stay in the first-level
    // cache while the columns stream past; on the engine's threads when large.
    constexpr std::size_t kBlock = 512;
    const std::size_t n_blocks = rows == 0 ? 1 : (rows + kBlock - 1) / kBlock;
    if (threads == 0) threads = cols * rows >= (1u << 20) ? engine_threads() : 1;
    std::vector<std::uint64_t> finite(n_blocks, 0);
    parallel_for(n_blocks, threads, [&](std::size_t k) {
        const std::size_t r0 = std::min(rows, k * kBlock);
        finite[k] = figure_rows(r0, std::min(rows, r0 + kBlock));
    });
    std::uint64_t total_finite = 0;
    for (std::uint64_t f : finite) total_finite += f;
    for (std::size_t i = 0; i < seen.size(); ++i) row_seen[i] = seen[i] != 0;
    WeightFigures out;
    out.holding_count = static_cast<double>(total_finite) / static_cast<double>(rows);
    if (rows > 1) {
        double total = 0.0;
        for (double c : change) total += c;
        out.turnover = total / static_cast<double>(change.size()) / 2.0;
    } else {
        out.turnover = std::numeric_limits<double>::quiet_NaN();
    }
    return out;
}

}  // namespace portfolio
}  // namespace tidewell
