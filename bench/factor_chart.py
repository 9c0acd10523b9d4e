"""The factor-group chart at 250 and at 2,500 dates, beside the per-bar drawing it replaced.

    PYTHONPATH=src .venv/bin/python bench/factor_chart.py [--groups G] [--repeat N]

Draws and saves the chart of `run_alpha_vwap_backtest_core` (`_core._draw_group_chart`,
"long" layout, 20 groups, a benchmark, a rolling IC mean) from the same kind of
results at 250 and at 2,500 dates, and the earlier drawing of that chart, which
drew the daily rank IC as one bar per date, measured in the same run on the same
results. Goal: our chart at 2,500 dates costs at most twice what it costs at 250.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _core
from tidewell.backtest import _portfolio

sys.path.insert(0, str(Path(__file__).resolve().parent))
from portfolio_engine import best_pair  # noqa: E402


def chart_inputs(n_days: int, n_groups: int, seed: int = 5) -> dict:
    """Group returns, rank IC and a benchmark of the shapes the core draws from."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=n_days + 1).strftime("%Y%m%d")
    spread = np.linspace(0.0006, -0.0006, n_groups)
    daily = pd.DataFrame(rng.normal(0.0002, 0.012, (n_days, n_groups)) + spread,
                         index=dates[1:], columns=pd.Index(range(1, n_groups + 1), name="group"))
    rank_ic = pd.Series(rng.normal(0.04, 0.08, n_days + 1), index=dates, name="rank_ic")
    benchmark = pd.Series(rng.normal(0.0002, 0.011, n_days + 1), index=dates)
    return dict(daily=daily, cumulative=daily.cumsum(), rank_ic=rank_ic, benchmark=benchmark,
                benchmark_code="000852", title="factor", image_kind="long", rolling_window=20)


def per_bar_chart(daily, cumulative, rank_ic, benchmark, benchmark_code, title, save_path,
                  image_kind, rolling_window) -> None:
    """The earlier drawing of the chart: the daily rank IC as one bar (one patch) per date."""
    import matplotlib

    with _portfolio._MATPLOTLIB_PLOT_LOCK:
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        _portfolio._configure_strategy_plot_style(plt)
        fig, axes = plt.subplots(3, 1, figsize=(14.0, 15.0),
                                 gridspec_kw={"height_ratios": [3.0, 1.4, 1.6]})
        try:
            dates = _core._with_datetime_index(cumulative).index
            colors = matplotlib.colormaps["coolwarm"](np.linspace(0.0, 1.0, cumulative.shape[1]))
            ax = axes[0]
            for color, group in zip(colors, cumulative.columns):
                ax.plot(dates, cumulative[group].to_numpy(), color=color, linewidth=1.1,
                        label=f"G{group}")
            bm = benchmark.reindex(cumulative.index).fillna(0.0).cumsum()
            ax.plot(dates, bm.to_numpy(), color="#111827", linestyle="--", linewidth=1.4,
                    label=benchmark_code)
            ax.set_title(f"{title}: cumulative return by group")
            ax.legend(loc="upper left", ncol=min(10, cumulative.shape[1] + 1), fontsize=7.5)
            ax = axes[1]
            annual = daily.mean() * 252
            ax.bar([f"G{g}" for g in annual.index], annual.to_numpy(), color=colors)
            ax.set_title("Annualised return by group")
            ax = axes[2]
            ic = rank_ic.dropna()
            ic_dates = _core._with_datetime_index(ic.to_frame()).index
            ax.bar(ic_dates, ic.to_numpy(), color="#94a3b8", width=1.0, label="daily rank IC")
            ax.plot(ic_dates, ic.rolling(rolling_window).mean().to_numpy(), color="#2563eb",
                    linewidth=1.4, label=f"rolling mean ({rolling_window})")
            ax.legend(loc="upper left", fontsize=8)
            ax.set_title(f"Rank IC: mean {ic.mean():.4f}, IR {ic.mean() / ic.std():.2f}")
            fig.tight_layout()
            fig.savefig(save_path, dpi=110)
        finally:
            plt.close(fig)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--groups", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n_days in (250, 2500):
            inputs = chart_inputs(n_days, args.groups)
            ours = Path(tmp) / f"ours_{n_days}.png"
            ref = Path(tmp) / f"per_bar_{n_days}.png"
            # one drawing of each first: fonts and caches of the plotting library
            _core._draw_group_chart(save_path=ours, **inputs)
            per_bar_chart(save_path=ref, **inputs)
            t_ours, _, t_ref, _ = best_pair(
                lambda: _core._draw_group_chart(save_path=ours, **inputs),
                lambda: per_bar_chart(save_path=ref, **inputs), args.repeat)
            times[n_days] = (t_ours, t_ref)

    print(f"factor-group chart, {args.groups} groups, \"long\" layout, saved as PNG "
          f"(best of {args.repeat})")
    print(f"  {'':38}{'250 dates':>12}{'2,500 dates':>14}{'ratio':>9}")
    for i, name in enumerate(("ours (rank IC as one collection)", "per-bar drawing (reference)")):
        short, long = times[250][i], times[2500][i]
        goal = "   (goal <= 2)" if i == 0 else ""
        print(f"  {name:<38}{short * 1e3:9.0f} ms{long * 1e3:11.0f} ms{long / short:9.2f}{goal}")
    print(f"  at 2,500 dates ours takes {times[2500][0] / times[2500][1]:.2f} of the per-bar time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
