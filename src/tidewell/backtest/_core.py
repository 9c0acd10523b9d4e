"""Helpers of the backtest cores: market-array alignment, datetime indexing, Sharpe ratio.

Kept free of plotting imports so that loading a backtest core never loads the
plotting library.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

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
