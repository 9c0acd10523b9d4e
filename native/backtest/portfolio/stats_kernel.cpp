#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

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
    // Per-row sums taken over the columns in order, whatever the layout.
    std::uint64_t finite = 0;
    std::vector<double> change(rows > 1 ? rows - 1 : 0, 0.0);
    if (by_column) {
        // One column at a time; the dates of a column are independent of one
        // another here, so this loop carries no dependency from date to date.
        const bool adjacent = row_stride == static_cast<std::ptrdiff_t>(sizeof(double));
        std::vector<double> column(adjacent ? 0 : rows);
        double* diff = change.data();
        for (std::size_t j = 0; j < cols; ++j) {
            const char* col = base + static_cast<std::ptrdiff_t>(j) * col_stride;
            const double* v = reinterpret_cast<const double*>(col);
            if (!adjacent) {
                for (std::size_t i = 0; i < rows; ++i) {
                    column[i] = *reinterpret_cast<const double*>(
                        col + static_cast<std::ptrdiff_t>(i) * row_stride);
                }
                v = column.data();
            }
            // Counted in a double (exact far beyond any matrix size) so that the
            // loop vectorises.
            double count = 0.0;
            for (std::size_t i = 0; i < rows; ++i) count += std::fabs(v[i]) <= kMax ? 1.0 : 0.0;
            finite += static_cast<std::uint64_t>(count);
            for (std::size_t i = 1; i < rows; ++i) {
                diff[i - 1] += std::fabs(zero_filled(v[i]) - zero_filled(v[i - 1]));
            }
        }
    } else {
        for (std::size_t i = 0; i < rows; ++i) {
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
    WeightFigures out;
    out.holding_count = static_cast<double>(finite) / static_cast<double>(rows);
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
