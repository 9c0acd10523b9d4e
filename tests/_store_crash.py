"""Crash harness of the store: a writer killed with SIGKILL, the store reopened in a fresh process.

Each trial copies a pristine store, forks a writer that runs one update on it and kills
the writer, either after a random delay or at a named step of the write (the module's
private `_step_hook`, set only in the writer). A second fork, which never saw the
writer, then opens the store and judges it against the complete old and the complete
new state, cell for cell:

- "old" / "new": every dataset, benchmark and the catalogue's "meta" equal one state,
  the manifest describes the catalogue, and the store directory holds nothing else;
- "mixed": the store loads but is neither (or is left with stray files);
- "lost": there is no store to load.

Shared by tests/test_store_crash.py (a bounded run) and bench/store_crash.py.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import sys
import time
import traceback
from collections import Counter
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _store
from tidewell.backtest._store import BinaryPreparedDataStoreBase

SCHEMA = {"close_price": "float64", "open_price": "float64", "can_buy_stock": "bool"}
BENCHMARKS = ("000852", "000300")
VERDICTS = ("old", "new", "mixed", "lost")
KINDS = ("tail", "mid", "columns", "insert", "full")


def _frame_payload(dates, codes, seed: int, meta: dict) -> dict:
    rng = np.random.default_rng(seed)
    values = pd.DataFrame(rng.standard_normal((len(dates), len(codes))), index=list(dates),
                          columns=list(codes))
    data = {"close_price": values, "open_price": values * 2 + 1, "can_buy_stock": values > 0,
            "benchmark_dict": {name: pd.Series(rng.standard_normal(len(dates)) / 100,
                                               index=list(dates)) for name in BENCHMARKS}}
    return {"meta": dict(meta), "data": data}


def open_store(store_dir: Path) -> BinaryPreparedDataStoreBase:
    return BinaryPreparedDataStoreBase(store_dir, dict(SCHEMA), 1, "float64")


def state(store: BinaryPreparedDataStoreBase):
    """What a reader gets from the store: data, benchmarks and meta (without time stamps)."""
    out = store.load(mmap=False)
    data = {key: (frame.index.tolist(), frame.columns.tolist(), frame.to_numpy().copy())
            for key, frame in out["data"].items() if key != "benchmark_dict"}
    bench = {name: (s.index.tolist(), s.to_numpy().copy())
             for name, s in out["data"]["benchmark_dict"].items()}
    meta = {k: v for k, v in out["meta"].items() if k != "updated_at"}
    return data, bench, meta


def _arrays_equal(a: np.ndarray, b: np.ndarray) -> bool:
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    return bool(np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))


def same_state(x, y) -> bool:
    (dx, bx, mx), (dy, by, my) = x, y
    if mx != my or dx.keys() != dy.keys() or bx.keys() != by.keys():
        return False
    for key in dx:
        (ix, cx, vx), (iy, cy, vy) = dx[key], dy[key]
        if ix != iy or cx != cy or not _arrays_equal(vx, vy):
            return False
    return all(bx[n][0] == by[n][0] and _arrays_equal(bx[n][1], by[n][1]) for n in bx)


def _judge(store_dir: Path, old, new) -> str:
    store = open_store(store_dir)
    try:
        now = state(store)
    except FileNotFoundError:
        return "lost"
    catalogue = store.load_metadata()
    manifest = json.loads((store_dir / "manifest.json").read_text(encoding="utf-8"))
    if manifest != json.loads(json.dumps(store._manifest_payload(catalogue))):
        print("manifest does not describe the catalogue", file=sys.stderr)
        return "mixed"
    expected = {info["file"] for info in catalogue["datasets"].values()}
    expected |= {"metadata.pkl", "manifest.json"}
    stray = sorted({p.name for p in store_dir.iterdir()} - expected)
    if stray:
        print("stray files:", stray, file=sys.stderr)
        return "mixed"
    if same_state(now, old):
        return "old"
    if same_state(now, new):
        return "new"
    return "mixed"


def _fork(work) -> int:
    """Starts work() in a forked child, whose exit code is its result; the child's pid."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child leaves through os._exit only
        code = 70
        try:
            code = work()
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    return pid


def _wait(pid: int) -> int:
    """The child's exit status (negative: killed by that signal)."""
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def _in_child(work) -> int:
    return _wait(_fork(work))


