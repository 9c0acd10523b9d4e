// The VWAP daily-return engine: plain C++ over strided read-only arrays.
//
// No Python here: the caller gathers the arrays, releases the GIL and runs the
// kernel. Arrays are date x stock matrices given by a base pointer and byte
// strides, so both row-major and column-major (the pandas block layout) inputs
// are read in place without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace tidewell {
namespace portfolio {

template <typename T>
struct StridedMatrix {
    const T* data = nullptr;
    std::ptrdiff_t row_stride = 0;  // bytes from date i to date i + 1
    std::ptrdiff_t col_stride = 0;  // bytes from stock j to stock j + 1
    // Optional positions: the kernel's date i reads row rows[i] and its stock j
    // column cols[j] (null: row i, column j). A window or a selection of a
    // larger matrix is read in place through them.
    const std::ptrdiff_t* rows = nullptr;
    const std::ptrdiff_t* cols = nullptr;
};

// Whether a matrix's dates lie closer together than its stocks (the pandas
// block layout): the order to walk it in.
template <typename T>
bool column_major(const StridedMatrix<T>& m) {
    return std::llabs(static_cast<long long>(m.row_stride)) <
           std::llabs(static_cast<long long>(m.col_stride));
}

struct EngineInput {
    std::size_t n_days = 0;
    std::size_t n_stocks = 0;
    // Target weights. Date i trades towards row signal_rows[i] of `signal` (the
    // previous row of the weight matrix), or row i when signal_rows is null.
    StridedMatrix<double> signal;
    const std::ptrdiff_t* signal_rows = nullptr;
    StridedMatrix<double> prev_close;       // sizing price and reference of kept and sold shares
    StridedMatrix<std::uint8_t> can_buy;    // numpy bool: nonzero means buying allowed
    StridedMatrix<std::uint8_t> cant_sell;  // numpy bool: nonzero means selling blocked
    StridedMatrix<double> close;
    StridedMatrix<double> buy_price;
    StridedMatrix<double> sell_price;
    StridedMatrix<double> split;
    StridedMatrix<double> dividend;
    double total_money = 1e8;
    double fee = 1e-4;
    double rule_fee = 5e-4;
    double lot_size = 200.0;
    // Worker threads; 0 takes the process default (engine_threads()).
    unsigned threads = 0;
};

// Writes the money profit and loss of every date into daily_cash[0 .. n_days).
// Each date's amount is the five inner products over the stocks, added left to
// right. The stocks go in fixed chunks of kStockChunk; each product is summed
// in stock order within a chunk and the chunks' sums are added in chunk order,
// so the result is the same bit for bit whatever the thread count or layout.
// Inputs are never written.
void vwap_daily_cash(const EngineInput& in, double* daily_cash);

constexpr std::size_t kStockChunk = 256;

// The worker count of the engine: the one set_engine_threads gave, else the
// default. The default is set_default_engine_threads' count (from
// TIDEWELL_NUM_THREADS), else the CPUs the calling thread may run on, read at
// each call since the affinity can change. A count of 0 unsets either.
unsigned engine_threads();
void set_engine_threads(unsigned n);
void set_default_engine_threads(unsigned n);

// Runs fn(k) for every k in [0, n) on up to `threads` threads, the caller's
// included; the first exception is rethrown once all have stopped.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn);

// Marks the columns of a rows x cols float64 matrix that hold at least one
// value that is not NaN (out[0 .. cols)).
void columns_with_values(const StridedMatrix<double>& m, std::size_t rows, std::size_t cols,
                         bool* out);

// Marks the rows of a rows x cols float64 matrix that hold at least one value
// that is not NaN (out[0 .. rows)).
void rows_with_values(const StridedMatrix<double>& m, std::size_t rows, std::size_t cols,
                      bool* out);

}  // namespace portfolio
}  // namespace tidewell
