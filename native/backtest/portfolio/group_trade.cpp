// The factor-group trading kernels: a unit of stocks' market cells worked out
// over a block of dates, each date's trades towards the groups' targets, the
// sums added in the strategy engine's order; and the holdings at a span's
// start, worked out stock by stock.
#include "backtest/portfolio/group_trade.hpp"

#include <cstring>

namespace tidewell {
namespace portfolio {
namespace trading {

// One stock's cells through the lane rule (engine's rule.hpp), in lane 0 of
// the narrowest vectors: for the few cells the vectors of four leave.
typedef LaneRule<2> OneLane;

inline double target_one(double w, double pc, const Rates& r) {
    return OneLane::target_of(OneLane::O::splat(w), OneLane::O::splat(pc), OneLane::O::isplat(-1),
                              r)[0];
}

// Flags of `count` stocks over n dates into a unit's cells: out[e * kUnit + s]
// is stock s's flag of date e, at from + s * stock_step + e * date_step. Where
// a stock's dates are adjacent bytes, 16 stocks by 16 dates at a time: four
// rounds of interleaving the rows i and i + 8 turn the square (each round
// rotates the bits of the row and column numbers by one).
inline void turn_flags(const char* from, std::ptrdiff_t stock_step, std::ptrdiff_t date_step,
                       std::size_t count, std::size_t n, char* out) {
    std::size_t s = 0, whole = 0;  // stocks and dates done by squares
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
    typedef char B16 __attribute__((vector_size(16)));
    if (date_step == 1 && n >= 16 && count >= 16) {
        whole = n / 16 * 16;
        s = count / 16 * 16;
    }
    for (std::size_t e0 = 0; e0 < whole; e0 += 16) {
        for (std::size_t s0 = 0; s0 < s; s0 += 16) {
            B16 x[16];
            for (int r = 0; r < 16; ++r) {
                std::memcpy(&x[r], from + static_cast<std::ptrdiff_t>(s0 + r) * stock_step + e0,
                            sizeof(B16));
            }
            for (int round = 0; round < 4; ++round) {
                B16 y[16];
                for (int i = 0; i < 8; ++i) {
                    y[2 * i] = __builtin_shufflevector(x[i], x[i + 8], 0, 16, 1, 17, 2, 18, 3, 19,
                                                       4, 20, 5, 21, 6, 22, 7, 23);
                    y[2 * i + 1] = __builtin_shufflevector(x[i], x[i + 8], 8, 24, 9, 25, 10, 26, 11,
                                                           27, 12, 28, 13, 29, 14, 30, 15, 31);
                }
                for (int r = 0; r < 16; ++r) x[r] = y[r];
            }
            for (std::size_t e = 0; e < 16; ++e)
                std::memcpy(out + (e0 + e) * kUnit + s0, &x[e], sizeof(B16));
        }
    }
#endif
    // The rest one by one: the stocks past the squares, and the dates past
    // them for the stocks in them.
    for (std::size_t j = 0; j < count; ++j) {
        const char* f = from + static_cast<std::ptrdiff_t>(j) * stock_step;
        for (std::size_t e = j < s ? whole : 0; e < n; ++e) out[e * kUnit + j] = f[e * date_step];
    }
}

bool stock_major(const GroupInput& in) {
    const int votes = column_major(in.market.prev_close) + column_major(in.market.can_buy) +
                      column_major(in.market.cant_sell) + column_major(in.market.close) +
                      column_major(in.market.buy_price) + column_major(in.market.sell_price) +
                      column_major(in.market.split) + column_major(in.market.dividend);
    return votes >= 4;
}

// One holding of group g trading towards its target, for the cells the
// vectors leave (the last stocks of a unit that do not fill four lanes, and
// stocks held by more than one group).
TW_INLINE double trade_one(double target, double held, const Cells& c, std::size_t at,
                           ChunkSums* sums, unsigned g, std::size_t j) {
    typedef OneLane::O O;
    OneLane::V prod[5];
    const OneLane::V after =
        OneLane::products(O::splat(target), O::splat(held), O::isplat(c.can_buy[at] != 0 ? -1 : 0),
                          O::isplat(c.cant_sell[at] == 0 ? -1 : 0), O::splat(c.buy[at]),
                          O::splat(c.hold[at]), O::splat(c.sell[at]), O::splat(c.div[at]), prod);
    const std::size_t i = sums->slot(g, j);
    double* acc = sums->acc() + i * kSlot;
    for (std::size_t k = 0; k < kSlot; ++k) acc[k] += prod[k][0];
    if (prod[4][0] != 0.0) {
        sums->fifth()[i] += prod[4][0];
        sums->any_fifth = true;
    }
    return after[0];
}

// One stock on one date, one holder at a time: every holder trades towards 0
// but the group that wants the stock, which trades towards its target (from
// 0 when it holds none). Returns past the stock's other holders.
inline const Extra* trade_stock(std::size_t j, unsigned tg, double target, const Cells& c,
                                std::size_t at, Book& book, const Extra* ex, const Extra* ex_end,
                                std::vector<Extra>& out, ChunkSums* sums) {
    unsigned first = 0;
    double first_shares = 0.0;
    auto keep = [&](unsigned g, double h) {
        if (h == 0.0) return;
        if (first == 0) {
            first = g;
            first_shares = h;
        } else {
            out.push_back({static_cast<std::uint32_t>(j), g, h});
        }
    };
    const unsigned g0 = book.group[j];
    bool held = g0 == tg;
    keep(g0, trade_one(held ? target : 0.0, book.shares[j], c, at, sums, g0, j));
    for (; ex != ex_end && ex->stock == j; ++ex) {
        const bool wanted = ex->group == tg;
        held = held || wanted;
        keep(ex->group, trade_one(wanted ? target : 0.0, ex->shares, c, at, sums, ex->group, j));
    }
    if (!held) keep(tg, trade_one(target, 0.0, c, at, sums, tg, j));
    book.group[j] = static_cast<std::uint8_t>(first);
    book.shares[j] = first_shares;
    return ex;
}

// A group's holding of one stock.
struct Holding {
    unsigned group;
    double shares;
};

// The shares held after one holding trades towards `target` (the lane rule,
// without the sums).
inline double shares_after(double target, double held, bool buy_ok, bool sell_ok) {
    typedef OneLane::O O;
    OneLane::V prod[5];
    return OneLane::products(O::splat(target), O::splat(held), O::isplat(buy_ok ? -1 : 0),
                             O::isplat(sell_ok ? -1 : 0), O::splat(0.0), O::splat(0.0),
                             O::splat(0.0), O::splat(0.0), prod)[0];
}

// The holdings of every stock at the start of date `start`, worked out stock
// by stock without trading the dates before in full.
//
// On a date when a stock may be bought and sold, every trade reaches its
// target (targets and holdings are whole numbers of shares, so held + (target
// - held) is the target): after it, only the group wanting the stock holds
// it, its target. So each stock starts from its last such date before
// `start` (mostly the date just before), and the few dates after it are
// traded one by one. The caller checks the result against the holdings that
// trading every date gives (see factor_group_run).
void holdings_at(const Plan& p, std::size_t first, std::size_t start, Book& book) {
    const std::size_t N = p.n_stocks, G = p.n_groups;
    book.reset(N, p.n_units);
    std::vector<Holding> held, next;
    auto wanted = [&](std::size_t d, std::size_t j, unsigned& tg) {
        const auto row = static_cast<std::size_t>(p.signal[d]);
        tg = p.ids[row * N + j];
        return target_one(p.weights[row * (G + 1) + tg], load_double(p.cell(kPc, d, j)), p.rates);
    };
    // The next stocks' cells of the date before, asked for 8 stocks ahead
    // (a stock-major matrix puts each in another page).
    constexpr std::size_t kAhead = 8;
    for (std::size_t j = 0; j < N; ++j) {
        if (j + kAhead < N && start > first) {
            for (int k : {kCanBuy, kCantSell, kPc})
                __builtin_prefetch(p.cell(k, start - 1, j + kAhead));
        }
        std::size_t d = start, from = first;
        held.clear();
        while (d > first) {
            --d;
            if (*p.cell(kCanBuy, d, j) != 0 && *p.cell(kCantSell, d, j) == 0) {
                unsigned tg;
                const double target = wanted(d, j, tg);
                if (tg != 0 && target != 0.0) held.push_back({tg, target});
                from = d + 1;
                break;
            }
        }
        for (d = from; d < start; ++d) {
            unsigned tg;
            const double target = wanted(d, j, tg);
            const bool buy_ok = *p.cell(kCanBuy, d, j) != 0,
                       sell_ok = *p.cell(kCantSell, d, j) == 0;
            next.clear();
            bool holds = false;
            for (const Holding& h : held) {
                const bool wants = h.group == tg;
                holds = holds || wants;
                const double after = shares_after(wants ? target : 0.0, h.shares, buy_ok, sell_ok);
                if (after != 0.0) next.push_back({h.group, after});
            }
            if (!holds) {
                const double after = shares_after(target, 0.0, buy_ok, sell_ok);
                if (after != 0.0) next.push_back({tg, after});
            }
            held.swap(next);
        }
        if (held.empty()) continue;
        book.group[j] = static_cast<std::uint8_t>(held[0].group);
        book.shares[j] = held[0].shares;
        for (std::size_t k = 1; k < held.size(); ++k) {
            book.extra[j / kUnit].push_back(
                {static_cast<std::uint32_t>(j), held[k].group, held[k].shares});
        }
    }
}

bool same_holdings(const Book& a, const Book& b, std::size_t n_units) {
    auto same_extra = [](const Extra& l, const Extra& r) {
        return l.stock == r.stock && l.group == r.group &&
               std::memcmp(&l.shares, &r.shares, sizeof(double)) == 0;
    };
    if (a.group == b.group &&
        std::memcmp(a.shares.data(), b.shares.data(), a.shares.size() * sizeof(double)) == 0) {
        bool same = true;
        for (std::size_t u = 0; u < n_units && same; ++u) {
            same = a.extra[u].size() == b.extra[u].size() &&
                   std::equal(a.extra[u].begin(), a.extra[u].end(), b.extra[u].begin(), same_extra);
        }
        if (same) return true;  // else the same holdings may be listed in another order
    }
    std::vector<Holding> x, y;
    auto by_group = [](const Holding& l, const Holding& r) { return l.group < r.group; };
    for (std::size_t u = 0; u < n_units; ++u) {
        const std::vector<Extra>& ea = a.extra[u];
        const std::vector<Extra>& eb = b.extra[u];
        const std::size_t j0 = u * kUnit, j1 = std::min(a.group.size(), j0 + kUnit);
        std::size_t qa = 0, qb = 0;
        for (std::size_t j = j0; j < j1; ++j) {
            x.clear();
            y.clear();
            if (a.group[j] != 0) x.push_back({a.group[j], a.shares[j]});
            if (b.group[j] != 0) y.push_back({b.group[j], b.shares[j]});
            for (; qa < ea.size() && ea[qa].stock == j; ++qa)
                x.push_back({ea[qa].group, ea[qa].shares});
            for (; qb < eb.size() && eb[qb].stock == j; ++qb)
                y.push_back({eb[qb].group, eb[qb].shares});
            if (x.size() != y.size()) return false;
            std::sort(x.begin(), x.end(), by_group);
            std::sort(y.begin(), y.end(), by_group);
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (x[k].group != y[k].group ||
                    std::memcmp(&x[k].shares, &y[k].shares, sizeof(double)) != 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Bits 0 to 3 as bytes 0 to 3 of a word: 0xff where the bit is set. Each bit
// is moved to its byte by one term of the product, the terms never overlap.
inline std::uint32_t lane_bytes(unsigned bits) {
    return ((bits * 0x00204081u) & 0x01010101u) * 0xffu;
}

template <int W>
struct GroupKernel : LaneRule<W> {
    typedef LaneRule<W> R;
    typedef typename R::O O;
    typedef typename R::V V;
    typedef typename R::I I;
    static constexpr int kParts = static_cast<int>(kLanes) / W;

    // W cells from `p` on, `step` bytes apart; past `avail` the last one is
    // repeated (nothing is read beyond the matrix).
    static TW_INLINE V cells(const char* p, std::ptrdiff_t step, std::size_t avail) {
        if (step == static_cast<std::ptrdiff_t>(sizeof(double)) && avail >= W) return R::load(p);
        V v;
        for (int l = 0; l < W; ++l) {
            const std::size_t k = static_cast<std::size_t>(l) < avail ? l : avail - 1;
            v[l] = load_double(p + static_cast<std::ptrdiff_t>(k) * step);
        }
        return v;
    }

    // The market side of W cells: the previous close, then (with the sums)
    // the amounts, from the arrays' cells at[k] on, step[k] apart.
    static TW_INLINE void work_out(const char* const* at, const std::ptrdiff_t* step,
                                   std::size_t avail, const Rates& r, V* out) {
        out[0] = cells(at[kPc], step[kPc], avail);
        const typename R::Amounts a = R::amounts_of(
            out[0], cells(at[kClose], step[kClose], avail),
            cells(at[kBuyPrice], step[kBuyPrice], avail),
            cells(at[kSellPrice], step[kSellPrice], avail), cells(at[kSplit], step[kSplit], avail),
            cells(at[kDividend], step[kDividend], avail), r);
        out[1] = a.buy;
        out[2] = a.hold;
        out[3] = a.sell;
        out[4] = a.div;
    }

    // The market side of unit u's cells over the dates [d0, d0 + n), n at
    // most the block the cells were made for.
    static TW_INLINE void fill(const Plan& p, std::size_t u, std::size_t d0, std::size_t n,
                               Cells& c) {
        const std::size_t j0 = u * kUnit, j1 = p.unit_end(u), N = p.n_stocks;
        const Rates r = p.rates;
        constexpr int kFields = 5;
        double* const field[5] = {c.pc, c.buy, c.hold, c.sell, c.div};
        if (p.stock_major) {
            std::ptrdiff_t step[kArrays];
            for (int k = 0; k < kArrays; ++k) step[k] = p.date_step[k];
            // One stock at a time over the block, its dates W at a time (a
            // few runs that the hardware follows ahead: many at once it does
            // not), then W stocks by W dates turned so that each date's
            // stocks are one vector.
            alignas(32) double staged[W][kFields][kMaxBlock];
            for (std::size_t j = j0; j < j1; j += W) {
                for (int s = 0; s < W; ++s) {
                    const std::size_t js = j + s < j1 ? j + s : j1 - 1;
                    const char* at[kArrays];
                    for (int k = 0; k < kDoubles; ++k) at[k] = p.cell(k, d0, js);
                    for (std::size_t e = 0; e < n; e += W) {
                        V one[kFields];
                        work_out(at, step, n - e, r, one);
                        for (int f = 0; f < kFields; ++f) R::store(&staged[s][f][e], one[f]);
                        for (int k = 0; k < kDoubles; ++k) at[k] += W * step[k];
                    }
                }
                for (std::size_t e = 0; e < n; e += W) {
                    const std::size_t rows = n - e < W ? n - e : W;
                    for (int f = 0; f < kFields; ++f) {
                        V x[W];
                        for (int s = 0; s < W; ++s) x[s] = R::load(&staged[s][f][e]);
                        R::transpose(x);
                        for (std::size_t q = 0; q < rows; ++q)
                            R::store(field[f] + (e + q) * kUnit + (j - j0), x[q]);
                    }
                }
            }
        } else {
            std::ptrdiff_t step[kArrays];
            for (int k = 0; k < kArrays; ++k) step[k] = p.stock_step[k];
            for (std::size_t e = 0; e < n; ++e) {
                const char* row[kArrays];
                for (int k = 0; k < kArrays; ++k) row[k] = p.cell(k, d0 + e, j0);
                for (std::size_t j = j0; j < j1; j += W) {
                    const char* at[kArrays];
                    for (int k = 0; k < kDoubles; ++k) at[k] = row[k] + (j - j0) * step[k];
                    V one[5];
                    work_out(at, step, N - j, r, one);
                    for (int f = 0; f < kFields; ++f)
                        R::store(field[f] + e * kUnit + (j - j0), one[f]);
                }
            }
        }
        turn_flags(p.cell(kCanBuy, d0, j0), p.stock_step[kCanBuy], p.date_step[kCanBuy], j1 - j0, n,
                   c.can_buy);
        turn_flags(p.cell(kCantSell, d0, j0), p.stock_step[kCantSell], p.date_step[kCantSell],
                   j1 - j0, n, c.cant_sell);
    }

    // The products of the lanes of one part into each lane's group row: lane
    // l = part * W + s adds to row g[s], at lane l. The first four products
    // go W at a time (turned so that a vector holds one lane's), the fifth
    // one by one unless it is 0 in every lane (adding 0 changes no sum: a sum
    // is never -0.0); every sum still takes its products one after another.
    static TW_INLINE void scatter(ChunkSums& sums, const V* prod, const unsigned* g, int part,
                                  bool fifth) {
        double* const acc = sums.acc();
        std::uint8_t* const marked = sums.marks();
        V x[kParts][W];
        for (int b = 0; b < kParts; ++b) {
            for (int s = 0; s < W; ++s) x[b][s] = prod[b * W + s];
            R::transpose(x[b]);
        }
        for (int s = 0; s < W; ++s) {
            const std::size_t i = g[s] * kLanes + static_cast<std::size_t>(part * W + s);
            marked[i] = 1;
            double* a = acc + i * kSlot;
            for (int b = 0; b < kParts; ++b) R::store(a + b * W, R::load(a + b * W) + x[b][s]);
            if (fifth) sums.fifth()[i] += prod[4][s];
        }
        sums.any_fifth |= fifth;
    }

    // Only the first product (shares bought): a trade from 0 towards a target
    // that is not negative neither keeps nor sells any, so its other products
    // are 0.
    static TW_INLINE void scatter_bought(ChunkSums& sums, V bought, const unsigned* g, int part) {
        double* const acc = sums.acc();
        std::uint8_t* const marked = sums.marks();
        for (int s = 0; s < W; ++s) {
            const std::size_t i = g[s] * kLanes + static_cast<std::size_t>(part * W + s);
            marked[i] = 1;
            acc[i * kSlot] += bought[s];
        }
    }

    // Adds the chunk's sums to the date's totals (laid out as the sums, by
    // slot: day[i * kSlot + k] and the fifth products at day[slots * kSlot +
    // i]) and clears them, a marked word of eight slots at a time: a slot not
    // added to holds +0.0, which adds nothing (a total is never -0.0).
    static TW_INLINE void fold(ChunkSums& sums, double* day) {
        std::uint8_t* const marked = sums.marks();
        double* const acc = sums.acc();
        double* const fifth = sums.fifth();
        const std::size_t slots = sums.slots();
        double* const day_fifth = day + slots * kSlot;
        const bool with_fifth = sums.any_fifth;
        sums.any_fifth = false;
        for (std::size_t w = 0; w < slots; w += 8) {
            std::uint64_t word;
            std::memcpy(&word, marked + w, sizeof word);
            if (word == 0) continue;
            std::memset(marked + w, 0, 8);
            // Row 0 goes into the totals' row 0 like the others; it is never read.
            for (std::size_t i = w; i < w + 8; ++i) {
                double* a = acc + i * kSlot;
                double* t = day + i * kSlot;
                for (int b = 0; b < kParts; ++b) {
                    R::store(t + b * W, R::load(t + b * W) + R::load(a + b * W));
                    R::store(a + b * W, O::splat(0.0));
                }
            }
            if (with_fifth) {
                for (std::size_t i = w; i < w + 8; ++i) {
                    day_fifth[i] += fifth[i];
                    fifth[i] = 0.0;
                }
            }
        }
    }

    // A run of four stocks of a unit on a date: where its cells start, the
    // wanted and holding groups' bytes, and the lanes whose stocks have other
    // holders (traded one by one before).
    struct Four {
        std::size_t j, at;
        std::uint32_t tgw, g0w, many;
    };

    // The W lanes of one part of a run of four: the holder trades towards the
    // target when it is the wanting group and towards 0 otherwise, and the
    // wanting group, when it is another, buys from 0. Returns the bytes of the
    // groups that hold after the date; a buyer beside a holder that keeps
    // shares goes into `spare` as an other holder.
    static TW_INLINE std::uint32_t trade_part(const Plan& p, const Cells& c, const double* w,
                                              double* shares, const Four& f, int part,
                                              ChunkSums* sums, std::vector<Extra>& spare,
                                              bool& both_held) {
        const int l0 = part * W;
        const std::size_t a = f.at + l0;
        unsigned tg[W], g0[W];
        V wv;
        for (int s = 0; s < W; ++s) {
            tg[s] = (f.tgw >> (8 * (l0 + s))) & 0xff;
            g0[s] = (f.g0w >> (8 * (l0 + s))) & 0xff;
            wv[s] = w[tg[s]];
        }
        const I same = ~R::byte_lanes((f.tgw ^ f.g0w) >> (8 * l0));
        const I alone = ~R::byte_lanes(f.many >> (8 * l0));
        const V target = R::target_of(wv, R::load(c.pc + a), O::isplat(-1), p.rates);
        const I buy_ok = R::flags_at(c.can_buy + a), sell_ok = ~R::flags_at(c.cant_sell + a);
        const V buy = R::load(c.buy + a), hold = R::load(c.hold + a), sell = R::load(c.sell + a),
                div = R::load(c.div + a);
        const V held = R::load(shares + f.j + l0);
        V prod[5];
        const V kept = R::products(O::keep_if(same, target), O::keep_if(alone, held), buy_ok,
                                   sell_ok, buy, hold, sell, div, prod);
        scatter(*sums, prod, g0, part, R::lane_bits(div != O::splat(0.0)) != 0);
        // Where every stock stays with its holder (a factor whose groups
        // persist), no group buys from 0.
        V bought = O::splat(0.0);
        if (R::lane_bits(~same) != 0) {
            bought = R::products(O::keep_if(~same, target), O::splat(0.0), buy_ok, sell_ok, buy,
                                 hold, sell, div, prod);
            if (R::lane_bits(target < O::splat(0.0)) != 0) {
                scatter(*sums, prod, tg, part, true);
            } else {
                scatter_bought(*sums, prod[0], tg, part);
            }
        }
        const I old = kept != O::splat(0.0);
        const unsigned old_bits = R::lane_bits(old),
                       new_bits = R::lane_bits(bought != O::splat(0.0));
        R::store(shares + f.j + l0, alone ? (old ? kept : bought) : held);
        // Both hold shares after the date: the buyer becomes an other holder.
        for (unsigned both = old_bits & new_bits; both != 0; both &= both - 1) {
            const int s = __builtin_ctz(both);
            spare.push_back({static_cast<std::uint32_t>(f.j + l0 + s), tg[s], bought[s]});
            both_held = true;
        }
        // Each lane's byte: the holder's group where it still holds, else the
        // buyer's where it bought, else 0.
        const std::uint32_t mo = lane_bytes(old_bits) << (8 * l0);
        const std::uint32_t mn = lane_bytes(new_bits) << (8 * l0);
        return (f.g0w & mo) | (f.tgw & mn & ~mo);
    }

    // The trades of unit u on date d (row e of the cells), four stocks at a
    // time: the holder trades towards the target when it is the group that
    // wants the stock and towards 0 otherwise, and the wanting group, when it
    // is another, trades from 0. A trade without a group (0) moves nothing.
    // Stocks held by more than one group go one holder at a time. The unit's
    // other holders are replaced by those after the date.
    static TW_INLINE void trade(const Plan& p, std::size_t u, std::size_t e, std::size_t d,
                                const Cells& c, Book& book, std::vector<Extra>& spare,
                                ChunkSums* sums) {
        const std::size_t j0 = u * kUnit, j1 = p.unit_end(u);
        const auto row = static_cast<std::size_t>(p.signal[d]);
        const std::uint8_t* const ids = p.ids + row * p.n_stocks;
        const double* const w = p.weights + row * (p.n_groups + 1);
        std::uint8_t* const groups = book.group.data();
        double* const shares = book.shares.data();
        std::vector<Extra>& extra = book.extra[u];
        const Extra* ex = extra.data();
        const Extra* const ex_end = ex + extra.size();
        spare.clear();
        auto one_by_one = [&](std::size_t js, std::size_t a) {
            const unsigned tg = ids[js];
            if ((tg | groups[js]) == 0 && !(ex != ex_end && ex->stock == js)) return;
            ex = trade_stock(js, tg, target_one(w[tg], c.pc[a], p.rates), c, a, book, ex, ex_end,
                             spare, sums);
        };
        for (std::size_t j = j0; j < j1; j += kLanes) {
            const std::size_t at = e * kUnit + (j - j0);
            if (j + kLanes > j1) {
                for (std::size_t js = j; js < j1; ++js) one_by_one(js, at + (js - j));
                continue;
            }
            // Stocks with other holders first, one by one; their lanes then
            // trade nothing (no group) and keep what these left.
            std::uint32_t many = 0;
            const std::size_t pushed = spare.size();
            while (ex != ex_end && ex->stock < j + kLanes) {
                const std::size_t js = ex->stock;
                many |= 0xffu << (8 * (js - j));
                one_by_one(js, at + (js - j));
            }
            std::uint32_t tgw, g0w;
            std::memcpy(&tgw, ids + j, sizeof tgw);
            std::memcpy(&g0w, groups + j, sizeof g0w);
            tgw &= ~many;
            g0w &= ~many;
            if ((tgw | g0w) == 0) continue;  // nothing held, nothing wanted
            std::uint32_t new_groups = 0;
            bool both_held = false;
            const Four four{j, at, tgw, g0w, many};
            for (int part = 0; part < kParts; ++part)
                new_groups |= trade_part(p, c, w, shares, four, part, sums, spare, both_held);
            std::uint32_t kept_groups;
            std::memcpy(&kept_groups, groups + j, sizeof kept_groups);
            new_groups = (new_groups & ~many) | (kept_groups & many);
            std::memcpy(groups + j, &new_groups, sizeof new_groups);
            // The other holders stay in stock order.
            if (many != 0 && both_held) {
                std::sort(spare.begin() + static_cast<std::ptrdiff_t>(pushed), spare.end(),
                          [](const Extra& x, const Extra& y) { return x.stock < y.stock; });
            }
        }
        extra.swap(spare);
    }
};

// Each entry point runs the always-inlined kernels at its own width; the
// AVX2 ones only where the machine has it.
template <int W>
void fill_at(const Plan& p, std::size_t u, std::size_t d0, std::size_t n, Cells& c) {
    GroupKernel<W>::fill(p, u, d0, n, c);
}
template <int W>
void trade_at(const Plan& p, std::size_t u, std::size_t e, std::size_t d, const Cells& c,
              Book& book, std::vector<Extra>& spare, ChunkSums* sums) {
    GroupKernel<W>::trade(p, u, e, d, c, book, spare, sums);
}
template <int W>
void fold_at(ChunkSums& sums, double* day) {
    GroupKernel<W>::fold(sums, day);
}
constexpr Kernels kPortable = {fill_at<2>, trade_at<2>, fold_at<2>};

#if defined(__x86_64__) && defined(__GNUC__)
#define TW_GROUP_AVX2 1
__attribute__((target("avx2"))) void fill_avx2(const Plan& p, std::size_t u, std::size_t d0,
                                               std::size_t n, Cells& c) {
    GroupKernel<4>::fill(p, u, d0, n, c);
}
__attribute__((target("avx2"))) void trade_avx2(const Plan& p, std::size_t u, std::size_t e,
                                                std::size_t d, const Cells& c, Book& book,
                                                std::vector<Extra>& spare, ChunkSums* sums) {
    GroupKernel<4>::trade(p, u, e, d, c, book, spare, sums);
}
__attribute__((target("avx2"))) void fold_avx2(ChunkSums& sums, double* day) {
    GroupKernel<4>::fold(sums, day);
}
constexpr Kernels kAvx2 = {fill_avx2, trade_avx2, fold_avx2};
#endif

Kernels kernels() {
#ifdef TW_GROUP_AVX2
    if (__builtin_cpu_supports("avx2")) return kAvx2;
#endif
    return kPortable;
}

}  // namespace trading
}  // namespace portfolio
}  // namespace tidewell
