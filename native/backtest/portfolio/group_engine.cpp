#include "backtest/portfolio/group_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace tidewell {
namespace portfolio {

namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Products per date (bought, kept, kept dividend, sold, sold dividend) and the
// strategy engine's lanes: stock j is added into lane j % 4.
constexpr std::size_t kProducts = 5;
constexpr std::size_t kLanes = 4;
constexpr std::size_t kDay = kProducts * kLanes;
// Group ids are bytes (0 = in no group), so at most 255 groups.
constexpr std::size_t kMaxGroups = 255;
constexpr std::size_t kMaskWords = (kMaxGroups + 63) / 64;

template <typename T>
inline T at(const StridedMatrix<T>& m, std::size_t i, std::size_t j) {
    T v;
    std::memcpy(&v,
                reinterpret_cast<const char*>(m.data) +
                    static_cast<std::ptrdiff_t>(i) * m.row_stride +
                    static_cast<std::ptrdiff_t>(j) * m.col_stride,
                sizeof v);
    return v;
}

// ---------------------------------------------------------------- grouping

struct Ranked {
    double key;
    std::int32_t stock;
};

// Ranks the members of one factor row; fills group ids, sizes and the IC.
class RowRanker {
  public:
    explicit RowRanker(const GroupInput& in) : in_(in) {}

    void rank_row(std::size_t k, std::uint8_t* group_of, GroupOutput& out) {
        const std::size_t n_stocks = in_.n_stocks, n_rows = in_.n_rows, G = in_.n_groups;
        items_.clear();
        for (std::size_t j = 0; j < n_stocks; ++j) {
            const double f = at(in_.factor, k, j);
            const double v = at(in_.valid, k, j);
            if (std::isfinite(f) && v == v && v != 0.0) {
                items_.push_back({f, static_cast<std::int32_t>(j)});
            }
        }
        // Ties keep the column order, so groups differ in size by one at most.
        if (in_.ascending) {
            std::sort(items_.begin(), items_.end(), [](const Ranked& a, const Ranked& b) {
                return a.key < b.key || (a.key == b.key && a.stock < b.stock);
            });
        } else {
            std::sort(items_.begin(), items_.end(), [](const Ranked& a, const Ranked& b) {
                return a.key > b.key || (a.key == b.key && a.stock < b.stock);
            });
        }
        const std::size_t n = items_.size();
        out.members[k] = static_cast<std::int64_t>(n);
        std::int64_t* sizes = out.sizes.data() + k * G;
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t g = r * G / n;
            group_of[static_cast<std::size_t>(items_[r].stock) * n_rows + k] =
                static_cast<std::uint8_t>(g + 1);
            ++sizes[g];
        }
        out.rank_ic[k] = in_.forward.data ? rank_ic(k) : kNaN;
    }

  private:
    // Spearman correlation of the factor and the forward-return ranks over the
    // members that have both, each ranked among those (ties share the mean rank).
    double rank_ic(std::size_t k) {
        pairs_.clear();
        for (const Ranked& it : items_) {
            const double f = at(in_.forward, k, static_cast<std::size_t>(it.stock));
            if (std::isfinite(f)) pairs_.push_back({it.key, f});
        }
        const std::size_t m = pairs_.size();
        if (m < 2) return kNaN;
        factor_rank_.assign(m, 0.0);
        // pairs_ are in the ranking order; ranks count from the smallest value.
        for (std::size_t a = 0; a < m;) {
            std::size_t b = a + 1;
            while (b < m && pairs_[b].first == pairs_[a].first) ++b;
            const double r = in_.ascending
                                 ? static_cast<double>(a + b + 1) / 2.0
                                 : static_cast<double>(m) - static_cast<double>(a + b - 1) / 2.0;
            for (std::size_t t = a; t < b; ++t) factor_rank_[t] = r;
            a = b;
        }
        order_.resize(m);
        for (std::size_t t = 0; t < m; ++t) order_[t] = static_cast<std::int32_t>(t);
        std::sort(order_.begin(), order_.end(), [this](std::int32_t x, std::int32_t y) {
            return pairs_[x].second < pairs_[y].second;
        });
        forward_rank_.assign(m, 0.0);
        for (std::size_t a = 0; a < m;) {
            std::size_t b = a + 1;
            while (b < m && pairs_[order_[b]].second == pairs_[order_[a]].second) ++b;
            const double r = static_cast<double>(a + b + 1) / 2.0;
            for (std::size_t t = a; t < b; ++t) forward_rank_[order_[t]] = r;
            a = b;
        }
        const double mean = static_cast<double>(m + 1) / 2.0;
        double cov = 0.0, var_f = 0.0, var_r = 0.0;
        for (std::size_t t = 0; t < m; ++t) {
            const double df = factor_rank_[t] - mean, dr = forward_rank_[t] - mean;
            cov += df * dr;
            var_f += df * df;
            var_r += dr * dr;
        }
        if (!(var_f > 0.0) || !(var_r > 0.0)) return kNaN;
        return cov / std::sqrt(var_f * var_r);
    }

