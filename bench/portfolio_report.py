"""Strategy backtest with charts at full size: where the time goes.

    PYTHONPATH=src .venv/bin/python bench/portfolio_report.py [--days N] [--stocks M]

A whole `run_strategy_backtest_core` with both charts (2,500 dates x 500 stocks,
random-walk prices, about a quarter of the stocks weighted each day), once per
layout. The time of each chart body is taken by wrapping the module attribute
that its entry point calls, so the split is measured inside the real run:

* backtest (everything but the charts), performance chart, weekly chart;
* each chart beside the plotting library's own floor for that image: a blank
  figure of the same size saved at the same resolution;
* the report's data functions (yearly metrics, weekly frame) beside a
  straightforward pandas implementation of the same rules, with a check that
  both give the same table.
"""

from __future__ import annotations

import argparse
import math
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as pf

DAYS_PER_YEAR = 252


def make_market(n_days: int, n_stocks: int, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=n_days).strftime("%Y%m%d")
    codes = [f"{600000 + j:06d}" for j in range(n_stocks)]
    market = rng.normal(0.0003, 0.011, n_days)
    steps = market[:, None] * rng.uniform(0.6, 1.4, n_stocks) + rng.normal(0, 0.018, (n_days, n_stocks))
    close = 10.0 * np.exp(np.cumsum(steps, axis=0))
    prev = np.vstack([close[:1], close[:-1]])
    vwap = prev + (close - prev) * rng.uniform(0.2, 0.8, close.shape)
    weights = np.where(rng.random((n_days, n_stocks)) < 0.25, 1.0, np.nan)
    weights = weights / np.nansum(weights, axis=1, keepdims=True) * 0.95

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=codes)

    return dict(
        strategy_matrix=frame(weights),
        can_buy_stock=frame(rng.random((n_days, n_stocks)) > 0.02),
        cant_sell_stock=frame(rng.random((n_days, n_stocks)) < 0.02),
        split_factor=frame(np.ones((n_days, n_stocks))),
        dividend_factor=frame(np.zeros((n_days, n_stocks))),
        close_price=frame(close),
        prev_close=frame(prev),
        buy_price=frame(vwap * 1.0005),
        sell_price=frame(vwap * 0.9995),
        benchmark_dict={
            "000852": pd.Series(market, index=dates, name="composite_return"),
            "000300": pd.Series(market * 0.8, index=dates, name="composite_return"),
        },
    )


# ----------------------------------------------------------------- references

def ref_period(d: pd.Series) -> tuple[float, float, float]:
    if d is None or len(d) == 0:
        return (math.nan,) * 3
    annual = d.mean() * DAYS_PER_YEAR
    cum = d.cumsum()
    mdd = abs((cum - cum.cummax().clip(lower=0.0)).min())
    calmar = annual / mdd if not math.isnan(mdd) and mdd > 1e-12 else math.nan
    return float(d.sum()), float(mdd), float(calmar)


def ref_yearly(daily: pd.DataFrame) -> pd.DataFrame:
    records = []
    for year, part in daily.groupby(daily.index.year):
        s = part["daily_return"].replace([np.inf, -np.inf], np.nan).dropna()
        e = part["extra_daily_return"].replace([np.inf, -np.inf], np.nan).dropna()
        if s.empty and e.empty:
            continue
        sr, sd, sc = ref_period(s)
        er, ed, ec = ref_period(e)
        records.append({
            "year": int(year), "strategy_return": sr, "strategy_sharpe": _core.safe_sharpe(s),
            "strategy_max_dd": sd, "strategy_calmar": sc, "excess_return": er,
            "excess_sharpe": _core.safe_sharpe(e), "excess_max_dd": ed, "excess_calmar": ec,
        })
    if not records:
        return pd.DataFrame()
    return pd.DataFrame(records).set_index("year").sort_index()


def ref_weekly(total: pd.DataFrame) -> pd.DataFrame:
    plot_df = _core._with_datetime_index(total)
    if plot_df.empty:
        return pd.DataFrame()
    cols = plot_df[["long", "close_net_value", "extra_return"]].replace([np.inf, -np.inf], np.nan)
    weekly = cols.resample("W-FRI").last().dropna(how="all")
    if weekly.empty:
        return weekly
    weekly["extra_net_value"] = weekly["extra_return"] + 1.0
    return weekly


