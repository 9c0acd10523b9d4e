#include "backtest/portfolio/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "backtest/portfolio/rule.hpp"
#include "common/threads.hpp"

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

constexpr std::ptrdiff_t kDaySums = 5 * kGroup;

// One input array as the kernel reads it: where each stock's column starts and
// which row each date reads.
struct Source {
    std::vector<const char*> col;          // start of stock j's column
    std::ptrdiff_t row_stride = 0;         // bytes from one row to the next
    const std::ptrdiff_t* rows = nullptr;  // row of date i; null: row i
    bool adjacent_stocks = false;          // stock j's cell at col[0] + j * item size
    bool adjacent_dates = false;           // a stock's consecutive rows adjacent

    TW_INLINE std::ptrdiff_t offset(std::ptrdiff_t i) const {
        return (rows ? rows[i] : i) * row_stride;
    }
    TW_INLINE const char* at(std::ptrdiff_t j, std::ptrdiff_t i) const {
        return col[j] + offset(i);
    }
};

enum { kW, kPc, kCb, kCs, kClose, kBp, kSp, kSplit, kDiv, kSources };

template <typename T>
Source source_of(const StridedMatrix<T>& m, const std::ptrdiff_t* rows, std::size_t n_stocks) {
    Source s;
    const char* base = reinterpret_cast<const char*>(m.data);
    s.col.resize(n_stocks);
    for (std::size_t j = 0; j < n_stocks; ++j) {
        const std::ptrdiff_t c = m.cols ? m.cols[j] : static_cast<std::ptrdiff_t>(j);
        s.col[j] = base + c * m.col_stride;
    }
    s.row_stride = m.row_stride;
    s.rows = rows;
    s.adjacent_stocks = m.cols == nullptr && m.col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    s.adjacent_dates = m.row_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    return s;
}

struct Plan {
    Source src[kSources];
    Rates r;
    std::ptrdiff_t n_days = 0;
    std::ptrdiff_t n_stocks = 0;
    bool rows_contiguous = false;  // every array's stocks of a date adjacent, in order
    // Starts of the runs of dates over which every array's row advances by
    // one, then n_days.
    std::vector<std::ptrdiff_t> runs;
};

// Column base pointers of one array for the four stocks of a group.
struct Columns {
    const char* p[kGroup];
};

// The nine arrays of one group of four stocks of the chunk [.., j_end).
struct Group {
    Columns w, pc, cb, cs, close, bp, sp, split, div;
    bool active[kGroup];
    // The four stocks' cells of a date adjacent in every array (a selection of
    // columns is mostly runs of adjacent ones): read as vectors.
    bool adjacent = true;

    Group(const Plan& p, std::ptrdiff_t j0, std::ptrdiff_t j_end) {
        auto columns = [&](int k) {
            Columns out;
            // Lanes past the last stock repeat the first one; they are masked off.
            for (int l = 0; l < kGroup; ++l) out.p[l] = p.src[k].col[j0 + l < j_end ? j0 + l : j0];
            const std::ptrdiff_t item = k == kCb || k == kCs ? 1 : sizeof(double);
            for (int l = 1; l < kGroup; ++l) {
                adjacent = adjacent && j0 + l < j_end && out.p[l] == out.p[0] + l * item;
            }
            return out;
        };
        w = columns(kW);
        pc = columns(kPc);
        cb = columns(kCb);
        cs = columns(kCs);
        close = columns(kClose);
        bp = columns(kBp);
        sp = columns(kSp);
        split = columns(kSplit);
        div = columns(kDiv);
        for (int l = 0; l < kGroup; ++l) active[l] = j0 + l < j_end;
    }
};

template <int W>
struct Kernel : LaneRule<W> {
    typedef LaneRule<W> R;
    typedef typename R::O O;
    typedef typename R::V V;
    typedef typename R::I I;
    typedef typename R::Amounts Amounts;
    using R::amounts_of;
    using R::flags_at;
    using R::load;
    using R::settle;
    using R::store;
    using R::target_of;
    using R::trade;
    using R::transpose;
    static constexpr int kParts = kGroup / W;
    // Per-date sums: product k of lane l at [k * kGroup + l].
    static constexpr std::ptrdiff_t kDay = kDaySums;

