"""Prepared-data store at full-market size: loading, tail updates and re-layout.

Each line prints our time beside a reference measured in the same run, and the
ratio. The store has the production shape: the twelve base datasets (ten
float64, two bool), five index-constituent datasets and three benchmark series,
2,500 dates x 5,000 stocks (100 MB per float64 dataset, 1.5 GB in all), and the
same store with four times the dates (6 GB). Everything lives under a temporary
directory that is removed at the end.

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

from tidewell.backtest import _store
from tidewell.backtest._store import BinaryPreparedDataStoreBase

DATES = 2_500
STOCKS = 5_000
BASE = {
    "industry_matrix": "float64", "close_price": "float64", "open_price": "float64",
    "close_price_valid": "float64", "prev_close": "float64", "buy_price": "float64",
    "sell_price": "float64", "rq_get_split": "float64", "rq_get_dividend": "float64",
    "can_buy_stock": "bool", "cant_sell_stock": "bool", "forward_return_rank_cache": "float64",
}
COMPONENTS = {f"component__rq_index_components_new_{code}.XSHG": "float64"
              for code in ("000300", "000905", "000852", "000016", "399006")}
SCHEMA = {**BASE, **COMPONENTS}
BENCHMARKS = ("000852", "000300", "000905")
# The four float64 datasets used where a whole-store copy would only repeat
# the same measurement many times over.
FOUR = ("close_price", "open_price", "buy_price", "sell_price")


def trading_dates(n: int) -> list[str]:
    return [d.strftime("%Y%m%d") for d in pd.bdate_range("1990-01-01", periods=n)]


def matrices(dates: list[str], stocks: list[str], seed: int) -> dict:
    rng = np.random.default_rng(seed)
    values = pd.DataFrame(rng.standard_normal((len(dates), len(stocks))), index=dates,
                          columns=stocks)
    mask = values > 0
    data = {key: (mask if dtype == "bool" else values) for key, dtype in SCHEMA.items()}
    data["benchmark_dict"] = {
        name: pd.Series(rng.standard_normal(len(dates)) / 100, index=dates)
        for name in BENCHMARKS
    }
    return data


def build_store(root: Path, rows: int) -> tuple[BinaryPreparedDataStoreBase, list[str]]:
    all_dates = trading_dates(rows + 40)
    dates, future = all_dates[:rows], all_dates[rows:]
    stocks = [f"{i:06d}" for i in range(STOCKS)]
    store = BinaryPreparedDataStoreBase(root / f"store_{rows}", dict(SCHEMA), 1, "float64")
    store.write_full({"version": 1, "meta": {"rows": rows},
                      "data": matrices(dates, stocks, rows)})
    return store, future


def timings(fn, repeat: int) -> list[float]:
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def files_of(store: BinaryPreparedDataStoreBase, keys=None) -> list[tuple[Path, tuple[int, int]]]:
    infos = store.load_metadata()["datasets"]
    keys = list(infos) if keys is None else keys
    return [(store.store_dir / infos[k]["file"], tuple(infos[k]["shape"])) for k in keys]


def line(label: str, ours: float, ref_label: str, ref: float, target: str) -> None:
    print(f"{label:<46} {ours * 1e3:9.2f} ms   {ref_label:<30} {ref * 1e3:9.2f} ms   "
          f"ratio {ours / ref:5.2f}  (target {target})", flush=True)


def main() -> int:
    root = Path(tempfile.mkdtemp(prefix="tidewell_bench_store_"))
    try:
        print(f"building stores under {root} ...", flush=True)
        small, small_future = build_store(root, DATES)
        large, large_future = build_store(root, DATES * 4)
        # Let the gigabytes just written reach the disk, so that their
        # write-back does not run inside the timings below.
        os.sync()
        n_float = sum(1 for v in SCHEMA.values() if v == "float64")
        print(f"{len(SCHEMA)} datasets ({n_float} float64, {len(SCHEMA) - n_float} bool) + "
              f"{len(BENCHMARKS)} benchmarks; {DATES} and {DATES * 4} dates x {STOCKS} stocks",
              flush=True)

        # load(mmap=True) maps the selected rows: four times the rows costs
        # only the longer date lists of the catalogue.
        t_small = statistics.median(timings(small.load, 41))
        t_large = statistics.median(timings(large.load, 41))
        line("load(mmap=True), 4x rows", t_large, "load(mmap=True), 1x rows", t_small, "<= 1.3")
        f_small = statistics.median(timings(lambda: small.load(keys=list(FOUR)), 41))
        f_large = statistics.median(timings(lambda: large.load(keys=list(FOUR)), 41))
        line(f"load(mmap=True) of {len(FOUR)} datasets, 4x rows", f_large, "same at 1x rows",
             f_small, "<= 1.3")
        c_small = statistics.median(timings(small.load_metadata, 41))
        c_large = statistics.median(timings(large.load_metadata, 41))
        print(f"  of which reading the catalogue: {c_small * 1e3:.2f} ms at 1x, "
              f"{c_large * 1e3:.2f} ms at 4x (one date text per row)", flush=True)

        # load(mmap=False) copies the rows once; numpy.fromfile reads the same files.
        for store, label in ((small, "1x"), (large, "4x")):
            files = files_of(store, list(FOUR))

            def fromfile():
                for path, shape in files:
                    np.fromfile(path, dtype=np.float64).reshape(shape)

            def load_copy():
                store.load(keys=list(FOUR), mmap=False)

            ref = min(timings(fromfile, 5))
            ours = min(timings(load_copy, 5))
            line(f"load(mmap=False) of {len(FOUR)} datasets, {label}", ours,
                 "numpy.fromfile, same files", ref, "<= 1.3")

        # A 2-row tail update, in place: the last stored date again and one new date.
        stocks = [f"{i:06d}" for i in range(STOCKS)]
        # The two sizes alternate, so that the load of a shared machine falls
        # on both alike.
        times = {"1x": [], "4x": []}
        spent = {"1x": [], "4x": []}
        sizes = [(small, small_future, "1x"), (large, large_future, "4x")]
        for step in range(15):
            for store, future, label in (sizes if step % 2 == 0 else sizes[::-1]):
                last = store.load_metadata()["datasets"]["close_price"]["index"][-1]
                payload = {"meta": {"source": "bench"},
                           "data": matrices([last, future[step]], stocks, step)}
                t0 = time.perf_counter()
                assert store.update_tail(payload) is True
                times[label].append(time.perf_counter() - t0)
                # The time update_tail spent on its rollback journal (creating
                # it, recording the bytes each patch overwrites and the
                # manifest, removing it), measured inside the call.
                spent[label].append(_store._journal_seconds)
        tail = {label: statistics.median(v) for label, v in times.items()}
        journal = {label: statistics.median(v) for label, v in spent.items()}
        line("update_tail, 2 rows in place, 4x rows", tail["4x"], "same at 1x rows", tail["1x"],
             "<= 1.5")
        for label in ("1x", "4x"):
            print(f"  the rollback journal adds {journal[label] * 1e3:.2f} ms to the 2-row "
                  f"in-place update at {label} ({journal[label] / tail[label]:.1%} of "
                  f"{tail[label] * 1e3:.2f} ms)", flush=True)

        # A tail update that adds one stock column (every stock dataset is laid
        # out anew) against copying the same files with shutil.copyfile, and
        # against rewriting them through a copy and a replace, which also
        # releases the old files as a re-layout must (on this machine's file
        # system, mounted with online discard, that release is not free).
        copy_dir = root / "copies"
        copy_dir.mkdir()
        ours, plain, replaced = [], [], []

        def copy_files():
            for path, _ in files_of(small):
                shutil.copyfile(path, copy_dir / path.name)

        def copy_and_replace():
            for path, _ in files_of(small):
                tmp = path.with_name(path.name + ".copy")
                shutil.copyfile(path, tmp)
                os.replace(tmp, path)

        for step in range(6):
            meta = small.load_metadata()
            columns = meta["datasets"]["close_price"]["columns"] + [f"N{step:05d}"]
            last = meta["datasets"]["close_price"]["index"][-1]
            payload = {"data": matrices([last, small_future[20 + step]], columns, step)}

            def update():
                assert small.update_tail(payload) is True

            runs = [(copy_files, plain), (copy_and_replace, replaced), (update, ours)]
            for fn, out in (runs if step % 2 == 0 else runs[::-1]):  # alternate the order
                t0 = time.perf_counter()
                fn()
                out.append(time.perf_counter() - t0)
                for path in copy_dir.iterdir():
                    path.unlink()
        line("update_tail adding one stock column, 1x", statistics.median(ours),
             "shutil.copyfile of every file", statistics.median(plain), "<= 2")
        line("", statistics.median(ours), "copyfile + os.replace, same", statistics.median(replaced),
             "-")
        shape = small.load_metadata()["datasets"]["close_price"]["shape"]
        print(f"(the 1x store is now {shape[0]} x {shape[1]})", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
