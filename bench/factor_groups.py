"""Factor-group backtest core at full-market size, beside a strategy run and a numpy version.

    PYTHONPATH=src .venv/bin/python bench/factor_groups.py [--days N] [--stocks M] [--groups G]
        [--table-only | --kinds-only | --no-table]

Prints, measured in the same run on the same data (random-walk prices with
suspensions, limits, splits and dividends; a random factor with gaps and ties;
forward-return ranks):

* on --days dates (250) x --stocks (5,000), --groups (20) groups:
  `run_alpha_vwap_backtest_core` without chart beside one
  `run_strategy_backtest_core` without charts on the same window; the same
  grouping rule and trading rule written with pandas and numpy (ranking with
  pandas, the trading of all groups vectorised per date), its results checked
  equal to ours; the breakdown of our run: alignment of the tables, the native
  pass, the rest;
* the table: 250, 1,000 and 2,500 dates x 5,000 stocks; 5, 20, 50 and 100
  groups; a factor drawn afresh every date (every stock changes group every
  date) and a 20-day momentum factor (groups persist); one engine thread and
  all of them (`_portfolio._engine_threads`). Each line: the factor-group core
  (no chart) beside one strategy core on the same window whose weights hold
  every valid stock at equal weight (the same trading load), best of 3 timed
  alternately, the ratio (goals: <= 3 on all threads, <= 4 on one; the ratio at
  100 groups at most 1.2 times that at 5, the ratio at 2,500 dates at most 1.2
  times that at 250), and the core's peak memory above its inputs (goal: at
  most one market matrix, dates x stocks x 8 bytes). The peak is the resident
  set's high-water mark (VmHWM, reset through /proc/self/clear_refs once the
  inputs are built and a small run has loaded everything) in a fresh process
  per line, free heap memory given back first, so it counts what C++ allocates
  as well as Python;
* the kinds table: 250 and 2,500 dates x --stocks, 20 groups, one engine thread
  and all of them; factors of other kinds, each beside the normal factor (the
  fresh one above) in the same run: one extreme value per date (1e12 at one
  random stock), log-normal with sigma 3 (sizes, turnovers, volumes),
  price-earnings-like (1% of values near +-1e3..5e4, the rest 5..60), bunched
  (all within 1e-10 of each other), few distinct values (integers 0..9),
  all equal, 90% missing; every kind keeps the normal factor's 5% of gaps.
  Each line: the native pass alone (the arrays built once, as the core builds
  them) for the kind and for the normal factor, best of 3 timed alternately,
  and the ratio (goal: <= 1.5). The normal line times the normal factor
  against itself: its ratio is the run's noise.

--table-only prints only the table, --kinds-only only the kinds table,
--no-table neither.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as portfolio

sys.path.insert(0, str(Path(__file__).resolve().parent))
from portfolio_engine import best_of, best_pair, make_market  # noqa: E402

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


def momentum(market, days: int = 20):
    """The 20-day momentum factor: close over the close 20 dates before, less 1."""
    close = market["close_price"]
    return close / close.shift(days) - 1.0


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



# ------------------------------------------------------------------------- table

TABLE_DAYS = (250, 1000, 2500)
TABLE_GROUPS = (5, 20, 50, 100)
TABLE_FACTORS = ("fresh", "momentum")


def table_inputs(days: int, stocks: int):
    market, _, factor, valid, forward = make_inputs(days, stocks)
    factors = {"fresh": factor, "momentum": momentum(market)}
    # The strategy beside: every valid stock at equal weight, as many trades.
    equal = valid.div(valid.count(axis=1), axis=0)
    return market, factors, valid, forward, equal


def strategy_run(market, equal):
    return portfolio.run_strategy_backtest_core(
        strategy_matrix=equal, benchmark_dict={}, benchmark_names="000852", rolling_window=0,
        total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE, plot_image_kind=None,
        plot_save_path=None, strategy_name="strategy", plot_title=None, **market)


def resident(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_above_inputs(days: int, stocks: int, factor: str, groups: int, threads: int) -> int:
    """Bytes the factor core's run takes at its peak beyond what is resident before it."""
    market, factors, valid, forward, _ = table_inputs(days, stocks)
    portfolio._engine_threads(threads)
    # A small run first: modules, lazy imports and thread stacks are resident
    # before the mark is reset.
    small = {k: v.iloc[:40, :300] for k, v in market.items()}
    _core.run_alpha_vwap_backtest_core(**group_kwargs(
        small, factors[factor].iloc[:40, :300], valid.iloc[:40, :300],
        forward.iloc[:40, :300], groups))
    kwargs = group_kwargs(market, factors[factor], valid, forward, groups)
    gc.collect()
    # Freed heap memory that stays resident would be taken again without
    # raising the mark: it goes back to the system first.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current resident set
    before = resident("VmRSS")
    _core.run_alpha_vwap_backtest_core(**kwargs)
    return resident("VmHWM") - before


