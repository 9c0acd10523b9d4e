"""Public result types of the backtest side.

``BacktestData`` carries one loaded prepared data set; ``BacktestResult`` and
``StrategyBacktestResult`` are what a factor-group and a strategy backtest
return. All three are built by keyword.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import pandas as pd

__all__ = ["BacktestData", "BacktestResult", "StrategyBacktestResult"]


@dataclass
class BacktestData:
    """A loaded prepared data set: dataset key -> date x stock table, plus "benchmark_dict".

    Backtests only read it (each cuts its own copy), so one loaded data set
    serves any number of backtests.
    """

    data: dict

    def __repr__(self) -> str:
        tables = {k: v for k, v in self.data.items() if isinstance(v, pd.DataFrame)}
        benchmarks = list(self.data.get("benchmark_dict") or {})
        dates = ""
        close = tables.get("close_price")
        if close is not None and len(close):
            dates = f", {close.index[0]}..{close.index[-1]} ({close.shape[0]} dates x " \
                    f"{close.shape[1]} stocks)"
        return f"BacktestData({len(tables)} datasets{dates}, benchmarks={benchmarks})"


@dataclass
class BacktestResult:
    """A factor-group backtest.

    ``best_group`` is the group number with the best cumulative return (-1 when
    there is none); ``plot_paths`` maps chart name to image path.
    """

    factor_name: str
    best_group: int
    group_daily_return: Any
    group_cumulative_return: Any
    rank_ic: Any
    benchmark_summary: Any
    plot_paths: dict = field(default_factory=dict)


@dataclass
class StrategyBacktestResult:
    """A strategy backtest: daily and cumulative returns, the 13 statistics, the
    benchmark summary and the chart paths ("main", "weekly_net_value")."""

    strategy_name: str
    daily_return: Any
    cumulative_return: Any
    stats: dict
    benchmark_summary: Any
    plot_paths: dict = field(default_factory=dict)
