"""One incremental refresh of a full-size store through the local service.

A store of 2,500 dates x 5,000 stocks (the whole prepared-data schema: twelve base
datasets, five index-constituent masks, three benchmark series) is written by
the store module; the local service serves a synthetic market of the same 5,000
stocks whose last date lies one trading day past the store's. The refresh is
the one the backtest service runs: write start at the stored date
TAIL_RELOAD_ROWS from the end, one batched factor request from the day before
it, derivation, cut, and `update_tail`. The time is split into request and
decode (the client's calls), reshape (`_tw_factors_to_matrices`), derivation
(the rest of the build and the cut) and `update_tail`; the bench prints which
step dominates. For scale, the same build's factor request is also timed
against a plain pandas reshape of its answer.

    PYTHONPATH=src .venv/bin/python bench/prepare_refresh.py
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from datetime import date
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import tidewell  # noqa: E402
import tidewell.backtest._prepare as prep  # noqa: E402
from tests.service import LocalService  # noqa: E402
from tests.service.endpoints import install  # noqa: E402
from tests.service.market import Market, trading_days  # noqa: E402

DATES = 2_500
STOCKS = 5_000
LAST = date(2024, 7, 31)
KEY, SECRET = "bench-key", "bench-secret"


class Clock:
    def __init__(self) -> None:
        self.spent = {"request and decode": 0.0, "reshape": 0.0}

    def wrap(self, step: str, fn):
        def timed(*args, **kw):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kw)
            finally:
                self.spent[step] += time.perf_counter() - t0
        return timed


def timed_builder(clock: Clock):
    """The builder with its client calls and its reshape on the clock."""

    class TimedClient:
        def __init__(self, real) -> None:
            self.get_factors = clock.wrap("request and decode", real.get_factors)
            self.get_composite = clock.wrap("request and decode", real.get_composite)

    real_get_instance = prep.get_instance

    class Timed(prep.GroupPreparedDataBuilder):
        def _tw_factors_to_matrices(self, df, names):
            return clock.wrap("reshape", super()._tw_factors_to_matrices)(df, names)

    return Timed, (lambda: TimedClient(real_get_instance()))


def store_payload(market: Market, dates: list[str]) -> dict:
    rng = np.random.default_rng(3)
    codes = [s.code for s in market.stocks]
    values = pd.DataFrame(rng.uniform(5, 50, (len(dates), len(codes))), index=dates, columns=codes)
    data = {}
    for key, dtype in prep.build_matrix_dtype().items():
        data[key] = values > 20 if dtype == "bool" else values
    data["benchmark_dict"] = {name: pd.Series(rng.normal(0, 0.01, len(dates)), index=dates)
                              for name in prep.BENCHMARK_INDEX_CODES}
    return {"version": 1, "meta": {}, "data": data}


def main() -> int:
    root = Path(tempfile.mkdtemp(prefix="tidewell_bench_refresh_"))
    svc = None
    try:
        days = trading_days(date(2005, 1, 1), LAST)
        stored = [d.strftime("%Y%m%d") for d in days[-DATES - 1:-1]]
        market = Market(start=days[-20], end=LAST, n_stocks=STOCKS)
        print(f"writing a store of {DATES:,} dates x {STOCKS:,} stocks under {root} ...",
              flush=True)
        store = prep.BinaryPreparedDataStore(root / "store")
        store.write_full(store_payload(market, stored))
        os.sync()

        svc = LocalService(keys={KEY: SECRET})
        install(svc, market, today=LAST)
        svc.start()
        tidewell.init(KEY, SECRET, svc.base_url)

        base_index = store.load_metadata()["datasets"]["close_price"]["index"]
        write_start = base_index[max(len(base_index) - prep.TAIL_RELOAD_ROWS, 0)]
        clock = Clock()
        timed_cls, timed_instance = timed_builder(clock)
        real_cls, real_instance = prep.GroupPreparedDataBuilder, prep.get_instance
        prep.GroupPreparedDataBuilder, prep.get_instance = timed_cls, timed_instance
        try:
            t0 = time.perf_counter()
            payload = prep.build_incremental_write_window(base_index, write_start,
                                                          LAST.strftime("%Y%m%d"))
            t_build = time.perf_counter() - t0
        finally:
            prep.GroupPreparedDataBuilder, prep.get_instance = real_cls, real_instance
        t0 = time.perf_counter()
        ok = store.update_tail(payload)
        t_tail = time.perf_counter() - t0

        factor_requests = [r for r in svc.requests if r.path.endswith("/factors/stream")]
        written = list(payload["data"]["close_price"].index)
        steps = {
            "request and decode": clock.spent["request and decode"],
            "reshape": clock.spent["reshape"],
            "derivation": t_build - clock.spent["request and decode"] - clock.spent["reshape"],
            "update_tail": t_tail,
        }
        total = sum(steps.values())
        print(f"refresh: {len(factor_requests)} factor request(s) "
              f"({len(factor_requests[0].json['factor'])} names in the first), dates "
              f"{payload['meta']['read_start_date']}..{payload['meta']['write_end_date']}, "
              f"written {written[0]}..{written[-1]} ({len(written)} rows), "
              f"update_tail -> {ok}", flush=True)
        for step, t in steps.items():
            print(f"  {step:<20} {t * 1e3:9.1f} ms  {t / total:6.1%}", flush=True)
        top = max(steps, key=steps.get)
        print(f"{'incremental refresh, total':<40} {total * 1e3:9.1f} ms   dominated by: {top}",
              flush=True)
        loaded = store.load(start_date=written[0], keys=["close_price"])["data"]["close_price"]
        return 0 if ok and list(loaded.index) == written else 1
    finally:
        tidewell.close()
        if svc is not None:
            svc.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
