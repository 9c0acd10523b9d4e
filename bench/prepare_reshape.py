"""Factor answers to matrices at the size of a year's batched answer.

15 factors x 5,000 stocks x 250 dates = 18.75 M rows in the long layout that the
factor query returns (date, ukey, value, factor; dates as the stream decoder
hands them out). Ours (`_tw_factors_to_matrices`) beside a plain pandas version
of the same rule: dates parsed row by row, codes cut row by row, missing rows
dropped, repeats dropped keeping the last, pivot, clean. Both results are
checked to be equal cell for cell.

    PYTHONPATH=src .venv/bin/python bench/prepare_reshape.py [--small]
"""

from __future__ import annotations

import gc
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa

from tidewell.backtest._prepare import GroupPreparedDataBuilder, series_to_yyyymmdd
from tidewell.backtest._store import clean_matrix

FACTORS = 15
STOCKS = 5_000
DATES = 250
GOAL = 0.5


def long_answer(n_factors: int, n_stocks: int, n_dates: int) -> pd.DataFrame:
    """The factor table as the stream decoder returns it: factor by factor, date, stock."""
    rng = np.random.default_rng(7)
    days = pd.bdate_range("2024-01-02", periods=n_dates).values.astype("datetime64[D]")
    codes = np.array([f"{600000 + i:06d}.XSHG" if i % 2 else f"{i:06d}.XSHE"
                      for i in range(n_stocks)], dtype=object)
    names = [f"factor_{k:02d}" for k in range(n_factors)]
    per = n_stocks * n_dates
    batches = []
    for k, name in enumerate(names):
        values = rng.normal(10.0, 2.0, per)
        values[rng.random(per) < 0.02] = np.nan
        batches.append(pa.record_batch([
            pa.array(np.repeat(days, n_stocks), type=pa.date32()),
            pa.array(np.tile(codes, n_dates), type=pa.string()),
            pa.array(values, type=pa.float64()),
            pa.array(np.full(per, name, dtype=object), type=pa.string()),
        ], names=["date", "ukey", "value", "factor"]))
    # the decoder converts batch by batch, then concatenates
    frames = [b.to_pandas() for b in batches]
    return pd.concat(frames, ignore_index=True), names


def reference(df: pd.DataFrame, names: list) -> dict:
    out = {n: pd.DataFrame() for n in names}
    work = df.copy().rename(columns={"date": "DataDate", "value": "x", "factor": "factorname"})
    work["ukey"] = work["ukey"].astype(str).str[:6]
    work["DataDate"] = series_to_yyyymmdd(work["DataDate"])
    work["x"] = pd.to_numeric(work["x"], errors="coerce")
    work["factorname"] = work["factorname"].astype(str)
    for name, rows in work.groupby("factorname", sort=False):
        if name not in out:
            continue
        rows = rows[["DataDate", "ukey", "x"]].dropna(subset=["ukey", "DataDate", "x"])
        rows = rows.drop_duplicates(subset=["ukey", "DataDate"], keep="last")
        out[name] = clean_matrix(rows.pivot(index="DataDate", columns="ukey", values="x"))
    return out


def same(a: dict, b: dict) -> bool:
    if list(a) != list(b):
        return False
    for k in a:
        x, y = a[k], b[k]
        if list(x.index) != list(y.index) or list(x.columns) != list(y.columns):
            return False
        if not np.array_equal(x.to_numpy(dtype=float), y.to_numpy(dtype=float), equal_nan=True):
            return False
    return True


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main() -> int:
    small = "--small" in sys.argv
    n_stocks, n_dates = (500, 50) if small else (STOCKS, DATES)
    df, names = long_answer(FACTORS, n_stocks, n_dates)
    print(f"long answer: {len(df):,} rows ({FACTORS} factors x {n_stocks:,} stocks x "
          f"{n_dates} dates)", flush=True)
    builder = GroupPreparedDataBuilder("20240102", "20241231")
    ours_t, ours = timed(lambda: builder._tw_factors_to_matrices(df, names))
    ref_t, ref = timed(lambda: reference(df, names))
    ok = same(ours, ref)
    ratio = ours_t / ref_t
    print(f"{'factor table -> matrices (ours)':<40} {ours_t:8.2f} s   "
          f"{'pandas row-by-row rule':<26} {ref_t:8.2f} s   ratio {ratio:5.2f}  "
          f"(goal <= {GOAL})  equal: {ok}", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