    static TW_INLINE V gather(const Columns& c, int part, std::ptrdiff_t off) {
        V v;
        for (int l = 0; l < W; ++l) v[l] = load_double(c.p[part * W + l] + off);
        return v;
    }
    // W adjacent cells of the group's lanes part * W .. (Group::adjacent).
    static TW_INLINE V load_at(const Columns& c, int part, std::ptrdiff_t off) {
        return load(c.p[part * W] + off);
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

    // Date-major order: one row of every array per date (row-major inputs);
    // lanes are stocks. The stocks [j_begin, j_end) of one chunk; the date's
    // sums go to sums_out[i * kDay ..].
    static TW_INLINE void by_date(const Plan& p, std::ptrdiff_t j_begin, std::ptrdiff_t j_end,
                                  double* sums_out) {
        const Rates& r = p.r;
        std::vector<Group> groups;
        for (std::ptrdiff_t j0 = j_begin; j0 < j_end; j0 += kGroup)
            groups.emplace_back(p, j0, j_end);
        std::vector<double> held(groups.size() * kGroup, 0.0);
        const auto full = static_cast<std::size_t>((j_end - j_begin) / kGroup);
        for (std::ptrdiff_t i = 0; i < p.n_days; ++i) {
            V acc[kParts][5];
            for (auto& part : acc)
                for (auto& v : part) v = O::splat(0.0);
            std::size_t g = 0;
            if (p.rows_contiguous) {
                // Full groups of a row-major date: every array's row read in
                // place, one index for all nine.
                const auto* w = reinterpret_cast<const double*>(p.src[kW].at(j_begin, i));
                const auto* pc = reinterpret_cast<const double*>(p.src[kPc].at(j_begin, i));
                const auto* close = reinterpret_cast<const double*>(p.src[kClose].at(j_begin, i));
                const auto* bp = reinterpret_cast<const double*>(p.src[kBp].at(j_begin, i));
                const auto* sp = reinterpret_cast<const double*>(p.src[kSp].at(j_begin, i));
                const auto* split = reinterpret_cast<const double*>(p.src[kSplit].at(j_begin, i));
                const auto* div = reinterpret_cast<const double*>(p.src[kDiv].at(j_begin, i));
                const char* cb = p.src[kCb].at(j_begin, i);
                const char* cs = p.src[kCs].at(j_begin, i);
                const I all = O::isplat(-1);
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
                if (grp.adjacent) {
                    const I all = O::isplat(-1);
                    for (int part = 0; part < kParts; ++part) {
                        double* hp = held.data() + g * kGroup + part * W;
                        const V pc = load_at(grp.pc, part, p.src[kPc].offset(i));
                        const V target =
                            target_of(load_at(grp.w, part, p.src[kW].offset(i)), pc, all, r);
                        store(hp,
                              settle(target, load(hp),
                                     flags_at(grp.cb.p[part * W] + p.src[kCb].offset(i)),
                                     flags_at(grp.cs.p[part * W] + p.src[kCs].offset(i)), pc,
                                     load_at(grp.close, part, p.src[kClose].offset(i)),
                                     load_at(grp.bp, part, p.src[kBp].offset(i)),
                                     load_at(grp.sp, part, p.src[kSp].offset(i)),
                                     load_at(grp.split, part, p.src[kSplit].offset(i)),
                                     load_at(grp.div, part, p.src[kDiv].offset(i)), r, acc[part]));
                    }
                    continue;
                }
                for (int part = 0; part < kParts; ++part) {
                    double* hp = held.data() + g * kGroup + part * W;
                    const V pc = gather(grp.pc, part, p.src[kPc].offset(i));
                    const V target = target_of(gather(grp.w, part, p.src[kW].offset(i)), pc,
                                               active_mask(grp, part), r);
                    store(hp,
                          settle(target, load(hp), gather_flag(grp.cb, part, p.src[kCb].offset(i)),
                                 gather_flag(grp.cs, part, p.src[kCs].offset(i)), pc,
                                 gather(grp.close, part, p.src[kClose].offset(i)),
                                 gather(grp.bp, part, p.src[kBp].offset(i)),
                                 gather(grp.sp, part, p.src[kSp].offset(i)),
                                 gather(grp.split, part, p.src[kSplit].offset(i)),
                                 gather(grp.div, part, p.src[kDiv].offset(i)), r, acc[part]));
                }
            }
            double* sums = sums_out + i * kDay;
            for (int part = 0; part < kParts; ++part)
                for (int k = 0; k < 5; ++k) store(sums + k * kGroup + part * W, acc[part][k]);
        }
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
    static constexpr std::ptrdiff_t kBlock = 4096;
    static constexpr std::ptrdiff_t kChunk = 1024;
    static_assert(kChunk % W == 0 && kBlock % kChunk == 0, "chunks of whole vectors");
    // The buffer: value k (target, buy, hold, sell, dividend) of lane l, date e
    // of the chunk at [l * kLane + k * kValue + e]. Padded so that no two rows
    // written or read together lie a multiple of 4 KiB apart (same cache set,
    // and false store-to-load aliasing): a quarter faster here. The padding
    // also takes the spare lanes of a run shorter than a vector.
    static constexpr std::ptrdiff_t kValue = kChunk + 16;
    static constexpr std::ptrdiff_t kLane = 5 * kValue + 40;
    // Flag bytes: can_buy of lane l at [l * kFlags + e], cant_sell at
    // [(kGroup + l) * kFlags + e].
    static constexpr std::ptrdiff_t kFlags = kChunk + 64;

    // Targets, amounts and flags of W adjacent dates e .. e + W - 1 of one
    // stock, whose cells start at at[k] + d items.
    static TW_INLINE void fill_vector(const char* const* at, std::ptrdiff_t d, std::ptrdiff_t e,
                                      double* out, unsigned char* fb, unsigned char* fs, I act,
                                      const Rates& r) {
        const std::ptrdiff_t o = d * static_cast<std::ptrdiff_t>(sizeof(double));
        const V w = load(at[kW] + o);
        const V pc = load(at[kPc] + o);
        const Amounts a = amounts_of(pc, load(at[kClose] + o), load(at[kBp] + o), load(at[kSp] + o),
                                     load(at[kSplit] + o), load(at[kDiv] + o), r);
        store(out + e, target_of(w, pc, act, r));
        store(out + kValue + e, a.buy);
        store(out + 2 * kValue + e, a.hold);
        store(out + 3 * kValue + e, a.sell);
        store(out + 4 * kValue + e, a.div);
        std::memcpy(fb + e, at[kCb] + d, W);
        std::memcpy(fs + e, at[kCs] + d, W);
    }

    // The dates [a, b) of one stock, adjacent in every array from at[k] on.
    static TW_INLINE void fill_run(const char* const* at, std::ptrdiff_t a, std::ptrdiff_t b,
                                   double* out, unsigned char* fb, unsigned char* fs, I act,
                                   const Rates& r) {
        if (b - a >= W) {
            // The last vector may overlap the one before; it writes the same.
            for (std::ptrdiff_t e = a;;) {
                fill_vector(at, e - a, e, out, fb, fs, act, r);
                if (e + W >= b) break;
                e = e + 2 * W <= b ? e + W : b - W;
            }
            return;
        }
        // Fewer dates than lanes: the spare lanes repeat the last date and land
        // past b, where the next run (or the padding) takes them.
        constexpr std::ptrdiff_t D = sizeof(double);
        char cells[kSources][W * D];
        const char* local[kSources];
        for (int k = 0; k < kSources; ++k) {
            const std::ptrdiff_t item = k == kCb || k == kCs ? 1 : D;
            for (std::ptrdiff_t s = 0; s < W; ++s) {
                const std::ptrdiff_t d = s < b - a ? s : b - a - 1;
                std::memcpy(cells[k] + s * item, at[k] + d * item, static_cast<std::size_t>(item));
            }
            local[k] = cells[k];
        }
        fill_vector(local, 0, a, out, fb, fs, act, r);
    }

    static TW_INLINE void by_stock(const Plan& p, std::ptrdiff_t j_begin, std::ptrdiff_t j_end,
                                   double* sums_out) {
        const Rates& r = p.r;
        const std::ptrdiff_t n_days = p.n_days;
        const std::ptrdiff_t n_groups = (j_end - j_begin + kGroup - 1) / kGroup;
        std::vector<double> held(static_cast<std::size_t>(n_groups * kGroup), 0.0);
        std::vector<double> buffer(static_cast<std::size_t>(kGroup * kLane));
        std::vector<unsigned char> flag_bytes(static_cast<std::size_t>(2 * kGroup * kFlags));
        for (std::ptrdiff_t i0 = 0; i0 < n_days; i0 += kBlock) {
            const std::ptrdiff_t n = i0 + kBlock < n_days ? kBlock : n_days - i0;
            for (std::ptrdiff_t g = 0; g < n_groups; ++g) {
                const std::ptrdiff_t j0 = j_begin + g * kGroup;
                std::ptrdiff_t col[kGroup];
                I active[kParts];
                for (int l = 0; l < kGroup; ++l) {
                    // Lanes past the last stock repeat the first one, with no target.
                    col[l] = j0 + l < j_end ? j0 + l : j0;
                    active[l / W][l % W] = j0 + l < j_end ? -1 : 0;
                }
                V h[kParts];
                for (int part = 0; part < kParts; ++part)
                    h[part] = load(held.data() + g * kGroup + part * W);
                for (std::ptrdiff_t c0 = 0; c0 < n; c0 += kChunk) {
                    const std::ptrdiff_t m = c0 + kChunk < n ? kChunk : n - c0;
                    const std::ptrdiff_t mv = m - m % W;
                    const std::ptrdiff_t first = i0 + c0;
                    const std::size_t run0 = static_cast<std::size_t>(
                        std::upper_bound(p.runs.begin(), p.runs.end(), first) - p.runs.begin() - 1);
                    // Targets and per-share amounts, one stock at a time, one
                    // run of adjacent rows at a time.
                    for (int l = 0; l < kGroup; ++l) {
                        const I act = O::isplat(active[l / W][l % W]);
                        double* out = buffer.data() + l * kLane;
                        unsigned char* fb = flag_bytes.data() + l * kFlags;
                        unsigned char* fs = flag_bytes.data() + (kGroup + l) * kFlags;
                        for (std::size_t q = run0; p.runs[q] < first + m; ++q) {
                            const std::ptrdiff_t a =
                                (p.runs[q] > first ? p.runs[q] : first) - first;
                            const std::ptrdiff_t b =
                                (p.runs[q + 1] < first + m ? p.runs[q + 1] : first + m) - first;
                            const char* at[kSources];
                            for (int k = 0; k < kSources; ++k)
                                at[k] = p.src[k].at(col[l], first + a);
                            fill_run(at, a, b, out, fb, fs, act, r);
                        }
                    }
                    // The holdings, W dates at a time for each vector of the group.
                    for (int part = 0; part < kParts; ++part) {
                        const double* src = buffer.data() + part * W * kLane;
                        double* a = sums_out + (i0 + c0) * kDay + part * W;
                        V hp = h[part];
                        for (std::ptrdiff_t e = 0; e < mv; e += W) {
                            V x[5][W];
                            for (int k = 0; k < 5; ++k) {
                                for (int s = 0; s < W; ++s)
                                    x[k][s] = load(src + s * kLane + k * kValue + e);
                                transpose(x[k]);
                            }
                            I fw, buy_byte, sell_byte;
                            for (int s = 0; s < W; ++s) {
                                const std::ptrdiff_t l = part * W + s;
                                fw[s] = flag_word(reinterpret_cast<const char*>(flag_bytes.data()) +
                                                      l * kFlags + e,
                                                  reinterpret_cast<const char*>(flag_bytes.data()) +
                                                      (kGroup + l) * kFlags + e);
                            }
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
                    // The last dates of the chunk, one date at a time.
                    for (std::ptrdiff_t e = mv; e < m; ++e) {
                        for (int part = 0; part < kParts; ++part) {
                            double cells[5][W];
                            std::int64_t buy_lanes[W], sell_lanes[W];
                            for (int s = 0; s < W; ++s) {
                                const std::ptrdiff_t l = part * W + s;
                                for (int k = 0; k < 5; ++k)
                                    cells[k][s] = buffer[static_cast<std::size_t>(l * kLane +
                                                                                  k * kValue + e)];
                                buy_lanes[s] =
                                    flag_bytes[static_cast<std::size_t>(l * kFlags + e)] ? -1 : 0;
                                sell_lanes[s] =
                                    flag_bytes[static_cast<std::size_t>((kGroup + l) * kFlags + e)]
                                        ? 0
                                        : -1;
                            }
                            V x[5];
                            for (int k = 0; k < 5; ++k) x[k] = load(cells[k]);
                            I buy_ok, sell_ok;
                            std::memcpy(&buy_ok, buy_lanes, sizeof buy_ok);
                            std::memcpy(&sell_ok, sell_lanes, sizeof sell_ok);
                            double* a = sums_out + (i0 + c0 + e) * kDay + part * W;
                            V sums[5];
                            for (int k = 0; k < 5; ++k) sums[k] = load(a + k * kGroup);
                            h[part] =
                                trade(x[0], h[part], buy_ok, sell_ok, x[1], x[2], x[3], x[4], sums);
                            for (int k = 0; k < 5; ++k) store(a + k * kGroup, sums[k]);
                        }
                    }
                }
                for (int part = 0; part < kParts; ++part)
                    store(held.data() + g * kGroup + part * W, h[part]);
            }
        }
    }

    // One chunk of stocks over every date; its per-date sums (zero on entry)
    // go to sums_out[i * kDay ..].
    static TW_INLINE void chunk(const Plan& p, bool stock_major, std::ptrdiff_t c,
                                double* sums_out) {
        const std::ptrdiff_t j_begin = c * static_cast<std::ptrdiff_t>(kStockChunk);
        const std::ptrdiff_t j_end = j_begin + static_cast<std::ptrdiff_t>(kStockChunk) < p.n_stocks
                                         ? j_begin + static_cast<std::ptrdiff_t>(kStockChunk)
                                         : p.n_stocks;
        if (stock_major) {
            by_stock(p, j_begin, j_end, sums_out);
        } else {
            by_date(p, j_begin, j_end, sums_out);
        }
    }
};

typedef void (*ChunkFn)(const Plan&, bool, std::ptrdiff_t, double*);

void chunk_portable(const Plan& p, bool stock_major, std::ptrdiff_t c, double* sums_out) {
    Kernel<2>::chunk(p, stock_major, c, sums_out);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TW_HAVE_AVX2_PATH 1
__attribute__((target("avx2"))) void chunk_avx2(const Plan& p, bool stock_major, std::ptrdiff_t c,
                                                double* sums_out) {
    Kernel<4>::chunk(p, stock_major, c, sums_out);
}
#endif

// Each product's four lanes added in lane order, then the five products left
// to right.
double day_total(const double* acc) {
    double p[5];
    for (int k = 0; k < 5; ++k) {
        const double* a = acc + k * kGroup;
        double t = a[0];
        for (int lane = 1; lane < kGroup; ++lane) t = t + a[lane];
        p[k] = t;
    }
    return (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
}

std::atomic<unsigned> g_engine_threads{0};   // set_engine_threads; 0: the default
std::atomic<unsigned> g_default_threads{0};  // set_default_engine_threads; 0: the CPUs

}  // namespace

unsigned engine_threads() {
    const unsigned set = g_engine_threads.load();
    if (set != 0) return set;
    const unsigned by_default = g_default_threads.load();
    return by_default != 0 ? by_default : usable_cpus();
}

void set_engine_threads(unsigned n) {
    g_engine_threads.store(n);
}

void set_default_engine_threads(unsigned n) {
    g_default_threads.store(n);
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
    run_parallel(n, threads, fn);
}

void rows_with_values(const StridedMatrix<double>& m, std::size_t rows, std::size_t cols,
                      bool* out) {
    for (std::size_t i = 0; i < rows; ++i) out[i] = false;
    const char* base = reinterpret_cast<const char*>(m.data);
    if (column_major(m)) {
        // Column by column, only over the rows still without a value: after a
        // few columns that is the rows without any weight, a short list.
        std::vector<std::size_t> pending(rows);
        for (std::size_t i = 0; i < rows; ++i) pending[i] = i;
        auto has_value = [&](std::size_t i, std::size_t j) {
            const double v = load_double(base + static_cast<std::ptrdiff_t>(j) * m.col_stride +
                                         static_cast<std::ptrdiff_t>(i) * m.row_stride);
            return v == v;
        };
        constexpr std::size_t kShortList = 64;
        std::size_t j = 0;
        for (; j < cols && pending.size() > kShortList; ++j) {
            std::size_t kept = 0;
            for (const std::size_t i : pending) {
                if (has_value(i, j)) {
                    out[i] = true;
                } else {
                    pending[kept++] = i;
                }
            }
            pending.resize(kept);
        }
        // The short list against the remaining columns, in blocks of columns
        // on the engine's threads; each block notes what it finds.
        constexpr std::size_t kColumnBlock = 256;
        if (!pending.empty() && j < cols) {
            const std::size_t n_blocks = (cols - j + kColumnBlock - 1) / kColumnBlock;
            std::vector<std::vector<char>> found(n_blocks, std::vector<char>(pending.size(), 0));
            run_parallel(n_blocks, engine_threads(), [&](std::size_t k) {
                const std::size_t j_end = std::min(cols, j + (k + 1) * kColumnBlock);
                for (std::size_t c = j + k * kColumnBlock; c < j_end; ++c) {
                    for (std::size_t q = 0; q < pending.size(); ++q) {
                        found[k][q] = found[k][q] || has_value(pending[q], c);
                    }
                }
            });
            for (const auto& block : found) {
                for (std::size_t q = 0; q < pending.size(); ++q) {
                    if (block[q]) out[pending[q]] = true;
                }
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

void columns_with_values(const StridedMatrix<double>& m, std::size_t rows, std::size_t cols,
                         bool* out) {
    const char* base = reinterpret_cast<const char*>(m.data);
    for (std::size_t j = 0; j < cols; ++j) {
        const char* p = base + static_cast<std::ptrdiff_t>(j) * m.col_stride;
        bool found = false;
        for (std::size_t i = 0; i < rows && !found; ++i, p += m.row_stride) {
            const double v = load_double(p);
            found = v == v;
        }
        out[j] = found;
    }
}

void vwap_daily_cash(const EngineInput& in, double* daily_cash) {
    for (std::size_t i = 0; i < in.n_days; ++i) daily_cash[i] = 0.0;
    if (in.n_days == 0 || in.n_stocks == 0) return;
    Plan p;
    // The fee multipliers are computed once, as the scalar rule does.
    p.r = Rates{in.total_money, in.lot_size, 1.0 + in.fee, (1.0 - in.fee) - in.rule_fee};
    p.n_days = static_cast<std::ptrdiff_t>(in.n_days);
    p.n_stocks = static_cast<std::ptrdiff_t>(in.n_stocks);
    const std::size_t n = in.n_stocks;
    p.src[kW] = source_of(in.signal, in.signal.rows ? in.signal.rows : in.signal_rows, n);
    p.src[kPc] = source_of(in.prev_close, in.prev_close.rows, n);
    p.src[kCb] = source_of(in.can_buy, in.can_buy.rows, n);
    p.src[kCs] = source_of(in.cant_sell, in.cant_sell.rows, n);
    p.src[kClose] = source_of(in.close, in.close.rows, n);
    p.src[kBp] = source_of(in.buy_price, in.buy_price.rows, n);
    p.src[kSp] = source_of(in.sell_price, in.sell_price.rows, n);
    p.src[kSplit] = source_of(in.split, in.split.rows, n);
    p.src[kDiv] = source_of(in.dividend, in.dividend.rows, n);
    bool columns_contiguous = true;
    p.rows_contiguous = true;
    for (const Source& s : p.src) {
        p.rows_contiguous = p.rows_contiguous && s.adjacent_stocks;
        columns_contiguous = columns_contiguous && s.adjacent_dates;
    }
    // Walk memory in the order most arrays are laid out in.
    const int column_majors =
        column_major(in.signal) + column_major(in.prev_close) + column_major(in.can_buy) +
        column_major(in.cant_sell) + column_major(in.close) + column_major(in.buy_price) +
        column_major(in.sell_price) + column_major(in.split) + column_major(in.dividend);
    const bool stock_major = column_majors >= 5 && columns_contiguous;
    if (stock_major) {
        p.runs.push_back(0);
        for (std::ptrdiff_t i = 1; i < p.n_days; ++i) {
            for (const Source& s : p.src) {
                if (s.rows && s.rows[i] != s.rows[i - 1] + 1) {
                    p.runs.push_back(i);
                    break;
                }
            }
        }
        p.runs.push_back(p.n_days);
    }
    ChunkFn fn = chunk_portable;
#ifdef TW_HAVE_AVX2_PATH
    if (__builtin_cpu_supports("avx2")) fn = chunk_avx2;
#endif
    const std::size_t n_chunks = (n + kStockChunk - 1) / kStockChunk;
    const std::size_t per_chunk = in.n_days * static_cast<std::size_t>(kDaySums);
    std::vector<double> sums(n_chunks * per_chunk, 0.0);
    run_parallel(n_chunks, in.threads != 0 ? in.threads : engine_threads(), [&](std::size_t c) {
        fn(p, stock_major, static_cast<std::ptrdiff_t>(c), sums.data() + c * per_chunk);
    });
    // The chunks' sums added in chunk order, whoever computed them.
    for (std::size_t i = 0; i < in.n_days; ++i) {
        double day[kDaySums];
        const double* first = sums.data() + i * static_cast<std::size_t>(kDaySums);
        for (std::ptrdiff_t q = 0; q < kDaySums; ++q) day[q] = first[q];
        for (std::size_t c = 1; c < n_chunks; ++c) {
            const double* more = first + c * per_chunk;
            for (std::ptrdiff_t q = 0; q < kDaySums; ++q) day[q] = day[q] + more[q];
        }
        daily_cash[i] = day_total(day);
    }
}

}  // namespace portfolio
}  // namespace tidewell