    const GroupInput& in_;
    std::vector<Ranked> items_;
    std::vector<std::pair<double, double>> pairs_;
    std::vector<double> factor_rank_, forward_rank_;
    std::vector<std::int32_t> order_;
};

// Rows in chunks of 64 per thread, so that no two threads write one cache line
// of the stock-major group ids.
void rank_rows(const GroupInput& in, std::uint8_t* group_of, GroupOutput& out) {
    const std::size_t n_rows = in.n_rows;
    const std::size_t work = n_rows * in.n_stocks;
    std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    threads = std::min<std::size_t>({threads, 4, (n_rows + 63) / 64, work / 200000 + 1});
    auto body = [&](std::size_t t) {
        RowRanker ranker(in);
        for (std::size_t k0 = t * 64; k0 < n_rows; k0 += threads * 64) {
            for (std::size_t k = k0; k < std::min(n_rows, k0 + 64); ++k) {
                ranker.rank_row(k, group_of, out);
            }
        }
    };
    if (threads <= 1) {
        body(0);
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(body, t);
    body(0);
    for (auto& th : pool) th.join();
}

// ---------------------------------------------------------------- trading

// One cell of the strategy engine's rule, written out for a single stock.
struct Rule {
    double total_money, lot, buy_mult, sell_mult;

    static double clean(double x) {
        if (x != x) return 0.0;
        if (x > kMaxDouble) return kMaxDouble;
        if (x < -kMaxDouble) return -kMaxDouble;
        return x;
    }

    double target(double w, double pc) const {
        if (!(std::fabs(w) <= kMaxDouble && pc > 0.0 && pc <= kMaxDouble)) return 0.0;
        const double raw = (total_money * w) / (pc * lot);
        return std::floor(raw) * lot + 0.0;
    }
};

struct Amounts {
    double buy, hold, sell, div;
    bool buy_ok, sell_ok;
};

// Holdings of every (stock, group) pair and the groups each stock is held by.
struct Book {
    std::size_t n_groups;
    std::vector<double> held;          // stock x group
    std::vector<std::uint64_t> masks;  // stock x kMaskWords

    Book(std::size_t n_stocks, std::size_t groups)
        : n_groups(groups), held(n_stocks * groups, 0.0), masks(n_stocks * kMaskWords, 0) {}
};

class Trader {
  public:
    Trader(const GroupInput& in, const std::uint8_t* group_of, const std::vector<double>& weights,
           const std::vector<std::int64_t>& signal, std::size_t first, double* acc)
        : in_(in),
          group_of_(group_of),
          weights_(weights),
          signal_(signal),
          first_(first),
          acc_(acc),
          rule_{in.total_money, in.lot_size, 1.0 + in.fee, (1.0 - in.fee) - in.rule_fee},
          book_(in.n_stocks, in.n_groups) {}

    // Calendar date i of stock j.
    void cell(std::size_t i, std::size_t j) {
        const std::size_t G = in_.n_groups;
        const std::size_t s = static_cast<std::size_t>(signal_[i]);
        const unsigned tg = group_of_[j * in_.n_rows + s];
        std::uint64_t* mask = book_.masks.data() + j * kMaskWords;
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < kMaskWords; ++w) any |= mask[w];
        if (any == 0 && tg == 0) return;  // nothing held, nothing wanted: every product is 0

        const double pc = at(in_.prev_close, i, j);
        const Amounts a = amounts(i, j, pc);
        double* held = book_.held.data() + j * G;
        double* acc = acc_ + (i - first_) * kDay + (j % kLanes);
        const std::size_t group_stride = (in_.n_days - first_) * kDay;
        if (tg != 0) {
            const std::size_t g = tg - 1;
            trade(rule_.target(weights_[s * G + g], pc), held[g], a, acc + g * group_stride);
            set_bit(mask, g, held[g] != 0.0);
        }
        for (std::size_t w = 0; w < kMaskWords; ++w) {
            std::uint64_t bits = mask[w];
            while (bits) {
                const std::size_t g = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                if (g + 1 == tg) continue;
                trade(0.0, held[g], a, acc + g * group_stride);
                set_bit(mask, g, held[g] != 0.0);
            }
        }
    }

  private:
    static void set_bit(std::uint64_t* mask, std::size_t g, bool on) {
        const std::uint64_t bit = std::uint64_t{1} << (g % 64);
        if (on) {
            mask[g / 64] |= bit;
        } else {
            mask[g / 64] &= ~bit;
        }
    }

    Amounts amounts(std::size_t i, std::size_t j, double pc) const {
        const double close = at(in_.close, i, j);
        const double bp = at(in_.buy_price, i, j);
        const double sp = at(in_.sell_price, i, j);
        const double split = at(in_.split, i, j);
        const double div = at(in_.dividend, i, j);
        const double split_eff = split == split ? split : 1.0;
        Amounts a;
        a.div = Rule::clean(div == div ? div : 0.0);
        a.buy = Rule::clean(close - bp * rule_.buy_mult);
        a.hold = Rule::clean(split_eff * close - pc);
        a.sell = Rule::clean((split_eff * sp) * rule_.sell_mult - pc);
        a.buy_ok = at(in_.can_buy, i, j) != 0;
        a.sell_ok = at(in_.cant_sell, i, j) == 0;
        return a;
    }

    static void trade(double target, double& held, const Amounts& a, double* acc) {
        const double diff = target - held;
        const double bought = diff > 0.0 && a.buy_ok ? diff : 0.0;
        const double sold = diff < 0.0 && a.sell_ok ? -diff : 0.0;
        const double kept = held - sold;
        acc[0 * kLanes] += bought * a.buy;
        acc[1 * kLanes] += kept * a.hold;
        acc[2 * kLanes] += kept * a.div;
        acc[3 * kLanes] += sold * a.sell;
        acc[4 * kLanes] += sold * a.div;
        held = kept + bought;
    }

    const GroupInput& in_;
    const std::uint8_t* group_of_;
    const std::vector<double>& weights_;
    const std::vector<std::int64_t>& signal_;
    std::size_t first_;
    double* acc_;
    Rule rule_;
    Book book_;
};

