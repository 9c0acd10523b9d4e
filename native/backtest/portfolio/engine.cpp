#include "backtest/portfolio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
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
    // Whether any lane is NaN.
    static TW_INLINE bool has_nan(V x) {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (W == 4) {
            // The NaN mask's lanes in one instruction. Assembly, as the
            // templates carry no target attribute of their own; this width
            // only ever runs inside the AVX2 entry point.
            const I nan = x != x;
            int lanes;
            __asm__("vmovmskpd {%1, %0|%0, %1}" : "=r"(lanes) : "x"(nan));
            return lanes != 0;
        }
#endif
        // Otherwise the lanes' sum, which is NaN exactly then (adding
        // infinities of both signs also gives NaN, which errs on the safe side).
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

    // floor(): at the AVX2 width one rounding instruction, which gives what
    // floor_exact gives for every double, NaN payloads included (assembly for
    // the same reason as in has_nan).
    static TW_INLINE V floor_of(V x) {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (W == 4) {
            V y;
            __asm__("vroundpd {$9, %1, %0|%0, %1, 9}" : "=x"(y) : "x"(x));
            return y;
        }
#endif
        return O::floor_exact(x);
    }

    // Target shares: floor(total_money * w / (pc * lot)) * lot where the
    // weight is finite and the previous close finite and positive, else 0.
    // A -0.0 target becomes +0.0: it trades nothing either way, and the held
    // count (never -0.0) can then be carried as the target after a trade.
    static TW_INLINE V target_of(V w, V pc, I active, const Rates& r) {
        const I valid = (O::abs_of(w) <= O::splat(kMaxDouble)) & (pc > O::splat(0.0)) &
                        (pc <= O::splat(kMaxDouble)) & active;
        const V raw = (O::splat(r.total_money) * w) / (pc * O::splat(r.lot));
        return O::keep_if(valid, floor_of(raw) * O::splat(r.lot)) + O::splat(0.0);
    }

    // Profit and loss per bought, kept and sold share, and the dividend.
    struct Amounts {
        V buy, hold, sell, div;
    };
    static TW_INLINE Amounts amounts_of(V pc, V close, V bp, V sp, V split, V div, const Rates& r) {
        Amounts a;
        const V split_eff = split == split ? split : O::splat(1.0);
        a.div = O::keep_if(div == div, div);
        a.buy = close - bp * O::splat(r.buy_mult);
        a.hold = split_eff * close - pc;
        a.sell = (split_eff * sp) * O::splat(r.sell_mult) - pc;
        // Cleaning only changes missing and infinite amounts; x * 0 is NaN
        // exactly for those, so one test decides whether it is needed.
        const V probe = ((a.div + a.buy) + (a.hold + a.sell)) * O::splat(0.0);
        if (O::has_nan(probe)) {
            a.div = O::clean(a.div);
            a.buy = O::clean(a.buy);
            a.hold = O::clean(a.hold);
            a.sell = O::clean(a.sell);
        }
        return a;
    }

    // The trades of W cells given their target and the shares held before the
    // date; adds the five products to acc[0..4] and returns the shares held
    // after the date.
    static TW_INLINE V trade(V target, V held, I buy_ok, I sell_ok, V buy, V hold, V sell, V div,
                             V* acc) {
        const V diff = target - held;
        const V bought = O::keep_if((diff > O::splat(0.0)) & buy_ok, diff);
        const V sold = O::keep_if((diff < O::splat(0.0)) & sell_ok, -diff);
        const V kept = held - sold;
        acc[0] += bought * buy;
        acc[1] += kept * hold;
        acc[2] += kept * div;
        acc[3] += sold * sell;
        acc[4] += sold * div;
        return kept + bought;
    }

    static TW_INLINE V settle(V target, V held, I can_buy, I cant_sell, V pc, V close, V bp, V sp,
                              V split, V div, const Rates& r, V* acc) {
        const Amounts a = amounts_of(pc, close, bp, sp, split, div, r);
        return trade(target, held, can_buy, ~cant_sell, a.buy, a.hold, a.sell, a.div, acc);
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

    // W x W transpose: x[s][d] -> x[d][s].
    static TW_INLINE void transpose(V* x) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
        if constexpr (W == 4) {
            const V t0 = __builtin_shufflevector(x[0], x[1], 0, 4, 2, 6);
            const V t1 = __builtin_shufflevector(x[0], x[1], 1, 5, 3, 7);
            const V t2 = __builtin_shufflevector(x[2], x[3], 0, 4, 2, 6);
            const V t3 = __builtin_shufflevector(x[2], x[3], 1, 5, 3, 7);
            x[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            x[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            x[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            x[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
            return;
        } else {
            const V t0 = __builtin_shufflevector(x[0], x[1], 0, 2);
            const V t1 = __builtin_shufflevector(x[0], x[1], 1, 3);
            x[0] = t0;
            x[1] = t1;
            return;
        }
#endif
        V y[W];
        for (int d = 0; d < W; ++d)
            for (int l = 0; l < W; ++l) y[d][l] = x[l][d];
        for (int d = 0; d < W; ++d) x[d] = y[d];
    }

    // Byte k of a flag word (see flag_word), in every lane: rows 0 to 3 pick
    // a date's can_buy byte, rows 4 to 7 its cant_sell byte.
    static constexpr std::int64_t kByteOf[8][4] = {
        {0xff, 0xff, 0xff, 0xff},
        {0xff00, 0xff00, 0xff00, 0xff00},
        {0xff0000, 0xff0000, 0xff0000, 0xff0000},
        {0xff000000, 0xff000000, 0xff000000, 0xff000000},
        {0xff00000000, 0xff00000000, 0xff00000000, 0xff00000000},
        {0xff0000000000, 0xff0000000000, 0xff0000000000, 0xff0000000000},
        {0xff000000000000, 0xff000000000000, 0xff000000000000, 0xff000000000000},
        {static_cast<std::int64_t>(0xff00000000000000ULL),
         static_cast<std::int64_t>(0xff00000000000000ULL),
         static_cast<std::int64_t>(0xff00000000000000ULL),
         static_cast<std::int64_t>(0xff00000000000000ULL)}};

    // The flags of W adjacent dates of one stock as one word: can_buy of
    // date d in byte d, cant_sell of date d in byte 4 + d.
    static TW_INLINE std::int64_t flag_word(const char* cb, const char* cs) {
        std::uint32_t buy = 0, sell = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(&buy, cb, W);
        std::memcpy(&sell, cs, W);
#else
        for (int d = 0; d < W; ++d) {
            buy |= static_cast<std::uint32_t>(static_cast<unsigned char>(cb[d])) << (8 * d);
            sell |= static_cast<std::uint32_t>(static_cast<unsigned char>(cs[d])) << (8 * d);
        }
#endif
        return static_cast<std::int64_t>(buy | static_cast<std::uint64_t>(sell) << 32);
    }

    // Stock-major order (the pandas layout, each stock's dates adjacent). The
    // stocks go in groups of four with lanes as stocks, as in the date-major
    // order, and the dates in blocks so that the per-date sums stay in cache.
    // For a chunk of dates, each stock's targets and per-share amounts are
    // computed from its adjacent dates (lanes are dates) into a small buffer;
    // then the group's holdings run date by date on the buffer read transposed
    // (lanes are stocks), with no branch on the trades.
    static TW_INLINE void by_stock(const EngineInput& in, const Rates& r, double* daily_cash) {
        constexpr std::ptrdiff_t kBlock = 4096;
        constexpr std::ptrdiff_t kChunk = 1024;
        static_assert(kChunk % W == 0 && kBlock % kChunk == 0, "chunks of whole vectors");
        constexpr std::ptrdiff_t D = sizeof(double);
        // The buffer: value k (target, buy, hold, sell, dividend) of lane l,
        // date e of the chunk at [l * kLane + k * kValue + e]. Padded so that no
        // two rows written or read together lie a multiple of 4 KiB apart (same
        // cache set, and false store-to-load aliasing): a quarter faster here.
        constexpr std::ptrdiff_t kValue = kChunk + 16;
        constexpr std::ptrdiff_t kLane = 5 * kValue + 40;
        const auto n_days = static_cast<std::ptrdiff_t>(in.n_days);
        const auto n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
        const std::ptrdiff_t n_groups = (n_stocks + kGroup - 1) / kGroup;
        std::vector<double> held(static_cast<std::size_t>(n_groups * kGroup), 0.0);
        // Per-date sums: product k of lane l, date d at
        // [d * kDay + k * kGroup + l].
        const std::ptrdiff_t block = n_days < kBlock ? n_days : kBlock;
        std::vector<double> acc(static_cast<std::size_t>(block * kDay));
        std::vector<double> buffer(static_cast<std::size_t>(kGroup * kLane));
        // The flag words (see flag_word) of lane l at [e / W * kGroup + l], so
        // that the words of a vector's lanes are adjacent.
        std::vector<std::int64_t> flags(static_cast<std::size_t>(kChunk / W * kGroup));
        std::vector<std::ptrdiff_t> rows(static_cast<std::size_t>(block));
        for (std::ptrdiff_t i0 = 0; i0 < n_days; i0 += kBlock) {
            const std::ptrdiff_t n = i0 + kBlock < n_days ? kBlock : n_days - i0;
            std::fill(acc.begin(), acc.end(), 0.0);
            bool consecutive = true;
            for (std::ptrdiff_t d = 0; d < n; ++d) {
                rows[d] = in.signal_rows ? in.signal_rows[i0 + d] : i0 + d;
                consecutive = consecutive && rows[d] == rows[0] + d;
            }
            for (std::ptrdiff_t g = 0; g < n_groups; ++g) {
                const std::ptrdiff_t j0 = g * kGroup;
                std::ptrdiff_t col[kGroup];
                I active[kParts];
                for (int l = 0; l < kGroup; ++l) {
                    // Lanes past the last stock repeat the first one, with no target.
                    col[l] = j0 + l < n_stocks ? j0 + l : j0;
                    active[l / W][l % W] = j0 + l < n_stocks ? -1 : 0;
                }
                auto at = [&](const auto& m, int l, std::ptrdiff_t i) {
                    return reinterpret_cast<const char*>(m.data) + col[l] * m.col_stride +
                           i * m.row_stride;
                };
                V h[kParts];
                for (int part = 0; part < kParts; ++part)
                    h[part] = load(held.data() + j0 + part * W);
                for (std::ptrdiff_t c0 = 0; c0 < n; c0 += kChunk) {
                    const std::ptrdiff_t m = c0 + kChunk < n ? kChunk : n - c0;
                    const std::ptrdiff_t mv = m - m % W;
                    const std::ptrdiff_t* rw = rows.data() + c0;
                    // Targets and per-share amounts, one stock at a time.
                    for (int l = 0; l < kGroup; ++l) {
                        const char* w = at(in.signal, l, 0);
                        const char* pc = at(in.prev_close, l, i0 + c0);
                        const char* close = at(in.close, l, i0 + c0);
                        const char* bp = at(in.buy_price, l, i0 + c0);
                        const char* sp = at(in.sell_price, l, i0 + c0);
                        const char* split = at(in.split, l, i0 + c0);
                        const char* div = at(in.dividend, l, i0 + c0);
                        const char* cb = at(in.can_buy, l, i0 + c0);
                        const char* cs = at(in.cant_sell, l, i0 + c0);
                        const I act = O::isplat(active[l / W][l % W]);
                        double* out = buffer.data() + l * kLane;
                        std::int64_t* fl = flags.data() + l;
                        auto amounts = [&](auto in_order) {
                            const char* w0 = w + rw[0] * D;
                            for (std::ptrdiff_t e = 0; e < mv; e += W) {
                                V wv;
                                if (decltype(in_order)::value || rw[e + W - 1] == rw[e] + (W - 1)) {
                                    // Usually consecutive rows of weights.
                                    wv = load(decltype(in_order)::value ? w0 + e * D
                                                                        : w + rw[e] * D);
                                } else {
                                    for (int k = 0; k < W; ++k)
                                        wv[k] = load_double(w + rw[e + k] * D);
                                }
                                const V pcv = load(pc + e * D);
                                const Amounts a = amounts_of(
                                    pcv, load(close + e * D), load(bp + e * D), load(sp + e * D),
                                    load(split + e * D), load(div + e * D), r);
                                store(out + e, target_of(wv, pcv, act, r));
                                store(out + kValue + e, a.buy);
                                store(out + 2 * kValue + e, a.hold);
                                store(out + 3 * kValue + e, a.sell);
                                store(out + 4 * kValue + e, a.div);
                                fl[e / W * kGroup] = flag_word(cb + e, cs + e);
                            }
                        };
                        if (consecutive) {
                            amounts(std::true_type{});
                        } else {
                            amounts(std::false_type{});
                        }
                    }
                    // The holdings, W dates at a time for each vector of the group.
                    for (int part = 0; part < kParts; ++part) {
                        const double* src = buffer.data() + part * W * kLane;
                        double* a = acc.data() + c0 * kDay + part * W;
                        V hp = h[part];
                        for (std::ptrdiff_t e = 0; e < mv; e += W) {
                            V x[5][W];
                            for (int k = 0; k < 5; ++k) {
                                for (int s = 0; s < W; ++s)
                                    x[k][s] = load(src + s * kLane + k * kValue + e);
                                transpose(x[k]);
                            }
                            I fw, buy_byte, sell_byte;
                            std::memcpy(&fw, flags.data() + e / W * kGroup + part * W, sizeof fw);
                            for (int d = 0; d < W; ++d) {
                                std::memcpy(&buy_byte, kByteOf[d], sizeof buy_byte);
                                std::memcpy(&sell_byte, kByteOf[4 + d], sizeof sell_byte);
                                double* ad = a + (e + d) * kDay;
                                V sums[5];
                                for (int k = 0; k < 5; ++k) sums[k] = load(ad + k * kGroup);
                                hp = trade(x[0][d], hp, ~((fw & buy_byte) == I{}),
                                           (fw & sell_byte) == I{}, x[1][d], x[2][d], x[3][d],
                                           x[4][d], sums);
                                for (int k = 0; k < 5; ++k) store(ad + k * kGroup, sums[k]);
                            }
                        }
                        h[part] = hp;
                    }
                    // The last dates of the block, one date at a time.
                    for (std::ptrdiff_t e = c0 + mv; e < c0 + m; ++e) {
                        const std::ptrdiff_t i = i0 + e;
                        for (int part = 0; part < kParts; ++part) {
                            V wv{}, pcv{}, cl{}, bpv{}, spv{}, splv{}, dvv{};
                            I cbm{}, csm{};
                            for (int s = 0; s < W; ++s) {
                                const int l = part * W + s;
                                wv[s] = load_double(at(in.signal, l, rows[e]));
                                pcv[s] = load_double(at(in.prev_close, l, i));
                                cl[s] = load_double(at(in.close, l, i));
                                bpv[s] = load_double(at(in.buy_price, l, i));
                                spv[s] = load_double(at(in.sell_price, l, i));
                                splv[s] = load_double(at(in.split, l, i));
                                dvv[s] = load_double(at(in.dividend, l, i));
                                cbm[s] = *at(in.can_buy, l, i) != 0 ? -1 : 0;
                                csm[s] = *at(in.cant_sell, l, i) != 0 ? -1 : 0;
                            }
                            double* a = acc.data() + e * kDay + part * W;
                            V sums[5];
                            for (int k = 0; k < 5; ++k) sums[k] = load(a + k * kGroup);
                            h[part] = settle(target_of(wv, pcv, active[part], r), h[part], cbm, csm,
                                             pcv, cl, bpv, spv, splv, dvv, r, sums);
                            for (int k = 0; k < 5; ++k) store(a + k * kGroup, sums[k]);
                        }
                    }
                }
                for (int part = 0; part < kParts; ++part)
                    store(held.data() + j0 + part * W, h[part]);
            }
            for (std::ptrdiff_t d = 0; d < n; ++d)
                daily_cash[i0 + d] = day_total(acc.data() + d * kDay);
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
