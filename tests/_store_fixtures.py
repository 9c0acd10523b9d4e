"""Small stores written to real files, shared by the store tests."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest._store import BinaryPreparedDataStoreBase

SCHEMA = {"close_price": "float64", "can_buy_stock": "bool"}
DATES = ["20240102", "20240103", "20240104", "20240105"]
CODES = ["000001", "000002", "600000"]


def frame(values, dates=DATES, codes=CODES) -> pd.DataFrame:
    return pd.DataFrame(np.asarray(values), index=list(dates), columns=list(codes))


def close(dates=DATES, codes=CODES, base=0.0) -> pd.DataFrame:
    n, m = len(dates), len(codes)
    return frame(base + np.arange(n * m, dtype=float).reshape(n, m), dates, codes)


def flags(dates=DATES, codes=CODES) -> pd.DataFrame:
    n, m = len(dates), len(codes)
    return frame((np.arange(n * m).reshape(n, m) % 2) == 0, dates, codes)


def series(dates=DATES, base=0.01) -> pd.Series:
    return pd.Series(base * np.arange(1, len(dates) + 1), index=list(dates))


def payload(dates=DATES, codes=CODES, benchmarks=("000852",), meta=None, base=0.0) -> dict:
    data = {
        "close_price": close(dates, codes, base),
        "can_buy_stock": flags(dates, codes),
        "benchmark_dict": {name: series(dates) for name in benchmarks},
    }
    out = {"version": 1, "data": data}
    if meta is not None:
        out["meta"] = meta
    return out


def new_store(root: Path, schema=None) -> BinaryPreparedDataStoreBase:
    return BinaryPreparedDataStoreBase(root / "store", dict(schema or SCHEMA), 1, "float64")


def written_store(root: Path, **kw) -> BinaryPreparedDataStoreBase:
    store = new_store(root)
    store.write_full(payload(meta={"window": "test"}, **kw))
    return store


def snapshot(directory: Path) -> dict[str, bytes]:
    """Every file of a directory with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if p.is_file()}
