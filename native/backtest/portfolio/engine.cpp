#include "backtest/portfolio/engine.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tidewell {
namespace portfolio {

namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
// From 2^52 on every double is a whole number.
constexpr double kIntegral = 4503599627370496.0;

// numpy's nan_to_num with nan=0.0: NaN -> 0, +inf -> max, -inf -> lowest.
inline double clean(double x) {
    if (x != x) return 0.0;
    if (x == kInf) return kMaxDouble;
    if (x == -kInf) return -kMaxDouble;
    return x;
}

// floor() without a libm call: exact for every double, NaN, infinities and -0.0.
inline double floor_exact(double x) {
    if (!(std::fabs(x) < kIntegral) || x == 0.0) return x;
    double t = static_cast<double>(static_cast<long long>(x));
    return t > x ? t - 1.0 : t;
}

struct Rates {
    double total_money;
    double lot;
    double buy_mult;
    double sell_mult;
};

// One stock on one date: trades towards the target, updates the holding in
// `held` and adds the five amounts to acc[0..4].
inline void step(double w, double pc, bool can_buy, bool cant_sell, double close, double bp,
                 double sp, double split, double div, const Rates& r, double& held, double* acc) {
    double target = 0.0;
    if (std::isfinite(w) && pc > 0.0 && pc < kInf) {
        double raw = (r.total_money * w) / (pc * r.lot);
        target = floor_exact(raw) * r.lot;
    }
    const double diff = target - held;
    const double bought = (diff > 0.0 && can_buy) ? diff : 0.0;
    const double sold = (diff < 0.0 && !cant_sell) ? -diff : 0.0;
    const double kept = held - sold;
    held = kept + bought;
    // Nothing traded or kept adds exactly zero (every amount below is finite).
    if (bought == 0.0 && kept == 0.0 && sold == 0.0) return;
    const double split_eff = split != split ? 1.0 : split;
    const double div_eff = clean(div);
    const double buy_coeff = clean(close - bp * r.buy_mult);
    const double hold_coeff = clean(split_eff * close - pc);
    const double sell_coeff = clean((split_eff * sp) * r.sell_mult - pc);
    acc[0] += bought * buy_coeff;
    acc[1] += kept * hold_coeff;
    acc[2] += kept * div_eff;
    acc[3] += sold * sell_coeff;
    acc[4] += sold * div_eff;
}

template <typename T>
inline T at(const StridedMatrix<T>& m, std::ptrdiff_t i, std::ptrdiff_t j) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(m.data) + i * m.row_stride +
                                       j * m.col_stride);
}

// Column of stock j as a pointer walked by the date stride.
template <typename T>
struct Column {
    const char* p;
    std::ptrdiff_t step;
    Column(const StridedMatrix<T>& m, std::ptrdiff_t j)
        : p(reinterpret_cast<const char*>(m.data) + j * m.col_stride), step(m.row_stride) {}
    T next() {
        T v = *reinterpret_cast<const T*>(p);
        p += step;
        return v;
    }
};

// Date-major order: one row of every array per date (row-major inputs).
void run_by_date(const EngineInput& in, const Rates& r, double* daily_cash) {
    const auto n_days = static_cast<std::ptrdiff_t>(in.n_days);
    const auto n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
    std::vector<double> held(in.n_stocks, 0.0);
    for (std::ptrdiff_t i = 0; i < n_days; ++i) {
        double acc[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        for (std::ptrdiff_t j = 0; j < n_stocks; ++j) {
            step(at(in.signal, i, j), at(in.prev_close, i, j), at(in.can_buy, i, j) != 0,
                 at(in.cant_sell, i, j) != 0, at(in.close, i, j), at(in.buy_price, i, j),
                 at(in.sell_price, i, j), at(in.split, i, j), at(in.dividend, i, j), r, held[j],
                 acc);
        }
        daily_cash[i] = (((acc[0] + acc[1]) + acc[2]) + acc[3]) + acc[4];
    }
}

// Stock-major order: one column of every array per stock (the pandas layout).
// The per-date sums still take the stocks in order 0, 1, ..., so both orders
// give the same numbers bit for bit.
void run_by_stock(const EngineInput& in, const Rates& r, double* daily_cash) {
    const auto n_days = static_cast<std::ptrdiff_t>(in.n_days);
    const auto n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
    std::vector<double> acc(in.n_days * 5, 0.0);
    for (std::ptrdiff_t j = 0; j < n_stocks; ++j) {
        Column<double> w(in.signal, j), pc(in.prev_close, j), close(in.close, j),
            bp(in.buy_price, j), sp(in.sell_price, j), split(in.split, j), div(in.dividend, j);
        Column<std::uint8_t> cb(in.can_buy, j), cs(in.cant_sell, j);
        double held = 0.0;
        double* a = acc.data();
        for (std::ptrdiff_t i = 0; i < n_days; ++i, a += 5) {
            const double wv = w.next(), pcv = pc.next(), cv = close.next(), bv = bp.next(),
                         sv = sp.next(), spl = split.next(), dv = div.next();
            const bool buy_ok = cb.next() != 0, sell_blocked = cs.next() != 0;
            step(wv, pcv, buy_ok, sell_blocked, cv, bv, sv, spl, dv, r, held, a);
        }
    }
    const double* a = acc.data();
    for (std::ptrdiff_t i = 0; i < n_days; ++i, a += 5) {
        daily_cash[i] = (((a[0] + a[1]) + a[2]) + a[3]) + a[4];
    }
}

template <typename T>
bool column_major(const StridedMatrix<T>& m) {
    return std::llabs(static_cast<long long>(m.row_stride)) <
           std::llabs(static_cast<long long>(m.col_stride));
}

}  // namespace

void vwap_daily_cash(const EngineInput& in, double* daily_cash) {
    for (std::size_t i = 0; i < in.n_days; ++i) daily_cash[i] = 0.0;
    if (in.n_days == 0 || in.n_stocks == 0) return;
    const Rates r{in.total_money, in.lot_size, 1.0 + in.fee, (1.0 - in.fee) - in.rule_fee};
    // Walk memory in the order most arrays are laid out in.
    int by_stock = column_major(in.signal) + column_major(in.prev_close) +
                   column_major(in.can_buy) + column_major(in.cant_sell) + column_major(in.close) +
                   column_major(in.buy_price) + column_major(in.sell_price) +
                   column_major(in.split) + column_major(in.dividend);
    if (by_stock >= 5) {
        run_by_stock(in, r, daily_cash);
    } else {
        run_by_date(in, r, daily_cash);
    }
}

}  // namespace portfolio
}  // namespace tidewell
