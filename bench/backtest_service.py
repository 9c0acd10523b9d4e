"""Backtest service at full-market size: loading the data set, a strategy backtest and a
20-group factor backtest on a one-year window, each with its breakdown.

The prepared store has the production shape: the twelve base datasets, five
index-constituent masks and three benchmark series, 2,500 dates x 5,000 stocks
(1.5 GB), written by the builder's store into a temporary directory that is
removed at the end. Each timed line prints our time beside a reference measured
in the same run, and the ratio:

- load: `load_backtest_data` against reading the same raw matrix files with
  numpy.fromfile into DataFrames;
- factor backtest: the service's 20-group backtest against a plain pandas/numpy
  version of the same grouping rule (rank the valid stocks each day into equal
  groups, hold each group at equal weights, daily group returns and rank IC),
  which trades nothing (no lots, permissions, splits, dividends or fees).

Goal: the 20-group factor backtest without charts takes at most 3 times one
strategy backtest of the same window.

    PYTHONPATH=src .venv/bin/python bench/backtest_service.py
"""

from __future__ import annotations

import argparse
import gc
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from portfolio_engine import StepTimer  # noqa: E402

from tidewell.backtest import _core  # noqa: E402
from tidewell.backtest import _portfolio as portfolio  # noqa: E402
from tidewell.backtest import _service  # noqa: E402
from tidewell.backtest._prepare import COMPONENT_FACTOR_NAMES, BinaryPreparedDataStore  # noqa
from tidewell.backtest._service import BacktestService  # noqa: E402

WINDOW = 250  # one year of trading dates
GROUPS = 20


