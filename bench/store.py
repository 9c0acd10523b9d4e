"""Prepared-data store at full-market size: loading, tail updates and re-layout.

Each line prints our time beside a reference measured in the same run, and the
ratio. Sizes: 2,500 dates x 5,000 stocks of float64 (100 MB per dataset), four
datasets plus one benchmark series, and the same store with four times the
dates. All data lives under a temporary directory that is removed at the end.

    PYTHONPATH=src .venv/bin/python bench/store.py
"""

from __future__ import annotations

import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest._store import BinaryPreparedDataStoreBase

DATES = 2_500
STOCKS = 5_000
DATASETS = ("close_price", "open_price", "vwap_price", "turnover")
SCHEMA = {key: "float64" for key in DATASETS}


def trading_dates(n: int) -> list[str]:
    return [d.strftime("%Y%m%d") for d in pd.bdate_range("1990-01-01", periods=n + 40)][:n + 40]


def build_store(root: Path, rows: int) -> tuple[BinaryPreparedDataStoreBase, list[str]]:
    all_dates = trading_dates(rows)
    dates, future = all_dates[:rows], all_dates[rows:]
    stocks = [f"{i:06d}" for i in range(STOCKS)]
    rng = np.random.default_rng(rows)
    data = {}
    for key in DATASETS:
        values = rng.standard_normal((rows, STOCKS))
        data[key] = pd.DataFrame(values, index=dates, columns=stocks)
    data["benchmark_dict"] = {"000852": pd.Series(rng.standard_normal(rows) / 100, index=dates)}
    store = BinaryPreparedDataStoreBase(root / f"store_{rows}", SCHEMA, 1, "float64")
    store.write_full({"version": 1, "meta": {"rows": rows}, "data": data})
    return store, future


def best_of(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def median_of(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def matrix_files(store: BinaryPreparedDataStoreBase) -> list[tuple[Path, tuple[int, int]]]:
    meta = store.load_metadata()
    return [(store.store_dir / info["file"], tuple(info["shape"]))
            for info in meta["datasets"].values()]


def tail_payload(store, dates: list[str], columns: list[str]) -> dict:
    rng = np.random.default_rng(len(dates))
    data = {key: pd.DataFrame(rng.standard_normal((len(dates), len(columns))),
                              index=dates, columns=columns) for key in DATASETS}
    data["benchmark_dict"] = {"000852": pd.Series(rng.standard_normal(len(dates)), index=dates)}
    return {"version": 1, "meta": {"source": "bench"}, "data": data}


def line(label: str, ours: float, ref_label: str, ref: float, target: str) -> None:
    print(f"{label:<44} {ours * 1e3:9.2f} ms   {ref_label:<26} {ref * 1e3:9.2f} ms   "
          f"ratio {ours / ref:5.2f}  (target {target})")


def main() -> int:
    root = Path(tempfile.mkdtemp(prefix="tidewell_bench_store_"))
    try:
        print(f"building stores under {root} ...", flush=True)
        small, small_future = build_store(root, DATES)
        large, large_future = build_store(root, DATES * 4)
        print(f"{len(DATASETS)} datasets + 1 benchmark; {DATES} and {DATES * 4} dates x "
              f"{STOCKS} stocks, float64", flush=True)
        # Let the 2.5 GB just written reach the disk, so that its write-back
        # does not run inside the timings below.
        os.sync()

        # load(mmap=True): zero-copy, so four times the rows costs (almost) nothing more.
        def load_small():
            small.load(mmap=True)

        def load_large():
            large.load(mmap=True)

        t_small = median_of(load_small, 41)
        t_large = median_of(load_large, 41)
        line("load(mmap=True), 4x rows", t_large, "load(mmap=True), 1x rows", t_small, "<= 1.3")
        # What grows with the rows is the catalogue (one date text per row,
        # unpickled on every load); the matrices themselves are only mapped.
        c_small = median_of(small.load_metadata, 41)
        c_large = median_of(large.load_metadata, 41)
        print(f"{'  of which the catalogue read, 1x / 4x':<44} {c_small * 1e3:9.2f} ms   "
              f"{'':<26} {c_large * 1e3:9.2f} ms   "
              f"(rest: {(t_small - c_small) * 1e3:.2f} ms / {(t_large - c_large) * 1e3:.2f} ms)")

        # load(mmap=False) against numpy.fromfile of the same files.
        for store, label in ((small, "1x"), (large, "4x")):
            files = matrix_files(store)

            def fromfile():
                for path, shape in files:
                    np.fromfile(path, dtype=np.float64).reshape(shape)

            def load_copy():
                store.load(mmap=False)

            fromfile()
            load_copy()
            t_ref = best_of(fromfile, 7)
            t_ours = best_of(load_copy, 7)
            line(f"load(mmap=False), {label} rows", t_ours, "numpy.fromfile, same files", t_ref,
                 "<= 1.3")

        # A 2-row in-place tail update: the last stored date again and one new date.
        stocks = [f"{i:06d}" for i in range(STOCKS)]
        tail_times = {}
        for store, future, label in ((small, small_future, "1x"), (large, large_future, "4x")):
            times = []
            for step in range(9):
                last = store.load_metadata()["datasets"]["close_price"]["index"][-1]
                payload = tail_payload(store, [last, future[step]], stocks)
                t0 = time.perf_counter()
                assert store.update_tail(payload) is True
                times.append(time.perf_counter() - t0)
            tail_times[label] = statistics.median(times)
        line("update_tail, 2 rows in place, 4x rows", tail_times["4x"],
             "same at 1x rows", tail_times["1x"], "<= 1.5")

        # A tail update that adds one stock column (every dataset re-laid out)
        # against copying the same files.
        files = [p for p, _ in matrix_files(small)]
        copy_dir = root / "copies"
        copy_dir.mkdir()

        def copy_files():
            for path in files:
                shutil.copyfile(path, copy_dir / path.name)

        def clear_copies():
            for path in copy_dir.iterdir():
                path.unlink()

        ours, ref = [], []
        for step in range(5):
            copy_files()  # warm both sides the same way
            clear_copies()
            t0 = time.perf_counter()
            copy_files()
            ref.append(time.perf_counter() - t0)
            clear_copies()
            last = small.load_metadata()["datasets"]["close_price"]["index"][-1]
            columns = small.load_metadata()["datasets"]["close_price"]["columns"] + [f"N{step:05d}"]
            payload = tail_payload(small, [last, small_future[20 + step]], columns)
            t0 = time.perf_counter()
            assert small.update_tail(payload) is True
            ours.append(time.perf_counter() - t0)
        line("update_tail adding one stock column, 1x", statistics.median(ours),
             "shutil.copyfile, same files", statistics.median(ref), "<= 2")
        shape = small.load_metadata()["datasets"]["close_price"]["shape"]
        print(f"(after the column updates the 1x store is {shape[0]} x {shape[1]})")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
