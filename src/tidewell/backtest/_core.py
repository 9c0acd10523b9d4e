"""Helpers of the backtest cores: market-array alignment, datetime indexing, Sharpe ratio.

Kept free of plotting imports so that loading a backtest core never loads the
plotting library.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

# called through this module, so that a bench may swap or time it here
from tidewell.backtest._group_chart import _draw_group_chart

__all__ = ["_build_market_arrays", "_with_datetime_index", "safe_sharpe"]

_FLOAT_KEYS = (
    ("prev_close_arr", "prev_close"),
    ("close_arr", "close_price"),
    ("buy_price_arr", "buy_price"),
    ("sell_price_arr", "sell_price"),
    ("split_arr", "split_factor"),
    ("dividend_arr", "dividend_factor"),
)


def _positions(labels: pd.Index, wanted: pd.Index) -> np.ndarray:
    """Positions of `wanted` in `labels` (-1 where absent), or None when they are identical."""
    if labels.equals(wanted):
        return None
    return labels.get_indexer(wanted)


def _as_slice(positions: np.ndarray):
    """A slice equal to `positions` when they form a run of consecutive positions."""
    if len(positions) == 0:
        return None
    start = int(positions[0])
    if start < 0 or int(positions[-1]) != start + len(positions) - 1:
        return None
    if not (np.diff(positions) == 1).all():
        return None
    return slice(start, start + len(positions))


def _take(values: np.ndarray, rows, cols, fill) -> np.ndarray:
    """values[rows][:, cols] with `fill` where a position is -1 (None means all, in order).

    Runs of consecutive positions become slices, so the common case (the same
    stocks, a window of dates) is a view and copies nothing.
    """
    if rows is None and cols is None:
        return values
    row_slice = None if rows is None else _as_slice(rows)
    col_slice = None if cols is None else _as_slice(cols)
    if (rows is None or row_slice is not None) and (cols is None or col_slice is not None):
        out = values if row_slice is None else values[row_slice]
        return out if col_slice is None else out[:, col_slice]
    n_rows = values.shape[0] if rows is None else len(rows)
    n_cols = values.shape[1] if cols is None else len(cols)
    row_ok = None if rows is None else rows >= 0
    col_ok = None if cols is None else cols >= 0
    if (row_ok is None or row_ok.all()) and (col_ok is None or col_ok.all()):
        out = values if rows is None else values[rows]
        return out if cols is None else out[:, cols]
    out = np.full((n_rows, n_cols), fill, dtype=values.dtype)
    r_dst = np.arange(n_rows) if rows is None else np.flatnonzero(row_ok)
    c_dst = np.arange(n_cols) if cols is None else np.flatnonzero(col_ok)
    r_src = r_dst if rows is None else rows[r_dst]
    c_src = c_dst if cols is None else cols[c_dst]
    if len(r_dst) and len(c_dst):
        out[np.ix_(r_dst, c_dst)] = values[np.ix_(r_src, c_src)]
    return out


def _float_values(frame: pd.DataFrame) -> np.ndarray:
    return frame.to_numpy(dtype=np.float64, na_value=np.nan)


def _flag_values(frame: pd.DataFrame) -> np.ndarray:
    """Boolean values of a flag matrix; a missing flag is False."""
    if frame.shape[1] == 0:
        return frame.to_numpy(dtype=bool)
    # One look at the values rather than at every column's dtype: a bool or a
    # numeric matrix comes out as such, anything else (nullable, mixed) as objects.
    values = frame.to_numpy(copy=False)
    if values.dtype == bool:
        return values
    if values.dtype.kind in "fiu":
        numbers = values.astype(np.float64, copy=False)
        return (numbers != 0.0) & ~np.isnan(numbers)
    return frame.to_numpy(dtype=object, na_value=False).astype(bool)


def _source(frame: pd.DataFrame, pnl_index: pd.Index, columns: pd.Index, flag: bool,
            positions: list) -> tuple:
    """The matrix's values with the row and column positions of the wanted labels.

    Runs of consecutive positions become slices (views). Positions stay where
    the labels are all present but not one run; where some are absent the
    wanted rows and columns are gathered, with the fill value in the gaps.
    Positions are looked up once per distinct labels (`positions`).
    """
    values = _flag_values(frame) if flag else _float_values(frame)
    fill = False if flag else np.nan
    axes = []
    for labels, wanted in ((frame.index, pnl_index), (frame.columns, columns)):
        # matrices of one store share their labels, if not their index objects
        found = next((pos for known, want, pos in positions
                      if want is wanted and (labels is known or labels.equals(known))), False)
        if found is False:
            found = _positions(labels, wanted)
            positions.append((labels, wanted, found))
        axes.append(found)
    rows, cols = axes
    if (rows is not None and (rows < 0).any()) or (cols is not None and (cols < 0).any()):
        return _take(values, rows, cols, fill), None, None
    row_slice = None if rows is None else _as_slice(rows)
    col_slice = None if cols is None else _as_slice(cols)
    if row_slice is not None:
        values, rows = values[row_slice], None
    if col_slice is not None:
        values, cols = values[:, col_slice], None
    return values, rows, cols


class MarketArrays(Mapping):
    """The eight aligned arrays, each gathered when it is first read.

    `_source(key)` gives what an array is read from without gathering it: the
    matrix's values and the row and column positions (None: all, in order) that
    pick the aligned cells from them.
    """

    def __init__(self, sources: dict) -> None:
        self._sources = sources
        self._arrays: dict = {}

    def __getitem__(self, key: str) -> np.ndarray:
        if key not in self._arrays:
            values, rows, cols = self._sources[key]
            self._arrays[key] = _take(values, rows, cols, None)
        return self._arrays[key]

    def __iter__(self):
        return iter(self._sources)

    def __len__(self) -> int:
        return len(self._sources)

    def _source(self, key: str) -> tuple:
        return self._sources[key]


def _build_market_arrays(
    pnl_index: Any,
    columns: Any,
    can_buy_stock: pd.DataFrame,
    cant_sell_stock: pd.DataFrame,
    split_factor: pd.DataFrame,
    dividend_factor: pd.DataFrame,
    close_price: pd.DataFrame,
    prev_close: pd.DataFrame,
    buy_price: pd.DataFrame,
    sell_price: pd.DataFrame,
) -> MarketArrays:
    """Align the eight market matrices to the given dates and stocks.

    Row i of every array is the date pnl_index[i] and column j the stock
    columns[j]. Prices and factors are float64 with NaN where a matrix lacks
    the date or the stock; the two flags are bool with False there. The inputs
    are not changed; an array may share memory with its matrix, so callers must
    treat the arrays as read-only.
    """
    pnl_index = pd.Index(pnl_index)
    columns = pd.Index(columns)
    frames = {
        "prev_close": prev_close,
        "close_price": close_price,
        "buy_price": buy_price,
        "sell_price": sell_price,
        "split_factor": split_factor,
        "dividend_factor": dividend_factor,
    }
    positions: list = []
    sources: dict = {}
    sources["prev_close_arr"] = _source(prev_close, pnl_index, columns, False, positions)
    sources["can_buy_arr"] = _source(can_buy_stock, pnl_index, columns, True, positions)
    sources["cant_sell_arr"] = _source(cant_sell_stock, pnl_index, columns, True, positions)
    for key, name in _FLOAT_KEYS[1:]:
        sources[key] = _source(frames[name], pnl_index, columns, False, positions)
    return MarketArrays(sources)


def _with_datetime_index(frame: pd.DataFrame) -> pd.DataFrame:
    """The same table indexed by the dates of its "YYYYMMDD" labels."""
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex):
        index = pd.DatetimeIndex(pd.to_datetime(index.astype(str), format="%Y%m%d"))
    return frame.set_axis(index, axis=0)


def safe_sharpe(returns: Any, periods: float = 252) -> float:
    """Annualised Sharpe ratio: mean / sample standard deviation (ddof=1) x sqrt(periods).

    Missing values are left out. The result is NaN, never an error, when fewer
    than two values remain, when any value is infinite, when the values are all
    equal (no dispersion), or when `periods` is not a positive number. The risk-free
    rate is taken as 0.
    """
    if isinstance(returns, (pd.Series, pd.DataFrame, pd.Index)):
        values = returns.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = np.asarray(returns, dtype=np.float64)
    values = values.ravel()
    values = values[~np.isnan(values)]
    try:
        periods = float(periods)
    except (TypeError, ValueError):
        return math.nan
    if values.size < 2 or not np.isfinite(values).all() or not periods > 0 or math.isinf(periods):
        return math.nan
    if (values == values[0]).all():
        return math.nan
    with np.errstate(all="ignore"):
        std = float(np.std(values, ddof=1))
        mean = float(np.mean(values))
    if not (std > 0 and math.isfinite(std) and math.isfinite(mean)):
        return math.nan
    return mean / std * math.sqrt(periods)


# ---------------------------------------------------------------------------
# Factor-group backtest. Only the arranging is here: the ranking into groups,
# the trading of every group and the rank IC run in one native pass
# (`_portfolio._factor_group_returns`), and `_group_chart` draws the chart.

_ARG_TYPE_ERROR = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
_DEFAULT_BENCHMARK = "000852"
_PERIODS_PER_YEAR = 252


def _arg_type_error(name: str, expected: str, value: Any) -> TypeError:
    return TypeError(_ARG_TYPE_ERROR % (name, expected, type(value).__name__))


def _table_arg(value: Any, name: str, optional: bool = False) -> pd.DataFrame | None:
    if value is None and optional:
        return None
    if not isinstance(value, pd.DataFrame):
        raise _arg_type_error(name, "DataFrame", value)
    return value


def _int_arg(value: Any, name: str) -> int:
    if type(value) is int:
        return value
    if isinstance(value, (str, bytes, bytearray)) or not (
        hasattr(type(value), "__int__") or hasattr(type(value), "__index__")
    ):
        raise _arg_type_error(name, "int", value)
    return int(value)


def _text_arg(value: Any, name: str, optional: bool) -> str | None:
    if value is None and optional:
        return None
    if type(value) is not str:
        raise _arg_type_error(name, "str", value)
    return value


@dataclasses.dataclass
class FactorCoreResult:
    """Result of one factor-group backtest.

    `group_daily_return` and `group_cumulative_return` are tables with one row
    per traded date and one column per group (1 = the first group in ranking
    order); the cumulative return is the running sum of the daily returns on
    the fixed capital. `rank_ic` is the daily rank IC, one value per
    rebalance date. `best_group` is the group with the highest cumulative
    return at the end (NaN without returns).
    """

    factor_name: str
    best_group: Any
    group_daily_return: pd.DataFrame
    group_cumulative_return: pd.DataFrame
    rank_ic: pd.Series
    plot_paths: dict
    summary_table: pd.DataFrame = dataclasses.field(repr=False, default_factory=pd.DataFrame)

    def benchmark_summary(self) -> pd.DataFrame:
        """One row per benchmark that shares dates with the groups: the best group against it."""
        return self.summary_table.copy()


def _group_benchmark_summary(
    benchmark_dict: dict | None, best_daily: pd.Series | None, best_group: Any
) -> pd.DataFrame:
    if not benchmark_dict or best_daily is None:
        return pd.DataFrame()
    rows = []
    for name, series in benchmark_dict.items():
        bm = pd.Series(series, dtype=np.float64).reindex(best_daily.index).dropna()
        if bm.empty:
            continue
        excess = best_daily.loc[bm.index] - bm
        excess_cum = excess.cumsum()
        rows.append({
            "benchmark_name": name,
            "group": best_group,
            "benchmark_annual_return": bm.mean() * _PERIODS_PER_YEAR,
            "group_annual_return": best_daily.loc[bm.index].mean() * _PERIODS_PER_YEAR,
            "excess_annual_return": excess.mean() * _PERIODS_PER_YEAR,
            "excess_sharpe": safe_sharpe(excess, periods=_PERIODS_PER_YEAR),
            "excess_max_dd": (excess_cum - excess_cum.cummax()).min(),
        })
    return pd.DataFrame(rows)


def _factor_cells(factor: pd.DataFrame, calendar: pd.Index, market_columns: pd.Index) -> tuple:
    """The factor's rows and columns that the market has, and each row's market date.

    Returns the factor's row positions (one per market date, in calendar order),
    its column positions (the stocks the market has, in the factor's order) and
    the calendar position of every factor row (-1 where the market lacks it).
    """
    if factor.columns.equals(market_columns):
        columns = np.arange(len(factor.columns))
    elif market_columns.is_unique:
        # A hash lookup: isin on a text index walks the labels one by one.
        columns = np.flatnonzero(market_columns.get_indexer(factor.columns) >= 0)
    else:
        columns = np.flatnonzero(factor.columns.isin(market_columns))
    positions = calendar.get_indexer(factor.index)
    rows = np.flatnonzero(positions >= 0)
    # One factor row per market date, in calendar order (the last of repeats).
    rows = rows[np.argsort(positions[rows], kind="stable")]
    if len(rows):
        rows = rows[np.append(positions[rows][1:] != positions[rows][:-1], True)]
    return rows, columns, positions


def _best_group(daily: pd.DataFrame, cumulative: pd.DataFrame) -> tuple:
    """The group with the highest cumulative return at the end and its daily returns
    (NaN and None without returns)."""
    if len(cumulative):
        final = cumulative.iloc[-1]
        if final.notna().any():
            best_group = int(final.idxmax())
            return best_group, daily[best_group]
    return math.nan, None


def _primary_benchmark(benchmark_names: Any, benchmark_dict: dict | None) -> tuple:
    """The code of the benchmark that the chart draws, and its daily returns (None without
    them, infinities as missing)."""
    if isinstance(benchmark_names, str):
        primary = benchmark_names
    elif benchmark_dict:
        primary = next(iter(benchmark_dict))
    else:
        primary = _DEFAULT_BENCHMARK
    benchmark = None
    if benchmark_dict and primary in benchmark_dict:
        benchmark = pd.Series(benchmark_dict[primary], dtype=np.float64)
        benchmark = benchmark.replace([np.inf, -np.inf], np.nan)
    return primary, benchmark


def run_alpha_vwap_backtest_core(
    *,
    factor_matrix: pd.DataFrame,
    industry_matrix: pd.DataFrame | None,
    close_price_valid: pd.DataFrame,
    can_buy_stock: pd.DataFrame,
    cant_sell_stock: pd.DataFrame,
    split_factor: pd.DataFrame,
    dividend_factor: pd.DataFrame,
    close_price: pd.DataFrame,
    prev_close: pd.DataFrame,
    buy_price: pd.DataFrame,
    sell_price: pd.DataFrame,
    benchmark_dict: dict | None,
    forward_return_rank_cache: pd.DataFrame | None = None,
    open_price: pd.DataFrame | None = None,
    benchmark_names: Any = _DEFAULT_BENCHMARK,
    rolling_window: int = 0,
    ascending: bool = False,
    group_num: int = 20,
    total_money: float = 1e8,
    fee: float = 1e-4,
    rule_fee: float = 5e-4,
    plot_image_kind: str | None = "long",
    plot_save_path: Any = None,
    factor_name: str = "factor",
    plot_title: str | None = None,
) -> FactorCoreResult:
    """Factor-group backtest over the dates of `close_price`.

    On each date of `factor_matrix`, the stocks valid in `close_price_valid`
    (a number other than 0) with a finite factor are ranked by the factor,
    descending unless `ascending`, and cut into `group_num` groups of equal
    size (ties keep the column order; sizes differ by one at most). Each group
    holds its stocks at equal weights, traded like a strategy's weights: each
    market date trades towards the grouping of the latest factor date before
    it, in lots at VWAP with the buy and sell permissions, splits, dividends
    and fees. The rank IC of a date is the Spearman correlation of the factor
    with `forward_return_rank_cache` over the same stocks. `industry_matrix`
    and `open_price` are accepted and not used.
    """
    frames = {
        "factor_matrix": _table_arg(factor_matrix, "factor_matrix"),
        "close_price_valid": _table_arg(close_price_valid, "close_price_valid"),
    }
    market = {
        name: _table_arg(value, name)
        for name, value in (
            ("can_buy_stock", can_buy_stock), ("cant_sell_stock", cant_sell_stock),
            ("split_factor", split_factor), ("dividend_factor", dividend_factor),
            ("close_price", close_price), ("prev_close", prev_close),
            ("buy_price", buy_price), ("sell_price", sell_price),
        )
    }
    _table_arg(industry_matrix, "industry_matrix", optional=True)
    forward = _table_arg(forward_return_rank_cache, "forward_return_rank_cache", optional=True)
    _table_arg(open_price, "open_price", optional=True)
    if benchmark_dict is not None and type(benchmark_dict) is not dict:
        raise _arg_type_error("benchmark_dict", "dict", benchmark_dict)
    rolling_window = _int_arg(rolling_window, "rolling_window")
    ascending = bool(ascending)
    group_num = _int_arg(group_num, "group_num")
    if not 2 <= group_num <= 100:
        raise ValueError("group_num 取值范围 [2, 100]")
    total_money, fee, rule_fee = float(total_money), float(fee), float(rule_fee)
    plot_image_kind = _text_arg(plot_image_kind, "plot_image_kind", True)
    factor_name = _text_arg(factor_name, "factor_name", False)
    plot_title = _text_arg(plot_title, "plot_title", True)

    from tidewell.backtest import _portfolio

    factor = frames["factor_matrix"]
    calendar = pd.Index(market["close_price"].index)
    rows, columns, positions = _factor_cells(factor, calendar, market["close_price"].columns)
    stocks = factor.columns[columns]
    factor_dates = factor.index[rows]
    factor_values = factor.iloc[rows, columns].to_numpy(dtype=np.float64, na_value=np.nan)

    def aligned(frame: pd.DataFrame) -> np.ndarray:
        frame = frame.reindex(index=factor_dates, columns=stocks)
        return frame.to_numpy(dtype=np.float64, na_value=np.nan)

    valid = aligned(frames["close_price_valid"])
    forward_values = None if forward is None else aligned(forward)
    arrays = _build_market_arrays(calendar, stocks, **market)

    out = _portfolio._factor_group_returns(
        factor=factor_values, valid=valid, forward=forward_values,
        positions=positions[rows].astype(np.int64), market=arrays, group_num=group_num,
        ascending=ascending, total_money=total_money, fee=fee, rule_fee=rule_fee,
    )

    groups = pd.Index(range(1, group_num + 1), name="group")
    dates = calendar[out["first_day"]:]
    # A capital of 0 gives missing returns; the service warns about that capital, numpy need not.
    with np.errstate(divide="ignore", invalid="ignore"):
        daily = pd.DataFrame(out["daily_cash"] / total_money, index=dates, columns=groups)
    cumulative = daily.cumsum()
    rank_ic = pd.Series(out["rank_ic"], index=factor_dates, name="rank_ic", dtype=np.float64)

    best_group, best_daily = _best_group(daily, cumulative)
    summary = _group_benchmark_summary(benchmark_dict, best_daily, best_group)

    plot_paths: dict = {}
    if plot_image_kind is not None and plot_save_path is not None and len(daily):
        primary, benchmark = _primary_benchmark(benchmark_names, benchmark_dict)
        _draw_group_chart(
            daily, cumulative, rank_ic, benchmark, str(primary),
            plot_title if plot_title is not None else factor_name,
            plot_save_path, plot_image_kind, rolling_window,
        )
        plot_paths = {"main": {"primary": str(plot_save_path)}}

    return FactorCoreResult(
        factor_name=factor_name,
        best_group=best_group,
        group_daily_return=daily,
        group_cumulative_return=cumulative,
        rank_ic=rank_ic,
        plot_paths=plot_paths,
        summary_table=summary,
    )


__all__ += ["FactorCoreResult", "run_alpha_vwap_backtest_core"]
