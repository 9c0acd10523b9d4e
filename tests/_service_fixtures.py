"""Small prepared data sets for the backtest service tests: in memory and as real stores."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd

BASE_KEYS = [
    "industry_matrix", "close_price", "open_price", "close_price_valid", "prev_close",
    "buy_price", "sell_price", "rq_get_split", "rq_get_dividend", "can_buy_stock",
    "cant_sell_stock", "forward_return_rank_cache",
]
COMPONENT_NAMES = [
    "rq_index_components_new_000300.XSHG",
    "rq_index_components_new_000905.XSHG",
    "rq_index_components_new_000852.XSHG",
    "rq_index_components_new_399303.XSHE",
    "rq_index_components_new_932000.INDX",
]
COMPONENT_KEYS = ["component__" + n for n in COMPONENT_NAMES]
DATES = [d.strftime("%Y%m%d") for d in pd.bdate_range("2024-01-02", periods=30)]
CODES = ["000001", "000002", "300750", "600000", "600519", "688981"]


def prepared_map(dates=DATES, codes=CODES, seed=7, benchmarks=("000852", "000300", "000905"),
                 components=COMPONENT_NAMES) -> dict:
    """A complete PreparedDataMap over `dates` x `codes`: random-walk prices, every stock
    tradable, one benchmark series per name, constituent masks of alternating stocks."""
    rng = np.random.default_rng(seed)
    n, m = len(dates), len(codes)
    idx = pd.Index(list(dates), name="DataDate")

    def table(values, dtype="float64"):
        return pd.DataFrame(np.asarray(values).astype(dtype), index=idx, columns=list(codes))

    close = 10.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, (n, m)), axis=0))
    prev = np.vstack([close[:1], close[:-1]])
    data = {
        "industry_matrix": table(np.tile(np.arange(m) % 3, (n, 1))),
        "close_price": table(close),
        "open_price": table(prev * (1 + rng.normal(0.0, 0.005, (n, m)))),
        "close_price_valid": table(close),
        "prev_close": table(prev),
        "buy_price": table((prev + close) / 2),
        "sell_price": table((prev + close) / 2),
        "rq_get_split": table(np.ones((n, m))),
        "rq_get_dividend": table(np.zeros((n, m))),
        "can_buy_stock": table(np.ones((n, m)), "bool"),
        "cant_sell_stock": table(np.zeros((n, m)), "bool"),
        "forward_return_rank_cache": table(rng.random((n, m))),
    }
    for j, name in enumerate(components):
        mask = np.where((np.arange(m) + j) % 2 == 0, 1.0, np.nan)
        data["component__" + name] = table(np.tile(mask, (n, 1)))
    data["benchmark_dict"] = {
        b: pd.Series(rng.normal(0.0, 0.01, n), index=list(dates), name="composite_return")
        for b in benchmarks
    }
    return data


def payload(data: dict) -> dict:
    return {"version": 1, "meta": {"source": "tests"}, "data": data}


def write_store(store_dir: Path, data: dict | None = None, components=COMPONENT_NAMES):
    """A real store of the prepared-data schema written from `data` (a complete map by default)."""
    from tidewell.backtest._prepare import BinaryPreparedDataStore

    store = BinaryPreparedDataStore(store_dir, component_names=list(components))
    store.write_full(payload(prepared_map(components=components) if data is None else data))
    return store


def factor_table(dates=DATES, codes=CODES, seed=3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(len(dates), len(codes))), index=list(dates),
                        columns=list(codes))


def weights_table(dates=DATES, codes=CODES) -> pd.DataFrame:
    return pd.DataFrame(1.0 / len(codes), index=list(dates), columns=list(codes))
