#include "backtest/portfolio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

// The wider vectors only ever pass between always-inlined internal functions;
// the note about their calling convention does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tidewell {
namespace portfolio {

namespace {

// Stocks are processed four at a time, one per lane. Each lane runs the exact
// scalar rule (same operations in the same order, no contraction); only the
// stocks' date loops are interleaved, which hides the latency of the holding's
// date-to-date dependency. Selections are bit masks, so no branch depends on
// the data (the sign of a trade is as good as random to a branch predictor).
//
// The group of four is carried by native vectors of W lanes (W = 2 with SSE2,
// 4 with AVX2, chosen at run time). Lane l of a group always accumulates the
// stocks l, l + 4, l + 8, ... in order, so both widths and both loop orders
// give the same numbers bit for bit.
constexpr int kGroup = 4;

#if defined(__GNUC__)
#define TW_INLINE inline __attribute__((always_inline))
#else
#define TW_INLINE inline
#endif

template <int W>
struct Lanes;
template <>
struct Lanes<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef std::int64_t I __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef std::int64_t I __attribute__((vector_size(32)));
};

constexpr double kMaxDouble = std::numeric_limits<double>::max();
// From 2^52 on every double is a whole number; adding and removing it rounds
// a smaller magnitude to the nearest whole number (round-to-nearest mode,
// which nothing here changes).
constexpr double kIntegral = 4503599627370496.0;
constexpr std::int64_t kSignBit = std::numeric_limits<std::int64_t>::min();

template <int W>
struct Ops {
    typedef typename Lanes<W>::V V;
    typedef typename Lanes<W>::I I;

    static TW_INLINE V splat(double x) { return V{} + x; }
    static TW_INLINE I isplat(std::int64_t x) { return I{} + x; }
    static TW_INLINE I bits(V x) { return (I)x; }
    static TW_INLINE V real(I x) { return (V)x; }
    // m ? a : +0.0, lane by lane (m is all ones or all zeros per lane)
    static TW_INLINE V keep_if(I m, V a) { return real(bits(a) & m); }
    static TW_INLINE V abs_of(V x) { return real(bits(x) & ~isplat(kSignBit)); }
    // Whether any lane is NaN: the lanes' sum is NaN exactly then (adding
    // infinities of both signs also gives NaN, which only errs on the safe side).
    static TW_INLINE bool has_nan(V x) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
        if constexpr (W == 4) {
            typedef double H __attribute__((vector_size(16)));
            const H half =
                __builtin_shufflevector(x, x, 0, 1) + __builtin_shufflevector(x, x, 2, 3);
            const double sum = half[0] + half[1];
            return sum != sum;
        }
#endif
        double sum = x[0];
        for (int l = 1; l < W; ++l) sum = sum + x[l];
        return sum != sum;
    }
    // Whether every lane of a mask is set: a clear lane reads as the NaN
    // pattern once the mask is inverted.
    static TW_INLINE bool all(I m) { return !has_nan(real(~m)); }

    // numpy's nan_to_num with nan=0.0: NaN -> 0, +inf -> max, -inf -> lowest.
    static TW_INLINE V clean(V x) {
        x = keep_if(x == x, x);
        const V hi = splat(kMaxDouble), lo = splat(-kMaxDouble);
        x = x < hi ? x : hi;
        return x > lo ? x : lo;
    }

    // floor(): exact for every double, NaN, infinities and -0.0.
    static TW_INLINE V floor_exact(V x) {
        const V ax = abs_of(x);
        const V rounded = (ax + splat(kIntegral)) - splat(kIntegral);
        const V nearest = real(bits(rounded) | (bits(x) & isplat(kSignBit)));
        const V down = nearest - keep_if(nearest > x, splat(1.0));
        return ax < splat(kIntegral) ? down : x;
    }
};

struct Rates {
    double total_money;
    double lot;
    double buy_mult;
    double sell_mult;
};

