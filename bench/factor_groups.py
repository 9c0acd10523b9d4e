"""Factor-group backtest core at full-market size, beside a strategy run and a numpy version.

    PYTHONPATH=src .venv/bin/python bench/factor_groups.py [--days N] [--stocks M] [--groups G]

Prints, measured in the same run on the same data (250 dates x 5,000 stocks,
random-walk prices with suspensions, limits, splits and dividends, a random
factor with gaps and ties):

* `run_alpha_vwap_backtest_core` with 20 groups and no chart, beside one
  `run_strategy_backtest_core` without charts on the same window (goal: the
  group run takes at most 3 times the strategy run);
* the same grouping rule and trading rule written with pandas and numpy
  (ranking with pandas, the trading of all groups vectorised per date), its
  results checked equal to ours;
* the breakdown of our run: alignment of the tables, the native pass, the rest.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as portfolio

sys.path.insert(0, str(Path(__file__).resolve().parent))
from portfolio_engine import best_of, make_market  # noqa: E402

TOTAL_MONEY, FEE, RULE_FEE, LOT = 1e8, 1e-4, 5e-4, 200


def make_inputs(n_days: int, n_stocks: int, seed: int = 11):
    market = make_market(n_days, n_stocks, seed=seed)
    weights = market.pop("signal_matrix")
    rng = np.random.default_rng(seed)
    close = market["close_price"]
    valid = close * 0.0 + 1.0
    factor = pd.DataFrame(rng.normal(size=close.shape), index=close.index, columns=close.columns)
    factor = factor.mask(rng.random(close.shape) < 0.05)
    factor = factor.mask(rng.random(close.shape) < 0.02, 0.0)
    forward = pd.DataFrame(rng.normal(size=close.shape), index=close.index,
                           columns=close.columns).rank(axis=1)
    return market, weights, factor, valid, forward


def group_kwargs(market, factor, valid, forward, group_num):
    return dict(factor_matrix=factor, industry_matrix=None, close_price_valid=valid,
                benchmark_dict={}, forward_return_rank_cache=forward, open_price=None,
                benchmark_names="000852", rolling_window=0, ascending=False,
                group_num=group_num, total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE,
                plot_image_kind="long", plot_save_path=None, factor_name="factor",
                plot_title=None, **market)


# --------------------------------------------------------------------- reference

def numpy_groups(market, factor, valid, forward, group_num, ascending=False):
    """The grouping rule with pandas, the trading rule with numpy for all groups per date."""
    ok = np.isfinite(factor) & valid.notna() & (valid != 0)
    masked = factor.where(ok)
    rank = masked.rank(axis=1, method="first", ascending=ascending) - 1
    n = ok.sum(axis=1)
    usable = n > 0
    group = np.floor(rank.mul(group_num).div(n.where(usable), axis=0))
    group = group[usable]
    gid = group.to_numpy()
    sizes = np.stack([(gid == g).sum(axis=1) for g in range(group_num)], axis=1)

    with np.errstate(invalid="ignore", divide="ignore"):
        spear = []
        for date in group.index:
            pair = pd.DataFrame({"f": masked.loc[date], "r": forward.loc[date]}).dropna().rank()
            spear.append(pair["f"].corr(pair["r"]) if len(pair) > 1 else np.nan)
    rank_ic = pd.Series(spear, index=group.index, name="rank_ic")

    dates = market["close_price"].index
    start = dates.get_loc(group.index[0])
    signal_pos = np.searchsorted(dates.get_indexer(group.index), np.arange(len(dates)),
                                 side="left") - 1
    arrays = _core._build_market_arrays(dates, factor.columns, **market)
    c = {k: np.ascontiguousarray(v) for k, v in arrays.items()}
    n_stocks = factor.shape[1]
    held = np.zeros((group_num, n_stocks))
    cash = np.zeros((len(dates) - start - 1, group_num))
    buy_mult, sell_mult = 1 + FEE, (1 - FEE) - RULE_FEE
    groups = np.arange(group_num)[:, None]
    for i in range(start + 1, len(dates)):
        s = signal_pos[i]
        member = gid[s][None, :] == groups
        with np.errstate(invalid="ignore", divide="ignore"):
            w = np.where(member, 1.0 / sizes[s][:, None], 0.0)
        pc = c["prev_close_arr"][i]
        ok_pc = np.isfinite(pc) & (pc > 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            raw = (TOTAL_MONEY * w) / (pc * LOT)
        target = np.where(ok_pc, np.floor(raw) * LOT, 0.0)
        diff = target - held
        bought = np.where((diff > 0) & c["can_buy_arr"][i], diff, 0.0)
        sold = np.where((diff < 0) & ~c["cant_sell_arr"][i], -diff, 0.0)
        kept = held - sold
        held = kept + bought
        close = c["close_arr"][i]
        split = c["split_arr"][i]
        split_eff = np.where(np.isnan(split), 1.0, split)
        dividend = np.nan_to_num(c["dividend_arr"][i], nan=0.0)
        buy_c = np.nan_to_num(close - c["buy_price_arr"][i] * buy_mult, nan=0.0)
        hold_c = np.nan_to_num(split_eff * close - pc, nan=0.0)
        sell_c = np.nan_to_num((split_eff * c["sell_price_arr"][i]) * sell_mult - pc, nan=0.0)
        cash[i - start - 1] = (bought @ buy_c + kept @ hold_c + kept @ dividend + sold @ sell_c
                               + sold @ dividend)
    daily = pd.DataFrame(cash / TOTAL_MONEY, index=dates[start + 1:],
                         columns=pd.Index(range(1, group_num + 1), name="group"))
    return daily, rank_ic


# ------------------------------------------------------------------------ timing

def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--days", type=int, default=250)
    ap.add_argument("--stocks", type=int, default=5000)
    ap.add_argument("--groups", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    market, weights, factor, valid, forward = make_inputs(args.days, args.stocks)
    print(f"factor-group core: {args.days} dates x {args.stocks} stocks, {args.groups} groups")
    kwargs = group_kwargs(market, factor, valid, forward, args.groups)

    t_group, res = best_of(lambda: _core.run_alpha_vwap_backtest_core(**kwargs), args.repeat)
    t_strategy, _ = best_of(lambda: portfolio.run_strategy_backtest_core(
        strategy_matrix=weights, benchmark_dict={}, benchmark_names="000852", rolling_window=0,
        total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE, plot_image_kind=None,
        plot_save_path=None, strategy_name="strategy", plot_title=None, **market), args.repeat)
    t_numpy, (ref_daily, ref_ic) = best_of(
        lambda: numpy_groups(market, factor, valid, forward, args.groups), 1)

    np.testing.assert_allclose(res.group_daily_return.to_numpy(), ref_daily.to_numpy(),
                               rtol=1e-9, atol=1e-15)
    assert res.group_daily_return.index.equals(ref_daily.index)
    np.testing.assert_allclose(res.rank_ic.to_numpy(), ref_ic.to_numpy(), rtol=1e-9,
                               atol=1e-15)
    diff = np.nanmax(np.abs(res.group_daily_return.to_numpy() - ref_daily.to_numpy()))

    # Breakdown: the native pass timed through the module attribute the core calls.
    spent = {"native": 0.0, "market arrays": 0.0}
    originals = {"native": portfolio._factor_group_returns,
                 "market arrays": _core._build_market_arrays}

    def wrap(name):
        def timed(*a, **k):
            t0 = time.perf_counter()
            try:
                return originals[name](*a, **k)
            finally:
                spent[name] += time.perf_counter() - t0
        return timed

    portfolio._factor_group_returns = wrap("native")
    _core._build_market_arrays = wrap("market arrays")
    try:
        gc.collect()
        t0 = time.perf_counter()
        _core.run_alpha_vwap_backtest_core(**kwargs)
        total = time.perf_counter() - t0
    finally:
        portfolio._factor_group_returns = originals["native"]
        _core._build_market_arrays = originals["market arrays"]

    print(f"  {args.groups}-group core, no chart            {t_group * 1e3:9.1f} ms   "
          f"strategy core, no chart {t_strategy * 1e3:9.1f} ms   "
          f"ratio {t_group / t_strategy:5.2f} (goal <= 3)")
    print(f"  {args.groups}-group core, no chart            {t_group * 1e3:9.1f} ms   "
          f"pandas/numpy version {t_numpy * 1e3:9.1f} ms   "
          f"ratio {t_numpy / t_group:6.1f}x faster")
    print(f"  results equal to the pandas/numpy version (largest daily difference {diff:.2e})")
    print(f"  breakdown of one run ({total * 1e3:.1f} ms): market arrays "
          f"{spent['market arrays'] * 1e3:.1f} ms, native grouping + trading + IC "
          f"{spent['native'] * 1e3:.1f} ms, arranging and results "
          f"{(total - spent['native'] - spent['market arrays']) * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