def make_payload(n_dates: int, n_stocks: int, seed: int = 5) -> dict:
    rng = np.random.default_rng(seed)
    dates = [d.strftime("%Y%m%d") for d in pd.bdate_range("2016-01-04", periods=n_dates)]
    codes = [f"{600000 + j:06d}" if j < n_stocks // 2 else f"{j:06d}" for j in range(n_stocks)]

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=codes, copy=False)

    steps = rng.normal(0.0003, 0.022, (n_dates, n_stocks)).clip(-0.1, 0.1)
    close = np.exp(rng.uniform(1.0, 5.0, n_stocks) + np.cumsum(steps, axis=0))
    del steps
    listed = np.arange(n_dates)[:, None] >= rng.integers(0, n_dates // 2, n_stocks)[None, :]
    suspended = (rng.random(close.shape) < 0.01) | ~listed
    close[suspended] = np.nan
    prev = np.vstack([np.full((1, n_stocks), np.nan), close[:-1]])
    vwap = prev + (close - prev) * 0.5
    data = {
        "industry_matrix": frame(np.tile(np.arange(n_stocks) % 31, (n_dates, 1)).astype(float)),
        "close_price": frame(close),
        "open_price": frame(prev * (1 + rng.normal(0, 0.005, close.shape))),
        "close_price_valid": frame(np.where(np.isnan(close), np.nan, 1.0)),
        "prev_close": frame(prev),
        "buy_price": frame(vwap * 1.001),
        "sell_price": frame(vwap * 0.999),
        "rq_get_split": frame(np.where(rng.random(close.shape) < 2e-4, 2.0, 1.0)),
        "rq_get_dividend": frame(np.where(rng.random(close.shape) < 1e-3, 0.1, 0.0)),
        "can_buy_stock": frame((rng.random(close.shape) > 0.03) & ~suspended),
        "cant_sell_stock": frame((rng.random(close.shape) < 0.03) | suspended),
        "forward_return_rank_cache": frame(rng.random(close.shape)),
    }
    for j, name in enumerate(COMPONENT_FACTOR_NAMES):
        members = rng.random(n_stocks) < (0.06, 0.1, 0.2, 0.4, 0.2)[j % 5]
        data["component__" + name] = frame(np.tile(np.where(members, 1.0, np.nan),
                                                   (n_dates, 1)))
    data["benchmark_dict"] = {
        name: pd.Series(rng.normal(0.0003, 0.012, n_dates), index=dates, name="composite_return")
        for name in ("000852", "000300", "000905")
    }
    return {"version": 1, "meta": {"source": "bench"}, "data": data}


def best_total(fn, repeat):
    """Best of `repeat` runs: (seconds, the step times of that run, its result)."""
    best = None
    for _ in range(repeat):
        gc.collect()
        spent = {}
        t0 = time.perf_counter()
        result = fn(spent)
        total = time.perf_counter() - t0
        if best is None or total < best[0]:
            best = (total, spent, result)
    return best


def line(label, ours, ref, ref_label):
    print(f"  {label:<40s} {ours * 1e3:9.1f} ms   {ref_label:<28s} {ref * 1e3:9.1f} ms   "
          f"ratio {ref / ours:6.2f}x")


def breakdown(title, total, steps):
    print(f"\n{title}: {total * 1e3:.1f} ms")
    for label, t in steps + [("the rest (arguments, cleaning, alignment, results)",
                              total - sum(t for _, t in steps))]:
        print(f"    {label:<52s} {t * 1e3:9.1f} ms  {100 * t / total:5.1f} %")


class TimedService(BacktestService):
    """The service with its own steps timed (they are called through the instance)."""

    spent: dict = {}

    def _slice_data(self, data, start_date, end_date):
        t0 = time.perf_counter()
        try:
            return BacktestService._slice_data(data, start_date, end_date)
        finally:
            self.spent["slice"] = self.spent.get("slice", 0.0) + time.perf_counter() - t0

    def _apply_universe_filter(self, data, universe, start_date, end_date):
        t0 = time.perf_counter()
        try:
            return super()._apply_universe_filter(data, universe, start_date, end_date)
        finally:
            self.spent["universe"] = self.spent.get("universe", 0.0) + time.perf_counter() - t0


def read_raw(store_dir: Path) -> dict:
    """The reference load: every matrix file through numpy.fromfile into a DataFrame."""
    store = BinaryPreparedDataStore(store_dir)
    meta = store.load_metadata()
    out = {}
    for key, info in meta["datasets"].items():
        values = np.fromfile(store_dir / info["file"], dtype=info["dtype"]).reshape(info["shape"])
        out[key] = pd.DataFrame(values, index=pd.Index(info["index"], name="DataDate"),
                                columns=info["columns"], copy=False)
    return out


def pandas_groups(factor, valid, close, prev_close, forward, group_num, ascending=False):
    """The grouping rule in pandas: equal groups of the valid stocks by factor rank each day,
    held the next day at equal weights (close-to-close), and the daily rank IC."""
    f = factor.where(valid.notna() & (valid != 0))
    rank = f.rank(axis=1, method="first", ascending=ascending)
    count = rank.count(axis=1)
    group = np.floor((rank - 1).mul(group_num).div(count, axis=0)) + 1
    held = group.shift(1)
    ret = close / prev_close - 1.0
    daily = pd.DataFrame({g: ret.where(held == g).mean(axis=1) for g in range(1, group_num + 1)})
    ic = f.rank(axis=1).corrwith(forward.where(f.notna()).rank(axis=1), axis=1)
    return daily, daily.cumsum(), ic


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=2)
    opts = parser.parse_args()

    (HERE / "out").mkdir(exist_ok=True)
    root = Path(tempfile.mkdtemp(prefix="service-", dir=HERE / "out"))
    try:
        store_dir = root / ".tidewell" / "backtest_data" / "enviroment_data"
        print(f"writing a {opts.dates} x {opts.stocks} prepared store under {root} ...",
              flush=True)
        BinaryPreparedDataStore(store_dir).write_full(make_payload(opts.dates, opts.stocks))
        gc.collect()
        _service._DEFAULT_DATA_DIR = store_dir
        run(store_dir, opts)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(store_dir: Path, opts) -> None:
    svc = TimedService(None)

    # --- load ----------------------------------------------------------------------------
    def load(spent):
        return svc.load_backtest_data()

    load_time, _, data = best_total(load, opts.repeat)
    raw_time, _, raw = best_total(lambda spent: read_raw(store_dir), opts.repeat)
    del raw
    n = len(data.data["close_price"])
    print("\nload_backtest_data (17 datasets + 3 benchmarks, into memory)")
    line("load_backtest_data", load_time, raw_time, "numpy.fromfile + DataFrame")

    dates = list(data.data["close_price"].index)
    start, end = dates[n - WINDOW], dates[-1]
    close = data.data["close_price"]
    momentum = close.iloc[-WINDOW - 21:] / close.shift(20).iloc[-WINDOW - 21:] - 1.0
    top = momentum.rank(axis=1, ascending=False, method="first") <= 500
    weights = top.div(top.sum(axis=1), axis=0).where(top)
    out = store_dir.parent / "charts"
    out.mkdir()

    # --- strategy backtest ---------------------------------------------------------------
    strategy_steps = ["_build_market_arrays", "calc_strategy_vwap_daily_return",
                      "_build_total_backtesting_frame", "calc_strategy_stats",
                      "plot_strategy_performance", "plot_weekly_net_value"]

    def strategy(plot):
        def go(spent):
            svc.spent = spent
            with StepTimer(portfolio, strategy_steps) as timer:
                result = svc.backtest_strategy(weights, data, start, end, out, "strategy",
                                               plot=plot)
            spent.update(timer.spent)
            return result
        return go

    s_total, s_spent, s_result = best_total(strategy("large"), opts.repeat)
    s_plain, s_plain_spent, _ = best_total(strategy(None), opts.repeat)
    engine = s_spent["calc_strategy_vwap_daily_return"] - s_spent["_build_market_arrays"]
    breakdown(f"strategy backtest, {WINDOW} dates x {opts.stocks} stocks, 500 holdings, "
              "with charts", s_total, [
                  ("slice the loaded data set", s_spent.get("slice", 0.0)),
                  ("market arrays", s_spent["_build_market_arrays"]),
                  ("engine", engine),
                  ("statistics (frame + stats)", s_spent["_build_total_backtesting_frame"]
                   + s_spent["calc_strategy_stats"]),
                  ("charts (performance + weekly)", s_spent["plot_strategy_performance"]
                   + s_spent["plot_weekly_net_value"]),
              ])
    print(f"    without charts: {s_plain * 1e3:.1f} ms; "
          f"annual_return {s_result.stats['annual_return']:.2f}")

    # --- factor-group backtest -------------------------------------------------------------
    factor = pd.DataFrame(np.random.default_rng(9).standard_normal((WINDOW, close.shape[1])),
                          index=dates[n - WINDOW:], columns=close.columns)
    factor_steps = ["_build_market_arrays", "_draw_group_chart"]

    def group(charts):
        def go(spent):
            svc.spent = spent
            saved = _core._draw_group_chart
            if not charts:
                _core._draw_group_chart = lambda *a, **k: None
            try:
                with StepTimer(_core, factor_steps) as core_timer, \
                        StepTimer(portfolio, ["_factor_group_returns"]) as pf_timer:
                    result = svc.backtest(factor, data, start, end, out, "groups",
                                          group_num=GROUPS)
            finally:
                _core._draw_group_chart = saved
            spent.update(core_timer.spent)
            spent.update(pf_timer.spent)
            return result
        return go

    f_total, f_spent, f_result = best_total(group(True), opts.repeat)
    f_plain, f_plain_spent, _ = best_total(group(False), opts.repeat)
    breakdown(f"{GROUPS}-group factor backtest, {WINDOW} dates x {opts.stocks} stocks, "
              "with charts", f_total, [
                  ("slice the loaded data set", f_spent.get("slice", 0.0)),
                  ("market arrays", f_spent["_build_market_arrays"]),
                  ("grouping, trading of all groups and rank IC (engine)",
                   f_spent["_factor_group_returns"]),
                  ("chart", f_spent["_draw_group_chart"]),
              ])
    print(f"    without charts: {f_plain * 1e3:.1f} ms; best group {f_result.best_group}")

    cut = BacktestService._slice_data(data.data, start, end)
    ref_time, _, _ = best_total(lambda spent: pandas_groups(
        factor, cut["close_price_valid"], cut["close_price"], cut["prev_close"],
        cut["forward_return_rank_cache"], GROUPS), opts.repeat)
    print()
    line(f"{GROUPS}-group factor backtest, no charts", f_plain, ref_time,
         "pandas grouping (no trading)")

    ratio = f_plain / s_plain
    print("\ngoal")
    print(f"  {GROUPS}-group factor backtest / one strategy backtest, no charts: "
          f"{ratio:.2f}x (goal <= 3x)  {'met' if ratio <= 3 else 'NOT met'}")


if __name__ == "__main__":
    main()