def measure_peak(days, stocks, factor, groups, threads) -> float:
    env = dict(os.environ)
    out = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--peak", str(days), str(stocks), factor,
         str(groups), str(threads)],
        check=True, capture_output=True, text=True, env=env).stdout
    return int(out.split()[-1]) / 1e6


def run_table(stocks: int, repeat: int) -> None:
    all_threads = portfolio._engine_threads(0)
    print(f"\nfactor-group core beside one strategy core on the same window (every valid stock at "
          f"equal weight), {stocks} stocks, no chart, best of {repeat} timed alternately;\n"
          f"peak = resident high-water above the inputs in a fresh process (VmHWM), "
          f"limit = one market matrix")
    print(f"  {'dates':>5} {'factor':>8} {'groups':>6} {'threads':>7} | {'factor core':>11} "
          f"{'strategy core':>13} {'ratio':>6} | {'peak MB':>8} {'limit MB':>8}")
    ratios = {}
    peaks_ok = True
    for days in TABLE_DAYS:
        market, factors, valid, forward, equal = table_inputs(days, stocks)
        limit = days * stocks * 8 / 1e6
        for factor in TABLE_FACTORS:
            for threads in (1, 0):
                portfolio._engine_threads(threads)
                for groups in TABLE_GROUPS:
                    kwargs = group_kwargs(market, factors[factor], valid, forward, groups)
                    t_core, _, t_strategy, _ = best_pair(
                        lambda: _core.run_alpha_vwap_backtest_core(**kwargs),
                        lambda: strategy_run(market, equal), repeat)
                    peak = measure_peak(days, stocks, factor, groups, threads)
                    ratio = t_core / t_strategy
                    ratios[days, factor, threads, groups] = ratio
                    peaks_ok = peaks_ok and peak <= limit
                    label = "1" if threads == 1 else f"all {all_threads}"
                    print(f"  {days:>5} {factor:>8} {groups:>6} {label:>7} | "
                          f"{t_core * 1e3:>8.1f} ms {t_strategy * 1e3:>10.1f} ms {ratio:>6.2f} | "
                          f"{peak:>8.1f} {limit:>8.1f}", flush=True)
    portfolio._engine_threads(0)
    worst = {t: max(r for k, r in ratios.items() if k[2] == t) for t in (1, 0)}
    in_groups = max(ratios[d, f, t, TABLE_GROUPS[-1]] / ratios[d, f, t, TABLE_GROUPS[0]]
                    for d in TABLE_DAYS for f in TABLE_FACTORS for t in (1, 0))
    in_dates = max(ratios[TABLE_DAYS[-1], f, t, g] / ratios[TABLE_DAYS[0], f, t, g]
                   for f in TABLE_FACTORS for t in (1, 0) for g in TABLE_GROUPS)
    print(f"  largest ratio: all threads {worst[0]:.2f} (goal <= 3), one thread {worst[1]:.2f} "
          f"(goal <= 4)")
    print(f"  ratio at {TABLE_GROUPS[-1]} groups over that at {TABLE_GROUPS[0]}: at most "
          f"{in_groups:.2f} (goal <= 1.2); at {TABLE_DAYS[-1]} dates over {TABLE_DAYS[0]}: at most "
          f"{in_dates:.2f} (goal <= 1.2); peak within one market matrix: "
          f"{'yes' if peaks_ok else 'NO'}")


# ------------------------------------------------------------------- kinds table

KIND_DAYS = (250, 2500)
KIND_GROUPS = 20


def factor_kinds(normal: pd.DataFrame, seed: int = 17) -> dict[str, pd.DataFrame]:
    """Factors of other kinds on the normal factor's dates, stocks and gaps."""
    rng = np.random.default_rng(seed)
    shape = normal.shape
    gaps = normal.isna().to_numpy()
    extreme = rng.normal(size=shape)
    extreme[np.arange(shape[0]), rng.integers(0, shape[1], shape[0])] = 1e12
    priced = rng.uniform(5.0, 60.0, shape)
    wild = rng.random(shape) < 0.01
    priced[wild] = (rng.choice([-1.0, 1.0], wild.sum())
                    * np.exp(rng.uniform(np.log(1e3), np.log(5e4), wild.sum())))
    values = {
        "extreme": extreme,
        "lognormal": np.exp(3.0 * rng.normal(size=shape)),
        "pe-like": priced,
        "bunched": 1.0 + rng.random(shape) * 1e-10,
        "few values": rng.integers(0, 10, shape).astype(np.float64),
        "all equal": np.full(shape, 1.0),
        "90% missing": np.where(rng.random(shape) < 0.9, np.nan, rng.normal(size=shape)),
    }
    kinds = {"normal": normal}
    for name, v in values.items():
        kinds[name] = pd.DataFrame(np.where(gaps, np.nan, v), index=normal.index,
                                   columns=normal.columns)
    return kinds