class CrashHarness:
    """A pristine store of `rows` dates x `cols` stocks and the update kinds run against it."""

    def __init__(self, root: Path, rows: int, cols: int, seed: int = 7):
        self.root = Path(root)
        all_dates = [d.strftime("%Y%m%d") for d in pd.bdate_range("2020-01-01",
                                                                  periods=rows * 2 + 10)]
        # Every other business day is stored, so that a skipped day can be
        # inserted between stored ones.
        self.dates = all_dates[: rows * 2 : 2]
        self.gaps = all_dates[1 : rows * 2 : 2]
        self.future = all_dates[rows * 2 :]
        self.codes = [f"{i:06d}" for i in range(cols)]
        self.pristine = self.root / "pristine" / "store"
        open_store(self.pristine).write_full(
            _frame_payload(self.dates, self.codes, seed, {"window": "old"}))
        self.old = state(open_store(self.pristine))
        self._new: dict[str, object] = {}
        self._steps: dict[str, list[tuple[str, int]]] = {}
        self._durations: dict[str, float] = {}
        self._seed = seed

    # The update of each kind, run on a store object.
    def run(self, kind: str, store: BinaryPreparedDataStoreBase) -> None:
        d, s = self.dates, self._seed + 1
        if kind == "tail":  # the last stored rows again and later ones: patched in place
            payload = _frame_payload(d[-2:] + self.future[:3], self.codes, s, {"k": kind})
        elif kind == "mid":  # stored rows mid-history overwritten in place
            mid = len(d) // 2
            payload = _frame_payload(d[mid : mid + 4], self.codes, s, {"k": kind})
        elif kind == "columns":  # new stocks: re-laid datasets, benchmarks patched
            payload = _frame_payload(d[-2:] + self.future[:1], self.codes + ["N00001", "N00002"],
                                     s, {"k": kind})
        elif kind == "insert":  # a date between stored dates: every file re-laid
            mid = len(d) // 2
            payload = _frame_payload([d[mid], self.gaps[mid], d[mid + 1]], self.codes, s,
                                     {"k": kind})
        elif kind == "full":
            store.write_full(_frame_payload(d + self.future[:2], self.codes, s, {"k": kind}))
            return
        else:
            raise ValueError(kind)
        assert store.update_tail(payload) is True

    def _fresh_copy(self, name: str) -> Path:
        base = self.root / name
        if base.exists():
            shutil.rmtree(base)
        shutil.copytree(self.pristine.parent, base)
        return base / "store"

    def new(self, kind: str):
        """The complete new state of a kind, from an update that ran to its end."""
        if kind not in self._new:
            target = self._fresh_copy("expected_" + kind)
            steps: list[str] = []
            _store._step_hook = steps.append
            try:
                t0 = time.perf_counter()
                self.run(kind, open_store(target))
                self._durations[kind] = time.perf_counter() - t0
            finally:
                _store._step_hook = None
            seen: Counter = Counter()
            order = []
            for name in steps:
                seen[name] += 1
                order.append((name, seen[name]))
            self._steps[kind] = order
            self._new[kind] = state(open_store(target))
        return self._new[kind]

    def steps(self, kind: str) -> list[tuple[str, int]]:
        """The named steps of a kind's write, each with its count, in order."""
        self.new(kind)
        return self._steps[kind]

    def writer_time(self, kind: str) -> float:
        """Wall time of a forked writer of this kind that runs to its end."""
        self.new(kind)
        store_dir = self._fresh_copy("timing")

        def work():
            self.run(kind, open_store(store_dir))
            return 0

        t0 = time.perf_counter()
        assert _in_child(work) == 0
        return time.perf_counter() - t0

    def trial(self, kind: str, step: tuple[str, int] | None = None,
              delay: float | None = None) -> tuple[str, bool]:
        """One killed writer and the verdict on the reopened store; also whether the kill hit."""
        old, new = self.old, self.new(kind)
        store_dir = self._fresh_copy("trial")

        def writer():
            if step is not None:
                seen: Counter = Counter()

                def hook(name):
                    seen[name] += 1
                    if (name, seen[name]) == step:
                        os.kill(os.getpid(), signal.SIGKILL)

                _store._step_hook = hook
            self.run(kind, open_store(store_dir))
            return 0

        pid = _fork(writer)
        if delay is not None:
            time.sleep(delay)
            os.kill(pid, signal.SIGKILL)
        status = _wait(pid)
        killed = status == -signal.SIGKILL
        if not killed and status != 0:
            raise RuntimeError(f"writer failed with status {status}")

        names = list(VERDICTS)
        code = _in_child(lambda: names.index(_judge(store_dir, old, new)))
        if not 0 <= code < len(names):
            raise RuntimeError(f"judge failed with status {code}")
        return names[code], killed


def expected_verdict(step: tuple[str, int]) -> str:
    """Before the new catalogue (or the new store) is in place the old state stays."""
    return "new" if step[0] in ("committed", "cleaned", "full_swapped") else "old"


def run_trials(harness: CrashHarness, kinds, random_trials: int, rng: random.Random,
               injected: bool = True) -> dict[str, Counter]:
    """Every injected step of each kind once and `random_trials` random kills of each."""
    tally = {kind: Counter() for kind in kinds}
    for kind in kinds:
        if injected:
            for step in harness.steps(kind):
                verdict, killed = harness.trial(kind, step=step)
                tally[kind][verdict] += 1
                tally[kind]["killed"] += killed
        span = harness.writer_time(kind)
        for _ in range(random_trials):
            verdict, killed = harness.trial(kind, delay=rng.uniform(0.0, span))
            tally[kind][verdict] += 1
            tally[kind]["killed"] += killed
    return tally