inline std::uint64_t bits_of(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
inline double with_bits(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
inline std::uint64_t mask_of(bool c) {
    return 0 - static_cast<std::uint64_t>(c);
}

inline double load_double(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Column base pointers of one array for the four stocks of a group.
struct Columns {
    const char* p[kGroup];
};

template <typename T>
Columns columns_of(const StridedMatrix<T>& m, std::ptrdiff_t j0, std::ptrdiff_t n_stocks) {
    Columns out;
    for (int l = 0; l < kGroup; ++l) {
        // Lanes past the last stock repeat the first one; they are masked off.
        const std::ptrdiff_t j = j0 + l < n_stocks ? j0 + l : j0;
        out.p[l] = reinterpret_cast<const char*>(m.data) + j * m.col_stride;
    }
    return out;
}

// The nine arrays of one group of four stocks.
struct Group {
    Columns w, pc, cb, cs, close, bp, sp, split, div;
    bool active[kGroup];
    bool full;

    Group(const EngineInput& in, std::ptrdiff_t j0) {
        const auto n = static_cast<std::ptrdiff_t>(in.n_stocks);
        w = columns_of(in.signal, j0, n);
        pc = columns_of(in.prev_close, j0, n);
        cb = columns_of(in.can_buy, j0, n);
        cs = columns_of(in.cant_sell, j0, n);
        close = columns_of(in.close, j0, n);
        bp = columns_of(in.buy_price, j0, n);
        sp = columns_of(in.sell_price, j0, n);
        split = columns_of(in.split, j0, n);
        div = columns_of(in.dividend, j0, n);
        for (int l = 0; l < kGroup; ++l) active[l] = j0 + l < n;
        full = j0 + kGroup <= n;
    }
};

// How the arrays are laid out, for the loads that read several cells at once.
struct Layout {
    bool rows_contiguous;     // stocks of a date are adjacent in every array
    bool columns_contiguous;  // dates of a stock are adjacent in every array
};

template <typename T>
bool adjacent(std::ptrdiff_t stride) {
    return stride == static_cast<std::ptrdiff_t>(sizeof(T));
}

Layout layout_of(const EngineInput& in) {
    Layout out;
    out.rows_contiguous =
        adjacent<double>(in.signal.col_stride) && adjacent<double>(in.prev_close.col_stride) &&
        adjacent<std::uint8_t>(in.can_buy.col_stride) &&
        adjacent<std::uint8_t>(in.cant_sell.col_stride) && adjacent<double>(in.close.col_stride) &&
        adjacent<double>(in.buy_price.col_stride) && adjacent<double>(in.sell_price.col_stride) &&
        adjacent<double>(in.split.col_stride) && adjacent<double>(in.dividend.col_stride);
    out.columns_contiguous =
        adjacent<double>(in.signal.row_stride) && adjacent<double>(in.prev_close.row_stride) &&
        adjacent<std::uint8_t>(in.can_buy.row_stride) &&
        adjacent<std::uint8_t>(in.cant_sell.row_stride) && adjacent<double>(in.close.row_stride) &&
        adjacent<double>(in.buy_price.row_stride) && adjacent<double>(in.sell_price.row_stride) &&
        adjacent<double>(in.split.row_stride) && adjacent<double>(in.dividend.row_stride);
    return out;
}

template <int W>
struct Kernel {
    typedef Ops<W> O;
    typedef typename O::V V;
    typedef typename O::I I;
    static constexpr int kParts = kGroup / W;
    // Per-date sums: product k of lane l at [k * kGroup + l].
    static constexpr std::ptrdiff_t kDay = 5 * kGroup;

    // Vectors live in registers and on the stack only; heap storage is plain
    // doubles (the allocator does not promise the wider vector alignment).
    static TW_INLINE V load(const void* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static TW_INLINE void store(void* p, V v) { std::memcpy(p, &v, sizeof v); }

    // W adjacent flags (numpy bools) as lane masks: the bytes are read as one
    // word and lane l tests its own byte.
    static TW_INLINE I flags_at(const char* p) {
        std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(&word, p, W);
#else
        for (int l = 0; l < W; ++l) {
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[l])) << (8 * l);
        }
#endif
        I bytes;
        for (int l = 0; l < W; ++l) bytes[l] = static_cast<std::int64_t>(0xffULL << (8 * l));
        return (O::isplat(static_cast<std::int64_t>(word)) & bytes) != I{};
    }
    static TW_INLINE V gather(const Columns& c, int part, std::ptrdiff_t off) {
        V v;
        for (int l = 0; l < W; ++l) v[l] = load_double(c.p[part * W + l] + off);
        return v;
    }
    static TW_INLINE I gather_flag(const Columns& c, int part, std::ptrdiff_t off) {
        I v;
        for (int l = 0; l < W; ++l) {
            v[l] = -static_cast<std::int64_t>(
                *reinterpret_cast<const std::uint8_t*>(c.p[part * W + l] + off) != 0);
        }
        return v;
    }
    static TW_INLINE I active_mask(const Group& g, int part) {
        I active;
        for (int l = 0; l < W; ++l) active[l] = g.active[part * W + l] ? -1 : 0;
        return active;
    }

    // Target shares: floor(total_money * w / (pc * lot)) * lot where the
    // weight is finite and the previous close finite and positive, else 0.
    // A -0.0 target becomes +0.0: it trades nothing either way, and the held
    // count (never -0.0) can then be carried as the target after a trade.
    static TW_INLINE V target_of(V w, V pc, I active, const Rates& r) {
        const I valid = (O::abs_of(w) <= O::splat(kMaxDouble)) & (pc > O::splat(0.0)) &
                        (pc <= O::splat(kMaxDouble)) & active;
        const V raw = (O::splat(r.total_money) * w) / (pc * O::splat(r.lot));
        return O::keep_if(valid, O::floor_exact(raw) * O::splat(r.lot)) + O::splat(0.0);
    }

    // The day's amounts of W cells given their target and the shares held
    // before the date; adds the five products to acc[0..4] and returns the
    // shares held after the date.
    static TW_INLINE V settle(V target, V held, I can_buy, I cant_sell, V pc, V close, V bp, V sp,
                              V split, V div, const Rates& r, V* acc) {
        const V diff = target - held;
        const V bought = O::keep_if((diff > O::splat(0.0)) & can_buy, diff);
        const V sold = O::keep_if((diff < O::splat(0.0)) & ~cant_sell, -diff);
        const V kept = held - sold;
        const V split_eff = split == split ? split : O::splat(1.0);
        V div_eff = O::keep_if(div == div, div);
        V buy_coeff = close - bp * O::splat(r.buy_mult);
        V hold_coeff = split_eff * close - pc;
        V sell_coeff = (split_eff * sp) * O::splat(r.sell_mult) - pc;
        // Cleaning only changes missing and infinite amounts; x * 0 is NaN
        // exactly for those, so one test decides whether it is needed.
        const V probe = ((div_eff + buy_coeff) + (hold_coeff + sell_coeff)) * O::splat(0.0);
        if (O::has_nan(probe)) {
            div_eff = O::clean(div_eff);
            buy_coeff = O::clean(buy_coeff);
            hold_coeff = O::clean(hold_coeff);
            sell_coeff = O::clean(sell_coeff);
        }
        acc[0] += bought * buy_coeff;
        acc[1] += kept * hold_coeff;
        acc[2] += kept * div_eff;
        acc[3] += sold * sell_coeff;
        acc[4] += sold * div_eff;
        return kept + bought;
    }

    // Each product's four lanes added in lane order, then the five products
    // left to right.
    static TW_INLINE double day_total(const double* acc) {
        double p[5];
        for (int k = 0; k < 5; ++k) {
            const double* a = acc + k * kGroup;
            double t = a[0];
            for (int lane = 1; lane < kGroup; ++lane) t = t + a[lane];
            p[k] = t;
        }
        return (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
    }

    // Date-major order: one row of every array per date (row-major inputs);
    // lanes are stocks.
    static TW_INLINE void by_date(const EngineInput& in, const Rates& r, const Layout& layout,
                                  const std::vector<Group>& groups, double* daily_cash) {
        std::vector<double> held(groups.size() * kGroup, 0.0);
        const auto n_days = static_cast<std::ptrdiff_t>(in.n_days);
        for (std::ptrdiff_t i = 0; i < n_days; ++i) {
            const std::ptrdiff_t s = in.signal_rows ? in.signal_rows[i] : i;
            V acc[kParts][5];
            for (auto& part : acc)
                for (auto& v : part) v = O::splat(0.0);
            std::size_t g = 0;
            if (layout.rows_contiguous) {
                // Full groups of a row-major date: every array's row read in
                // place, one index for all nine.
                const auto* w = reinterpret_cast<const double*>(
                    reinterpret_cast<const char*>(in.signal.data) + s * in.signal.row_stride);
                auto row = [&](const StridedMatrix<double>& m) {
                    return reinterpret_cast<const double*>(reinterpret_cast<const char*>(m.data) +
                                                           i * m.row_stride);
                };
                auto flag_row = [&](const StridedMatrix<std::uint8_t>& m) {
                    return reinterpret_cast<const char*>(m.data) + i * m.row_stride;
                };
                const double* pc = row(in.prev_close);
                const double* close = row(in.close);
                const double* bp = row(in.buy_price);
                const double* sp = row(in.sell_price);
                const double* split = row(in.split);
                const double* div = row(in.dividend);
                const char* cb = flag_row(in.can_buy);
                const char* cs = flag_row(in.cant_sell);
                const I all = O::isplat(-1);
                const std::size_t full = in.n_stocks / kGroup;
                for (; g < full; ++g) {
                    for (int part = 0; part < kParts; ++part) {
                        const std::size_t j = g * kGroup + static_cast<std::size_t>(part * W);
                        const V pcv = load(pc + j);
                        const V target = target_of(load(w + j), pcv, all, r);
                        store(held.data() + j,
                              settle(target, load(held.data() + j), flags_at(cb + j),
                                     flags_at(cs + j), pcv, load(close + j), load(bp + j),
                                     load(sp + j), load(split + j), load(div + j), r, acc[part]));
                    }
                }
            }
            for (; g < groups.size(); ++g) {
                const Group& grp = groups[g];
                for (int part = 0; part < kParts; ++part) {
                    double* hp = held.data() + g * kGroup + part * W;
                    const V pc = gather(grp.pc, part, i * in.prev_close.row_stride);
                    const V target = target_of(gather(grp.w, part, s * in.signal.row_stride), pc,
                                               active_mask(grp, part), r);
                    store(hp,
                          settle(target, load(hp),
                                 gather_flag(grp.cb, part, i * in.can_buy.row_stride),
                                 gather_flag(grp.cs, part, i * in.cant_sell.row_stride), pc,
                                 gather(grp.close, part, i * in.close.row_stride),
                                 gather(grp.bp, part, i * in.buy_price.row_stride),
                                 gather(grp.sp, part, i * in.sell_price.row_stride),
                                 gather(grp.split, part, i * in.split.row_stride),
                                 gather(grp.div, part, i * in.dividend.row_stride), r, acc[part]));
                }
            }
            double sums[kDay];
            for (int part = 0; part < kParts; ++part)
                for (int k = 0; k < 5; ++k) store(sums + k * kGroup + part * W, acc[part][k]);
            daily_cash[i] = day_total(sums);
        }
    }

    // The holdings before each of W dates of one stock, from the holding `h`
    // before the first; leaves in `h` the holding after the last. After a
    // trade the holding equals the target exactly when the targets are whole
    // numbers below 2^52 (`fit`), so a date on which both trades are allowed
    // does not wait for the previous date's arithmetic.
    static TW_INLINE V scan(V target, I cb, I cs, const char* cbp, const char* csp, double& h) {
        const I fits = O::abs_of(target) < O::splat(kIntegral);
        if (O::all(fits & cb & ~cs)) {
            // Every date trades to its target or is already there.
            V before;
            before[0] = h;
            for (int l = 1; l < W; ++l) before[l] = target[l - 1];
            h = target[W - 1];
            return before;
        }
        // Some date may be blocked: the exact rule, one date at a time, with
        // bit masks in place of branches on the sign of each trade.
        V before;
        for (int l = 0; l < W; ++l) {
            before[l] = h;
            const double diff = target[l] - h;
            const std::uint64_t buy = mask_of((diff > 0.0) & (cbp[l] != 0));
            const std::uint64_t sell = mask_of((diff < 0.0) & (csp[l] == 0));
            const double bought = with_bits(bits_of(diff) & buy);
            const double sold = with_bits(bits_of(-diff) & sell);
            h = (h - sold) + bought;
        }
        return before;
    }

    // Stock-major order (the pandas layout, each stock's dates adjacent): one
    // stock at a time, lanes are W consecutive dates, in blocks of dates so
    // that the per-date sums stay in cache. Each stock's products go into its
    // lane (stock index mod 4) of the per-date sums, in stock order.
    static TW_INLINE void by_stock(const EngineInput& in, const Rates& r, double* daily_cash) {
        constexpr std::ptrdiff_t kBlock = 1024;
        constexpr std::ptrdiff_t D = sizeof(double);
        const auto n_days = static_cast<std::ptrdiff_t>(in.n_days);
        const auto n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
        std::vector<double> held(in.n_stocks, 0.0);
        // Per-date sums, dates adjacent: product k of lane l, date d at
        // [(l * 5 + k) * kBlock + d].
        std::vector<double> acc(static_cast<std::size_t>(kBlock * kDay));
        std::vector<std::ptrdiff_t> rows(static_cast<std::size_t>(kBlock));
        const I all = O::isplat(-1);
        for (std::ptrdiff_t i0 = 0; i0 < n_days; i0 += kBlock) {
            const std::ptrdiff_t i1 = i0 + kBlock < n_days ? i0 + kBlock : n_days;
            const std::ptrdiff_t n = i1 - i0;
            std::fill(acc.begin(), acc.end(), 0.0);
            bool consecutive = true;
            for (std::ptrdiff_t d = 0; d < n; ++d) {
                rows[d] = in.signal_rows ? in.signal_rows[i0 + d] : i0 + d;
                consecutive = consecutive && rows[d] == rows[0] + d;
            }
            for (std::ptrdiff_t j = 0; j < n_stocks; ++j) {
                auto column = [&](const auto& m) {
                    return reinterpret_cast<const char*>(m.data) + j * m.col_stride +
                           i0 * m.row_stride;
                };
                const char* w =
                    reinterpret_cast<const char*>(in.signal.data) + j * in.signal.col_stride;
                const char* pc = column(in.prev_close);
                const char* cb = column(in.can_buy);
                const char* cs = column(in.cant_sell);
                const char* close = column(in.close);
                const char* bp = column(in.buy_price);
                const char* sp = column(in.sell_price);
                const char* split = column(in.split);
                const char* div = column(in.dividend);
                double h = held[j];
                double* a = acc.data() + (j % kGroup) * 5 * kBlock;
                std::ptrdiff_t e = 0;
                for (; e + W <= n; e += W) {
                    // The weight rows of these dates, usually consecutive.
                    V wv;
                    if (consecutive || rows[e + W - 1] == rows[e] + (W - 1)) {
                        wv = load(w + rows[e] * D);
                    } else {
                        for (int l = 0; l < W; ++l) wv[l] = load_double(w + rows[e + l] * D);
                    }
                    const V pcv = load(pc + e * D);
                    const V t = target_of(wv, pcv, all, r);
                    const I cbm = flags_at(cb + e);
                    const I csm = flags_at(cs + e);
                    const V before = scan(t, cbm, csm, cb + e, cs + e, h);
                    V sums[5];
                    for (int k = 0; k < 5; ++k) sums[k] = load(a + k * kBlock + e);
                    settle(t, before, cbm, csm, pcv, load(close + e * D), load(bp + e * D),
                           load(sp + e * D), load(split + e * D), load(div + e * D), r, sums);
                    for (int k = 0; k < 5; ++k) store(a + k * kBlock + e, sums[k]);
                }
                for (; e < n; ++e) {
                    // The last dates of a block, one lane at a time.
                    const V pcv = O::splat(load_double(pc + e * D));
                    const V t = target_of(O::splat(load_double(w + rows[e] * D)), pcv, all, r);
                    const I cbm = O::isplat(cb[e] != 0 ? -1 : 0);
                    const I csm = O::isplat(cs[e] != 0 ? -1 : 0);
                    V sums[5];
                    for (int k = 0; k < 5; ++k) sums[k] = O::splat(a[k * kBlock + e]);
                    const V after =
                        settle(t, O::splat(h), cbm, csm, pcv, O::splat(load_double(close + e * D)),
                               O::splat(load_double(bp + e * D)), O::splat(load_double(sp + e * D)),
                               O::splat(load_double(split + e * D)),
                               O::splat(load_double(div + e * D)), r, sums);
                    h = after[0];
                    for (int k = 0; k < 5; ++k) a[k * kBlock + e] = sums[k][0];
                }
                held[j] = h;
            }
            for (std::ptrdiff_t d = 0; d < n; ++d) {
                double sums[kDay];
                for (int l = 0; l < kGroup; ++l)
                    for (int k = 0; k < 5; ++k)
                        sums[k * kGroup + l] = acc[(l * 5 + k) * kBlock + d];
                daily_cash[i0 + d] = day_total(sums);
            }
        }
    }

    static TW_INLINE void run(const EngineInput& in, const Rates& r, bool stock_major,
                              double* daily_cash) {
        const Layout layout = layout_of(in);
        std::vector<Group> groups;
        if (stock_major && layout.columns_contiguous) {
            by_stock(in, r, daily_cash);
            return;
        }
        const auto n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
        for (std::ptrdiff_t j0 = 0; j0 < n_stocks; j0 += kGroup) groups.emplace_back(in, j0);
        by_date(in, r, layout, groups, daily_cash);
    }
};

void run_portable(const EngineInput& in, const Rates& r, bool stock_major, double* daily_cash) {
    Kernel<2>::run(in, r, stock_major, daily_cash);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TW_HAVE_AVX2_PATH 1
__attribute__((target("avx2"))) void run_avx2(const EngineInput& in, const Rates& r,
                                              bool stock_major, double* daily_cash) {
    Kernel<4>::run(in, r, stock_major, daily_cash);
}
#endif

template <typename T>
bool column_major(const StridedMatrix<T>& m) {
    return std::llabs(static_cast<long long>(m.row_stride)) <
           std::llabs(static_cast<long long>(m.col_stride));
}

}  // namespace

void rows_with_values(const StridedMatrix<double>& m, std::size_t rows, std::size_t cols,
                      bool* out) {
    for (std::size_t i = 0; i < rows; ++i) out[i] = false;
    const char* base = reinterpret_cast<const char*>(m.data);
    if (column_major(m)) {
        for (std::size_t j = 0; j < cols; ++j) {
            const char* p = base + static_cast<std::ptrdiff_t>(j) * m.col_stride;
            for (std::size_t i = 0; i < rows; ++i, p += m.row_stride) {
                const double v = load_double(p);
                out[i] = out[i] || v == v;
            }
        }
    } else {
        for (std::size_t i = 0; i < rows; ++i) {
            const char* p = base + static_cast<std::ptrdiff_t>(i) * m.row_stride;
            for (std::size_t j = 0; j < cols && !out[i]; ++j, p += m.col_stride) {
                const double v = load_double(p);
                out[i] = v == v;
            }
        }
    }
}

void vwap_daily_cash(const EngineInput& in, double* daily_cash) {
    for (std::size_t i = 0; i < in.n_days; ++i) daily_cash[i] = 0.0;
    if (in.n_days == 0 || in.n_stocks == 0) return;
    // The fee multipliers are computed once, as the scalar rule does.
    const Rates r{in.total_money, in.lot_size, 1.0 + in.fee, (1.0 - in.fee) - in.rule_fee};
    // Walk memory in the order most arrays are laid out in.
    const int column_majors =
        column_major(in.signal) + column_major(in.prev_close) + column_major(in.can_buy) +
        column_major(in.cant_sell) + column_major(in.close) + column_major(in.buy_price) +
        column_major(in.sell_price) + column_major(in.split) + column_major(in.dividend);
    const bool stock_major = column_majors >= 5;
#ifdef TW_HAVE_AVX2_PATH
    if (__builtin_cpu_supports("avx2")) {
        run_avx2(in, r, stock_major, daily_cash);
        return;
    }
#endif
    run_portable(in, r, stock_major, daily_cash);
}

}  // namespace portfolio
}  // namespace tidewell
