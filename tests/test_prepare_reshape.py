"""Factor answers to matrices: layouts, renames, dropped rows, repeated cells, and the
result cell for cell against a plain pandas rendering of the same rule."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest._prepare import GroupPreparedDataBuilder
from tidewell.backtest._store import clean_matrix

B = GroupPreparedDataBuilder("20240101", "20240131")
MISSING = "因子查询返回结果缺少 ukey/date 列"


def reshape(df, names):
    return B._tw_factors_to_matrices(df, names)


def reference(df, names):
    """The rule row by row with pandas: rename, cut, convert, drop, dedupe, pivot, clean."""
    out = {n: pd.DataFrame() for n in names}
    if df is None or len(df) == 0:
        return out
    work = df.copy().rename(columns={k: v for k, v in {
        "date": "DataDate", "value": "x", "factor": "factorname",
        "factor_name": "factorname"}.items() if k in df.columns})
    work["ukey"] = work["ukey"].astype(str).str[:6]
    work["DataDate"] = pd.to_datetime(work["DataDate"], errors="coerce").dt.strftime("%Y%m%d")

    def tail(rows):
        rows = rows[["DataDate", "ukey", "x"]].dropna(subset=["ukey", "DataDate", "x"])
        rows = rows.drop_duplicates(subset=["ukey", "DataDate"], keep="last")
        return clean_matrix(rows.pivot(index="DataDate", columns="ukey", values="x"))

    if "x" in work.columns:
        work["x"] = pd.to_numeric(work["x"], errors="coerce")
        if "factorname" in work.columns:
            work["factorname"] = work["factorname"].astype(str)
            groups = work.groupby("factorname", sort=False)
        elif len(names) == 1:
            groups = [(names[0], work)]
        else:
            return out
        for name, rows in groups:
            if name in out:
                out[name] = tail(rows)
        return out
    for name in names:
        if name in work.columns:
            rows = work[["DataDate", "ukey", name]].rename(columns={name: "x"})
            rows["x"] = pd.to_numeric(rows["x"], errors="coerce")
            out[name] = tail(rows)
    return out


def assert_same(got, want):
    assert list(got) == list(want)
    for name in want:
        g, w = got[name], want[name]
        assert list(g.index) == list(w.index), name
        assert list(g.columns) == list(w.columns), name
        np.testing.assert_array_equal(g.to_numpy(dtype=float), w.to_numpy(dtype=float))


def long(rows):
    return pd.DataFrame(rows, columns=["date", "ukey", "value", "factor"])


def test_nothing_to_read():
    empty = long([])
    for df in (None, empty):
        out = reshape(df, ["Close", "Open", "Close"])
        assert list(out) == ["Close", "Open"]
        assert all(v.shape == (0, 0) for v in out.values())
    a, b = reshape(None, ["x", "y"]).values()
    assert a is not b


def test_long_answer_per_factor():
    df = long([
        ("2024-01-03", "600000.XSHG", 10.5, "Close"),
        ("2024-01-02", "000001.XSHE", 9.0, "Close"),
        ("2024-01-02", "600000.XSHG", 10.0, "Close"),
        ("2024-01-02", "000001.XSHE", 8.8, "Open"),
        ("2024-01-02", "000001.XSHE", 1.0, "momentum_20d"),
    ])
    before = df.copy()
    out = reshape(df, ["Close", "Open", "limit_up"])
    pd.testing.assert_frame_equal(df, before)
    assert list(out) == ["Close", "Open", "limit_up"]
    close = out["Close"]
    assert list(close.index) == ["20240102", "20240103"]
    assert list(close.columns) == ["000001", "600000"]
    assert close.loc["20240103", "600000"] == 10.5 and np.isnan(close.loc["20240103", "000001"])
    assert out["Open"].shape == (1, 1) and out["limit_up"].shape == (0, 0)
    assert_same(out, reference(df, ["Close", "Open", "limit_up"]))


def test_repeated_cells_keep_the_later_row():
    df = long([
        ("2024-01-02", "000001.XSHE", 1.0, "Close"),
        ("2024-01-02", "000001.XSHG", 2.0, "Close"),   # same six characters
        ("2024-01-02", "600000.XSHG", 3.0, "Close"),
        ("2024-01-02", "600000.XSHG", 4.0, "Close"),
        ("2024-01-02", "600000.XSHG", np.nan, "Close"),  # dropped, does not win
    ])
    out = reshape(df, ["Close"])["Close"]
    assert out.loc["20240102"].tolist() == [2.0, 4.0]


def test_unreadable_values_and_dates_drop_rows():
    df = long([
        ("2024-01-02", "000001.XSHE", "abc", "Close"),
        ("2024-01-02", "000002.XSHE", "5", "Close"),
        ("garbage", "000003.XSHE", 6.0, "Close"),
        ("2024-01-03", "000001.XSHE", 7.0, "Close"),
        ("2024-01-03", None, 8.0, "Close"),
    ])
    out = reshape(df, ["Close"])["Close"]
    assert list(out.index) == ["20240102", "20240103"]
    assert list(out.columns) == ["000001", "000002"]
    assert np.isnan(out.loc["20240102", "000001"]) and out.loc["20240102", "000002"] == 5.0
    assert_same({"Close": out}, reference(df, ["Close"]))


def test_rows_all_dropped_give_a_table_without_rows():
    out = reshape(long([("2024-01-02", "000001.XSHE", "x", "Close")]), ["Close"])["Close"]
    assert len(out) == 0


@pytest.mark.parametrize("dates", [
    ["20240102", "20240103"], ["2024-01-02", "2024-01-03"],
    [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")],
    [dt.date(2024, 1, 2), dt.date(2024, 1, 3)],
])
def test_date_forms(dates):
    df = long([(d, "000001.XSHE", float(i), "Close") for i, d in enumerate(dates)])
    assert list(reshape(df, ["Close"])["Close"].index) == ["20240102", "20240103"]


def test_without_factor_column():
    df = pd.DataFrame({"DataDate": ["2024-01-02"], "ukey": ["000001.XSHE"], "value": [1.5]})
    assert reshape(df, ["Close"])["Close"].iloc[0, 0] == 1.5
    both = reshape(df, ["Close", "Open"])
    assert all(v.shape == (0, 0) for v in both.values())


def test_factor_name_column_and_numbers_as_names():
    df = pd.DataFrame({"date": ["2024-01-02"] * 2, "ukey": ["000001.XSHE"] * 2,
                       "value": [1.0, 2.0], "factor_name": [7, "7"]})
    assert reshape(df, ["7"])["7"].iloc[0, 0] == 2.0


def test_wide_answer():
    df = pd.DataFrame({"date": ["2024-01-02", "2024-01-03"], "ukey": ["000001.XSHE"] * 2,
                       "Close": [1.0, "bad"], "Open": [3.0, 4.0]})
    out = reshape(df, ["Close", "limit_up"])
    assert list(out) == ["Close", "limit_up"]
    assert out["Close"].shape == (1, 1) and out["limit_up"].shape == (0, 0)
    assert_same(out, reference(df, ["Close", "limit_up"]))


@pytest.mark.parametrize("columns", [["date", "value", "factor"], ["ukey", "value", "factor"]])
@pytest.mark.parametrize("names", [[], ["Close"]])
def test_missing_key_or_date_column(columns, names):
    df = pd.DataFrame([["2024-01-02", 1.0, "Close"]], columns=columns)
    with pytest.raises(KeyError, match=MISSING):
        reshape(df, names)


def test_names_must_be_a_list():
    with pytest.raises(TypeError, match="Argument 'names' has incorrect type"):
        reshape(None, ("Close",))


def messy_answer(seed, n=4000):
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2024-01-01", periods=30)
    forms = [d.strftime("%Y-%m-%d") for d in days]
    ukeys = [f"{c:06d}.{ex}" for c in rng.choice(900000, 60, replace=False)
             for ex in ("XSHE",)] + ["600000.XSHG", "600000.XSHE", "12"]
    names = ["Close", "Open", "limit_up", "other"]
    values = rng.normal(10, 3, n).round(2).astype(object)
    values[rng.random(n) < 0.05] = "n/a"
    values[rng.random(n) < 0.05] = None
    dates = np.array(forms, dtype=object)[rng.integers(0, len(forms), n)]
    dates[rng.random(n) < 0.03] = "not a day"
    keys = np.array(ukeys, dtype=object)[rng.integers(0, len(ukeys), n)]
    keys[rng.random(n) < 0.02] = None
    factor = np.array(names, dtype=object)[rng.integers(0, len(names), n)]
    return pd.DataFrame({"date": dates, "ukey": keys, "value": values, "factor": factor})


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_equal_to_the_row_by_row_rule(seed):
    df = messy_answer(seed)
    names = ["Open", "Close", "limit_up", "absent"]
    assert_same(reshape(df, names), reference(df, names))
