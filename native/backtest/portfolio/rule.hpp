// The strategy engine's rule for W cells at once (vectors of W lanes, see
// lanes.hpp): targets in whole lots, per-share amounts and trades. The
// strategy engine and the factor-group engine both compute every cell with
// these functions, so the two agree bit for bit.
//
// Each lane runs the exact scalar rule (same operations in the same order, no
// contraction); selections are bit masks, so no branch depends on the data.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "backtest/portfolio/lanes.hpp"

// The wider vectors only ever pass between always-inlined internal functions;
// the note about their calling convention does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tidewell {
namespace portfolio {

#if defined(__GNUC__)
#define TW_INLINE inline __attribute__((always_inline))
#else
#define TW_INLINE inline
#endif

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

template <int W>
struct LaneRule {
    typedef Ops<W> O;
    typedef typename O::V V;
    typedef typename O::I I;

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
        return byte_lanes(word);
    }
    // Lane l: whether byte l of the word is nonzero.
    static TW_INLINE I byte_lanes(std::uint64_t word) {
        I bytes;
        for (int l = 0; l < W; ++l) bytes[l] = static_cast<std::int64_t>(0xffULL << (8 * l));
        return (O::isplat(static_cast<std::int64_t>(word)) & bytes) != I{};
    }
    // Bit l set where lane l of the mask is.
    static TW_INLINE unsigned lane_bits(I m) {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (W == 4) {
            int lanes;  // assembly for the same reason as in Ops::has_nan
            __asm__("vmovmskpd {%1, %0|%0, %1}" : "=r"(lanes) : "x"(m));
            return static_cast<unsigned>(lanes);
        }
#endif
        unsigned out = 0;
        for (int l = 0; l < W; ++l) out |= static_cast<unsigned>(m[l] != 0) << l;
        return out;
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
    // date: the five products go to prod[0..4]; returns the shares held after
    // the date.
    static TW_INLINE V products(V target, V held, I buy_ok, I sell_ok, V buy, V hold, V sell, V div,
                                V* prod) {
        const V diff = target - held;
        const V bought = O::keep_if((diff > O::splat(0.0)) & buy_ok, diff);
        const V sold = O::keep_if((diff < O::splat(0.0)) & sell_ok, -diff);
        const V kept = held - sold;
        prod[0] = bought * buy;
        prod[1] = kept * hold;
        prod[2] = kept * div;
        prod[3] = sold * sell;
        prod[4] = sold * div;
        return kept + bought;
    }

    // The same trades with the products added to acc[0..4].
    static TW_INLINE V trade(V target, V held, I buy_ok, I sell_ok, V buy, V hold, V sell, V div,
                             V* acc) {
        V prod[5];
        const V after = products(target, held, buy_ok, sell_ok, buy, hold, sell, div, prod);
        for (int k = 0; k < 5; ++k) acc[k] += prod[k];
        return after;
    }

    static TW_INLINE V settle(V target, V held, I can_buy, I cant_sell, V pc, V close, V bp, V sp,
                              V split, V div, const Rates& r, V* acc) {
        const Amounts a = amounts_of(pc, close, bp, sp, split, div, r);
        return trade(target, held, can_buy, ~cant_sell, a.buy, a.hold, a.sell, a.div, acc);
    }
};

}  // namespace portfolio
}  // namespace tidewell