def blank_figure_floor(size: tuple[float, float], dpi: int, path: Path) -> float:
    """Best of three: create, save and close a blank figure of that size and resolution."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def once():
        fig = plt.figure(figsize=size)
        fig.savefig(path, dpi=dpi, facecolor=fig.get_facecolor())
        plt.close(fig)

    return best_of(3, once)


def best_of(n: int, fn) -> float:
    best = math.inf
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def row(label: str, ours: float, ref: float | None = None, ref_label: str = "") -> None:
    if ref is None:
        print(f"  {label:<34} {ours:8.3f} s")
    else:
        print(f"  {label:<34} {ours:8.3f} s   {ref_label:<22} {ref:8.3f} s   ratio {ours / ref:6.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=500)
    args = parser.parse_args()
    market = make_market(args.days, args.stocks)
    print(f"strategy backtest with charts: {args.days} dates x {args.stocks} stocks")

    timings: dict[str, float] = {}
    frames: list[pd.DataFrame] = []

    def timed(name: str, func):
        def wrapper(**kwargs):
            if name == "weekly chart":
                frames.append(kwargs["total"])
            t0 = time.perf_counter()
            try:
                return func(**kwargs)
            finally:
                timings[name] = time.perf_counter() - t0
        return wrapper

    real_main = pf._plot_strategy_performance_unlocked
    real_weekly = pf._plot_weekly_net_value_unlocked
    pf._plot_strategy_performance_unlocked = timed("performance chart", real_main)
    pf._plot_weekly_net_value_unlocked = timed("weekly chart", real_weekly)
    sizes = {  # (performance chart, weekly chart): (inches, dpi)
        "large": (((15.5, 34.0), 145), ((15.5, 12.4), 145)),
        "long": (((21.5, 12.6), 165), ((18.8, 8.6), 170)),
    }
    try:
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp)
            # warm-up: the first chart of a process loads the plotting library and fonts
            pf.plot_weekly_net_value(pf._build_total_backtesting_frame(pd.DataFrame(
                {"daily_return": [0.01, 0.0], "close": [1.0, 1.0], "composite_return": [0.0, 0.0]},
                index=["20240102", "20240103"])), save_path=out / "warm.png")
            for kind in ("large", "long"):
                timings.clear()
                t0 = time.perf_counter()
                result = pf.run_strategy_backtest_core(
                    **market, plot_image_kind=kind, plot_save_path=str(out / f"run_{kind}.png"))
                total = time.perf_counter() - t0
                charts = timings["performance chart"] + timings["weekly chart"]
                print(f"\nlayout {kind!r}: whole run {total:.3f} s "
                      f"({len(result.daily_return)} return dates)")
                row("backtest (run without the charts)", total - charts)
                (main_size, main_dpi), (weekly_size, weekly_dpi) = sizes[kind]
                floor_main = blank_figure_floor(main_size, main_dpi, out / "blank_main.png")
                floor_weekly = blank_figure_floor(weekly_size, weekly_dpi, out / "blank_weekly.png")
                row("performance chart", timings["performance chart"], floor_main, "blank figure save")
                row("weekly net-value chart", timings["weekly chart"], floor_weekly, "blank figure save")
                print(f"  charts' share of the run           {charts / total:8.1%}")
    finally:
        pf._plot_strategy_performance_unlocked = real_main
        pf._plot_weekly_net_value_unlocked = real_weekly

    total = frames[-1]
    daily = _core._with_datetime_index(total)[["daily_return", "composite_return", "extra_daily_return"]]
    ours_y = pf._calc_yearly_performance_metrics(daily)
    ref_y = ref_yearly(daily)
    pd.testing.assert_frame_equal(ours_y, ref_y, check_exact=True)
    ours_w = pf._build_weekly_net_value_frame(total)
    pd.testing.assert_frame_equal(ours_w, ref_weekly(total), check_exact=True)
    print(f"\nreport data ({len(total)} dates; results identical to the pandas references)")
    row("yearly metrics", best_of(5, lambda: pf._calc_yearly_performance_metrics(daily)),
        best_of(5, lambda: ref_yearly(daily)), "pandas reference")
    row("weekly net-value frame", best_of(5, lambda: pf._build_weekly_net_value_frame(total)),
        best_of(5, lambda: ref_weekly(total)), "pandas reference")


if __name__ == "__main__":
    main()
