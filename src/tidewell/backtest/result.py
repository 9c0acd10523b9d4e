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
    """A factor-group backtest (``tidewell.backtest(...)``).

    Dates are 8-character "YYYYMMDD" texts; returns are fractions of the fixed
    capital ``total_money`` (0.01 = 1 %), not percent points.

    - ``factor_name``: the factor's column-axis name, else the table's ``name``, else "factor".
    - ``best_group``: the group (1 .. group_num) with the highest cumulative return on the
      last date; -1 when there is no return at all.
    - ``group_daily_return``: DataFrame, one row per traded date (from the market date after
      the first factor date to the window's end) x one column per group. The column labels
      are the integers 1 .. group_num (an index named "group"; group 1 holds the largest
      factor values, the smallest with ``ascending=True``); float64 daily returns.
    - ``group_cumulative_return``: the same shape: the running sum of ``group_daily_return``
      (not compounded).
    - ``rank_ic``: Series named "rank_ic", one float64 per factor row in the window that is
      a date of the data, on that date: the Spearman correlation of the factor with the
      rank of the next open-to-open return over the valid stocks, NaN where it cannot be
      computed.
    - ``benchmark_summary``: DataFrame, one row per benchmark of the data that shares dates
      with the groups (index 0, 1, ...), columns ``benchmark_name``, ``group`` (the best
      group), ``benchmark_annual_return`` and ``group_annual_return`` (mean daily return
      x 252), ``excess_annual_return`` (the same for best group minus benchmark),
      ``excess_sharpe`` (ratio) and ``excess_max_dd`` (0 or negative: the largest fall of
      the running sum of the daily excess returns from its running peak); all fractions.
      No rows and no columns without a return.
    - ``plot_paths``: {"main": path of the chart image}; empty when no chart was drawn
      (no return at all).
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
    """A strategy backtest (``tidewell.backtest_strategy(...)``).

    Dates are 8-character "YYYYMMDD" texts; returns are fractions of the fixed
    capital ``total_money`` (0.01 = 1 %) unless said otherwise.

    - ``strategy_name``: the ``plot_filename`` of the call.
    - ``daily_return``: Series named "daily_return", float64, one entry per traded date:
      each date after the first weight row up to the last row that holds a weight (the
      weights of one date are traded on the next), present in the primary benchmark when
      the data has that benchmark.
    - ``cumulative_return``: Series named "long" on the same dates: the net value
      (1 + running sum of ``daily_return``) / (1 + first daily return), so 1.0 on the
      first date; a running sum, not compounded.
    - ``stats``: dict of 13 floats, NaN where undefined. N is the number of dates and
      years = N / 252; the three annual returns are percent points (12.5 = 12.5 %), every
      other figure a fraction or a ratio:

      ``annual_return``            (last ``cumulative_return`` - 1) / years x 100
      ``benchmark_annual_return``  the same from the benchmark's net value, also 1.0 on
                                   the first date (1 + running sum of its returns, rebased)
      ``extra_annual_return``      sum of the daily excess returns after the first date
                                   / years x 100
      ``max_dd``                   largest fall of ``cumulative_return`` below its running
                                   peak, >= 0
      ``extra_max_dd``             the same for 1 + the running sum of the excess returns
      ``long_sharp``, ``benchmark_sharp``, ``extra_sharp``
                                   mean / sample standard deviation x sqrt(252) of the
                                   daily strategy, benchmark and excess returns
      ``return_corr``              correlation of the strategy and benchmark returns
      ``win_rate``, ``excess_win_rate``
                                   share of dates whose return (excess return) is above 0
      ``holding_count``            mean count of finite weights (0 included) per weight row
      ``turnover``                 mean over consecutive weight rows of half the summed
                                   absolute weight change

    - ``benchmark_summary``: DataFrame, one row per benchmark of the data that shares dates
      with the strategy (index 0, 1, ...), columns ``benchmark_name``,
      ``benchmark_annual_return`` and ``excess_annual_return`` (mean daily return x 252
      over the dates shared, a fraction, not percent points), ``excess_sharpe`` and
      ``excess_max_dd`` (0 or negative: the largest fall of the running excess sum from its
      running peak). Why its figures differ from ``stats``: docs/backtests.md.
    - ``plot_paths``: {"main": path, "weekly_net_value": path}; empty with ``plot=None``.

    A run with nothing to evaluate gives empty Series, ``stats`` all NaN, a
    ``benchmark_summary`` without rows or columns and no chart.
    """

    strategy_name: str
    daily_return: Any
    cumulative_return: Any
    stats: dict
    benchmark_summary: Any
    plot_paths: dict = field(default_factory=dict)