class _Arguments(Exception):
    pass


def native_arguments(market, factor, valid, forward, groups) -> dict:
    """The native pass's arguments, as the core builds them (the pass itself not run)."""
    captured = {}

    def capture(**kwargs):
        captured.update(kwargs)
        raise _Arguments

    original = portfolio._factor_group_returns
    portfolio._factor_group_returns = capture
    try:
        _core.run_alpha_vwap_backtest_core(**group_kwargs(market, factor, valid, forward, groups))
    except _Arguments:
        pass
    finally:
        portfolio._factor_group_returns = original
    return captured


def run_kinds(stocks: int, repeat: int) -> None:
    all_threads = portfolio._engine_threads(0)
    print(f"\nfactor kinds: the factor-group core's native pass on each kind beside the normal "
          f"factor in the same run, {stocks} stocks, {KIND_GROUPS} groups, best of {repeat} "
          f"timed alternately;\nthe normal line times the normal factor against itself")
    print(f"  {'kind':>11} {'dates':>5} {'threads':>7} | {'kind':>10} {'normal':>10} "
          f"{'ratio':>6}")
    worst, worst_at, normal_times = 0.0, "", {}
    for days in KIND_DAYS:
        market, _, factor, valid, forward = make_inputs(days, stocks)
        base = native_arguments(market, factor, valid, forward, KIND_GROUPS)
        args = {}
        for kind, values in factor_kinds(factor).items():
            args[kind] = dict(base, factor=native_arguments(
                market, values, valid, forward, KIND_GROUPS)["factor"])
        for threads in (1, 0):
            portfolio._engine_threads(threads)
            label = "1" if threads == 1 else f"all {all_threads}"
            where = f"{days} dates, {label} thread{'s' * (threads != 1)}"
            for kind, kind_args in args.items():
                t_kind, _, t_normal, _ = best_pair(
                    lambda: portfolio._factor_group_returns(**kind_args),
                    lambda: portfolio._factor_group_returns(**args["normal"]), repeat)
                ratio = t_kind / t_normal
                if kind == "normal":
                    normal_times[days, threads] = min(t_kind, t_normal)
                elif ratio > worst:
                    worst, worst_at = ratio, f"{kind}, {where}"
                print(f"  {kind:>11} {days:>5} {label:>7} | {t_kind * 1e3:>7.1f} ms "
                      f"{t_normal * 1e3:>7.1f} ms {ratio:>6.2f}", flush=True)
        del market, base, args
    portfolio._engine_threads(0)
    print(f"  largest ratio: {worst:.2f} ({worst_at}) (goal <= 1.5)")
    print("  normal factor: " + "; ".join(
        f"{days} dates {normal_times[days, 1] * 1e3:.1f} ms on 1 thread, "
        f"{normal_times[days, 0] * 1e3:.1f} ms on all" for days in KIND_DAYS)
        + " (goal: at most 1.1 times the build before the sort change, on this machine)")


# ------------------------------------------------------------------------ timing

def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--days", type=int, default=250)
    ap.add_argument("--stocks", type=int, default=5000)
    ap.add_argument("--groups", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--table-only", action="store_true")
    ap.add_argument("--kinds-only", action="store_true")
    ap.add_argument("--no-table", action="store_true")
    ap.add_argument("--peak", nargs=5, metavar=("DAYS", "STOCKS", "FACTOR", "GROUPS", "THREADS"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peak:
        days, stocks, factor, groups, threads = args.peak
        print(peak_above_inputs(int(days), int(stocks), factor, int(groups), int(threads)))
        return 0
    if not (args.table_only or args.kinds_only):
        compare(args)
    if not (args.no_table or args.kinds_only):
        run_table(args.stocks, 3)
    if not (args.no_table or args.table_only):
        run_kinds(args.stocks, 3)
    return 0


def compare(args) -> None:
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


if __name__ == "__main__":
    sys.exit(main())