template <typename T>
bool column_major(const StridedMatrix<T>& m) {
    return std::llabs(static_cast<long long>(m.row_stride)) <
           std::llabs(static_cast<long long>(m.col_stride));
}

bool stock_major(const GroupInput& in) {
    const int votes = column_major(in.prev_close) + column_major(in.can_buy) +
                      column_major(in.cant_sell) + column_major(in.close) +
                      column_major(in.buy_price) + column_major(in.sell_price) +
                      column_major(in.split) + column_major(in.dividend);
    return votes >= 4;
}

}  // namespace

void factor_group_run(const GroupInput& in, GroupOutput& out) {
    const std::size_t K = in.n_rows, D = in.n_days, N = in.n_stocks, G = in.n_groups;
    out.members.assign(K, 0);
    out.sizes.assign(K * G, 0);
    out.rank_ic.assign(K, kNaN);
    out.groups.clear();
    out.first_day = D;
    out.daily_cash.clear();
    if (G == 0 || G > kMaxGroups) return;

    out.groups.assign(N * K, 0);
    if (K > 0 && N > 0) rank_rows(in, out.groups.data(), out);

    // Date i trades towards the last row with members dated before it; a row
    // without members changes nothing.
    std::vector<std::int64_t> signal(D, -1);
    std::int64_t last = -1;
    std::size_t next = 0;
    for (std::size_t k = 0; k < K; ++k) {
        if (out.members[k] == 0) continue;
        const auto p = static_cast<std::size_t>(in.positions[k]);
        for (std::size_t i = next; i <= p && i < D; ++i) signal[i] = last;
        if (last < 0) out.first_day = p + 1;
        last = static_cast<std::int64_t>(k);
        next = p + 1;
    }
    for (std::size_t i = next; i < D; ++i) signal[i] = last;
    if (out.first_day >= D) {
        out.first_day = D;
        return;
    }
    const std::size_t first = out.first_day, days = D - first;

    std::vector<double> weights(K * G, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t g = 0; g < G; ++g) {
            const std::int64_t size = out.sizes[k * G + g];
            if (size > 0) weights[k * G + g] = 1.0 / static_cast<double>(size);
        }
    }

    std::vector<double> acc(G * days * kDay, 0.0);
    Trader trader(in, out.groups.data(), weights, signal, first, acc.data());
    if (stock_major(in)) {
        for (std::size_t j = 0; j < N; ++j)
            for (std::size_t i = first; i < D; ++i) trader.cell(i, j);
    } else {
        for (std::size_t i = first; i < D; ++i)
            for (std::size_t j = 0; j < N; ++j) trader.cell(i, j);
    }

    // Each product's lanes in lane order, then the products left to right.
    out.daily_cash.assign(days * G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t d = 0; d < days; ++d) {
            const double* a = acc.data() + (g * days + d) * kDay;
            double p[kProducts];
            for (std::size_t k = 0; k < kProducts; ++k) {
                const double* lane = a + k * kLanes;
                p[k] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
            }
            out.daily_cash[d * G + g] = (((p[0] + p[1]) + p[2]) + p[3]) + p[4];
        }
    }
}

}  // namespace portfolio
}  // namespace tidewell
