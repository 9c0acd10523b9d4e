"""The outside helpers of the strategy core: market arrays, datetime index, Sharpe ratio."""

import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest._core import _build_market_arrays, _with_datetime_index, safe_sharpe

ROOT = Path(__file__).resolve().parent.parent
KEYS = ["prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr",
        "sell_price_arr", "split_arr", "dividend_arr"]


def test_core_does_not_load_the_plotting_library(child_env):
    code = "import sys, tidewell.backtest._core; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=child_env, check=True)
    assert out.stdout.strip() == "False"


def matrices():
    idx = ["20240102", "20240103", "20240104"]
    cols = ["A", "B", "C"]
    num = pd.DataFrame(np.arange(9, dtype=float).reshape(3, 3), index=idx, columns=cols)
    flags = pd.DataFrame([[True, False, True]] * 3, index=idx, columns=cols)
    return num, flags


def build(pnl_index, columns, num, flags, **override):
    args = dict(can_buy_stock=flags, cant_sell_stock=flags, split_factor=num,
                dividend_factor=num, close_price=num, prev_close=num, buy_price=num,
                sell_price=num)
    args.update(override)
    return _build_market_arrays(pnl_index, columns, *args.values())


def test_aligned_arrays_by_label():
    num, flags = matrices()
    out = build(pd.Index(["20240104", "20240102"]), pd.Index(["C", "A"]), num, flags)
    assert set(out) >= set(KEYS)
    np.testing.assert_array_equal(out["close_arr"], [[8.0, 6.0], [2.0, 0.0]])
    assert out["can_buy_arr"].dtype == bool
    np.testing.assert_array_equal(out["can_buy_arr"], [[True, True], [True, True]])


def test_missing_dates_and_stocks_are_nan_and_false():
    num, flags = matrices()
    out = build(pd.Index(["20240103", "20240105"]), pd.Index(["B", "Z"]), num, flags)
    np.testing.assert_array_equal(out["prev_close_arr"], [[4.0, np.nan], [np.nan, np.nan]])
    np.testing.assert_array_equal(out["cant_sell_arr"], [[False, False], [False, False]])
    assert out["cant_sell_arr"].dtype == bool


@pytest.mark.parametrize("values, expected", [
    ([[1.0, np.nan, 0.0]] * 3, [True, False, False]),
    ([[True, None, False]] * 3, [True, False, False]),
    ([[1, 0, 2]] * 3, [True, False, True]),
])
def test_flags_of_other_dtypes_are_boolean_with_missing_false(values, expected):
    num, _ = matrices()
    flags = pd.DataFrame(values, index=num.index, columns=num.columns)
    if flags.dtypes.iloc[0] != object and any(v is None for v in values[0]):
        flags = flags.astype(object)
    out = build(num.index, num.columns, num, flags)
    assert out["can_buy_arr"].dtype == bool
    assert out["can_buy_arr"][0].tolist() == expected
    nullable = pd.DataFrame({"A": pd.array([True, None, False], dtype="boolean")},
                            index=num.index)
    out = build(num.index, pd.Index(["A"]), num, nullable)
    assert out["can_buy_arr"][:, 0].tolist() == [True, False, False]


def test_arrays_leave_the_matrices_unchanged():
    num, flags = matrices()
    before = num.copy()
    out = build(num.index[1:], num.columns, num, flags)
    assert out["close_arr"].shape == (2, 3)
    pd.testing.assert_frame_equal(num, before)


def test_datetime_index():
    frame = pd.DataFrame({"x": [1.0, 2.0]}, index=["20240102", "20240301"])
    out = _with_datetime_index(frame)
    assert isinstance(out.index, pd.DatetimeIndex)
    assert list(out.index.strftime("%Y-%m-%d")) == ["2024-01-02", "2024-03-01"]
    assert out["x"].tolist() == [1.0, 2.0] and list(frame.index) == ["20240102", "20240301"]
    assert _with_datetime_index(out).index.equals(out.index)
    assert _with_datetime_index(frame.iloc[:0]).empty


@pytest.mark.parametrize("values", [[], [0.01], [0.01, 0.01, 0.01], [0.1] * 7,
                                    [0.01, np.inf, 0.02], [np.nan, np.nan], [-np.inf, 0.0]])
def test_sharpe_is_nan_for_degenerate_input(values):
    series = pd.Series(values, dtype=float)
    before = series.copy()
    assert math.isnan(safe_sharpe(series))
    pd.testing.assert_series_equal(series, before)


def test_sharpe_formula():
    values = [0.01, -0.02, 0.03, 0.005]
    mean = sum(values) / 4
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / 3)
    assert safe_sharpe(pd.Series(values)) == pytest.approx(mean / sd * math.sqrt(252))
    assert safe_sharpe(pd.Series(values), periods=52) == pytest.approx(mean / sd * math.sqrt(52))
    # missing values are left out
    assert safe_sharpe(pd.Series(values + [np.nan])) == pytest.approx(mean / sd * math.sqrt(252))
    assert safe_sharpe(np.array(values)) == pytest.approx(mean / sd * math.sqrt(252))
    assert math.isnan(safe_sharpe(pd.Series(values), periods=0))
