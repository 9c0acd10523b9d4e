// Weight figures of the strategy statistics: plain C++ over a strided matrix.
#pragma once

#include <cstddef>

namespace tidewell {
namespace portfolio {

struct WeightFigures {
    double holding_count;  // mean count of finite weights per row
    double turnover;       // mean half L1 change between consecutive rows; NaN for one row
};

// `data` is a rows x cols float64 matrix addressed with byte strides. On up to
// `threads` threads (0: the engine's count for a large matrix, else one); the
// figures are the same bits for any count. With `row_seen`, also marks there
// the rows that hold a value that is not NaN (row_seen[0 .. rows)).
WeightFigures weight_figures(const double* data, std::size_t rows, std::size_t cols,
                             std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                             unsigned threads = 0, bool* row_seen = nullptr);

}  // namespace portfolio
}  // namespace tidewell
