#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "backtest/portfolio/engine.hpp"
#include "backtest/portfolio/stats.hpp"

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

}  // namespace

WeightFigures weight_figures(const double* data, std::size_t rows, std::size_t cols,
                             std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
    const char* base = reinterpret_cast<const char*>(data);
    const bool by_column = std::llabs(static_cast<long long>(row_stride)) <
                           std::llabs(static_cast<long long>(col_stride));
    // change[i - 1]: row i's sum over the columns, always in column order, so
    // splitting the rows among threads changes no bit.
    std::vector<double> change(rows > 1 ? rows - 1 : 0, 0.0);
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
                // v[k] is row lo + k. Counted in a double (exact far beyond
                // any matrix size) so that the loop vectorises.
                double count = 0.0;
                for (std::size_t k = r0 - lo; k < r1 - lo; ++k) {
                    count += std::fabs(v[k]) <= kMax ? 1.0 : 0.0;
                }
                finite += static_cast<std::uint64_t>(count);
                double* d = diff + lo;  // d[k - 1] is the change into row lo + k
                for (std::size_t k = 1; k < r1 - lo; ++k) {
                    d[k - 1] += std::fabs(zero_filled(v[k]) - zero_filled(v[k - 1]));
                }
            }
        } else {
            for (std::size_t i = r0; i < r1; ++i) {
                double sum = 0.0;
                for (std::size_t j = 0; j < cols; ++j) {
                    const double v = at(base, row_stride, col_stride, i, j);
                    finite += std::isfinite(v) ? 1u : 0u;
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
    constexpr std::size_t kMinBlock = 256;
    const std::size_t threads = cols * rows >= (1u << 20) ? engine_threads() : 1;
    std::size_t n_blocks = std::min<std::size_t>(threads, (rows + kMinBlock - 1) / kMinBlock);
    if (n_blocks == 0) n_blocks = 1;
    const std::size_t block = (rows + n_blocks - 1) / n_blocks;
    std::vector<std::uint64_t> finite(n_blocks, 0);
    parallel_for(n_blocks, static_cast<unsigned>(n_blocks), [&](std::size_t k) {
        const std::size_t r0 = std::min(rows, k * block);
        finite[k] = figure_rows(r0, std::min(rows, r0 + block));
    });
    std::uint64_t total_finite = 0;
    for (std::uint64_t f : finite) total_finite += f;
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
