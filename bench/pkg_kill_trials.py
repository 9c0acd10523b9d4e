"""Kill trials of data preparation: what the next `prepare_backtest_data()` makes of a killed one.

A child interpreter prepares the backtest data against the local service (the package
downloaded, unpacked, checked, then refreshed to today through the query endpoints) and is
killed from outside, with SIGKILL or with SIGINT as Ctrl-C sends it, at a random moment
aimed at the download, the unpacking or the refresh: once the phase has begun (the part
file, a staging folder, the catalogue appears), after a delay drawn within the length of
that phase in clean preparations timed first. The next preparation then runs in this process
(see tests/_pkg_kill.py): it must succeed, leave no part file, no staging folder and no
emptied wrapping folder, and load the same data as a clean preparation. Each trial is tallied by what was on disk when
the signal went out: the part file growing, a staging folder, or the catalogue in place.

With --wrapped the package holds the store inside one folder, and a fourth phase is aimed
at: the lifting of that folder's entries to the top. It lasts microseconds, out of reach of
a timer, so there the child signals itself the moment the first entry has been lifted.

    PYTHONPATH=src .venv/bin/python bench/pkg_kill_trials.py [trials per phase] [--wrapped]
"""

from __future__ import annotations

import functools
import logging
import os
import random
import shutil
import signal
import statistics
import sys
import tempfile
import time
import zipfile
from collections import Counter
from datetime import date, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import tidewell  # noqa: E402
from tests._pkg_kill import VERDICTS, judge, part_file, spawn, staging_folders  # noqa: E402
from tests.service import LocalService  # noqa: E402
from tests.service.endpoints import install  # noqa: E402
from tests.service.market import get_market  # noqa: E402
from tests.service.package import build_package, install_package  # noqa: E402
from tidewell.backtest import _pkg, _service  # noqa: E402
from tidewell.backtest._service import BacktestService  # noqa: E402

KEY, SECRET = "bench-key", "bench-secret"
STOCKS = 600
TODAY = date.today()
START = TODAY - timedelta(days=3 * 365)
PACKAGE_END = TODAY - timedelta(days=30)
TIMED = ("downloading", "unpacking", "refreshing")
WRAPPED_PHASES = ("downloading", "unpacking", "flattening", "refreshing")
WRAP = "enviroment_data"
SIGNALS = (signal.SIGKILL, signal.SIGKILL, signal.SIGINT)


def data_dir_of(base: Path) -> Path:
    return base / "home" / ".tidewell" / "backtest_data" / "enviroment_data"


def lifted(data_dir: Path) -> bool:
    """An entry of the wrapping folder stands at the top."""
    try:
        return any(not n.startswith(".") and n != WRAP for n in os.listdir(data_dir))
    except FileNotFoundError:
        return False


def markers(data_dir: Path) -> dict:
    """What shows that a phase has begun: the part file, a staging folder, a lifted entry,
    the catalogue."""
    return {"downloading": lambda: part_file(data_dir).exists(),
            "unpacking": lambda: bool(staging_folders(data_dir)),
            "flattening": lambda: lifted(data_dir),
            "refreshing": lambda: (data_dir / "metadata.pkl").exists()}


def landed(child, data_dir: Path, phases) -> str:
    """Where the preparation is, by what is on disk."""
    if child.poll() is not None:
        return "finished"
    seen = markers(data_dir)
    for phase in reversed(phases):
        if seen[phase]():
            return phase
    return "starting"


def wait_for(child, begun) -> float:
    """The moment `begun()` first holds (or the child ends)."""
    while not begun() and child.poll() is None:
        time.sleep(0.0002)
    return time.perf_counter()


def calibrate(base: Path, base_url: str, env: dict, runs: int = 3) -> dict:
    """How long each phase of a clean preparation lasts (medians), from its marker to the
    next one's, the last one to the child's end."""
    spans: dict = {p: [] for p in TIMED}
    for i in range(runs):
        data_dir = data_dir_of(base / f"calibrate{i}")
        child = spawn(base_url, data_dir, KEY, SECRET, env=env)
        begun = markers(data_dir)
        starts = {}
        while child.poll() is None:
            for phase in TIMED:
                if phase not in starts and begun[phase]():
                    starts[phase] = time.perf_counter()
            time.sleep(0.0002)
        end = time.perf_counter()
        if child.returncode != 0 or len(starts) != len(TIMED):
            raise RuntimeError(f"a clean preparation failed with status {child.returncode}")
        bounds = [starts[p] for p in TIMED] + [end]
        for k, phase in enumerate(TIMED):
            spans[phase].append(bounds[k + 1] - bounds[k])
    return {p: statistics.median(v) for p, v in spans.items()}


def trial(base_url: str, data_dir: Path, env: dict, aim: str, phases, spans: dict,
          rng) -> tuple:
    """One killed preparation: where it was when the signal went out, the signal, its status."""
    if aim == "flattening":
        sig = rng.choice(SIGNALS)
        child = spawn(base_url, data_dir, KEY, SECRET, stage_signal=sig.name, at="lifting",
                      env=env)
        status = child.wait()
        return ("flattening" if status == -sig else "finished"), sig, status
    child = spawn(base_url, data_dir, KEY, SECRET, env=env)
    deadline = wait_for(child, markers(data_dir)[aim]) + rng.uniform(0.0, spans[aim])
    while time.perf_counter() < deadline and child.poll() is None:
        pass
    where = landed(child, data_dir, phases)
    sig = rng.choice(SIGNALS)
    if where != "finished":
        child.send_signal(sig)
    return where, sig, child.wait()


def main() -> int:
    args = [a for a in sys.argv[1:] if a != "--wrapped"]
    wrapped = len(args) < len(sys.argv) - 1
    phases = WRAPPED_PHASES if wrapped else TIMED
    per_phase = int(args[0]) if args else 40
    rng = random.Random(20260519)
    # this process's own preparations draw no bar and log no summary
    _pkg.tqdm = functools.partial(_pkg.tqdm, disable=True)
    logging.getLogger("tidewell").setLevel(logging.WARNING)
    root = Path(tempfile.mkdtemp(prefix="tidewell_bench_kill_"))
    try:
        market = get_market(start=START, n_stocks=STOCKS)
        zip_path = build_package(root / "served", market=get_market(
            start=START, end=PACKAGE_END, n_stocks=STOCKS), compression=zipfile.ZIP_STORED,
            wrap=WRAP if wrapped else None)
        svc = LocalService(keys={KEY: SECRET})
        install(svc, market)
        install_package(svc, zip_path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        with svc:
            tidewell.init(KEY, SECRET, svc.base_url, timeout=30.0)
            service = BacktestService(tidewell.singleton.get_instance().http)
            _service._DEFAULT_DATA_DIR = data_dir_of(root / "clean")
            service.prepare_backtest_data()
            reference = service.load_backtest_data().data

            spans = calibrate(root, svc.base_url, env)
            print(f"package: {len(reference['close_price'])} dates x {STOCKS} stocks, "
                  f"{zip_path.stat().st_size / 2**20:.0f} MiB zip"
                  + (f", the store inside the folder {WRAP}" if wrapped else "")
                  + "; a clean preparation spends "
                  + ", ".join(f"{spans[p]:.2f} s {p}" for p in TIMED), flush=True)

            tally = {p: Counter() for p in ("starting",) + phases + ("finished",)}
            t_start = time.perf_counter()
            for i in range(per_phase * len(phases)):
                aim = phases[i % len(phases)]
                base = root / "trial"
                data_dir = data_dir_of(base)
                where, sig, status = trial(svc.base_url, data_dir, env, aim, phases, spans, rng)
                counts = tally[where]
                counts["trials"] += 1
                counts["killed"] += status == -sig
                counts["ctrl-c"] += status == -sig == -signal.SIGINT
                counts[judge(service, data_dir, reference)] += 1
                shutil.rmtree(base)
            tidewell.close()

        columns = ("trials", "killed", "ctrl-c") + VERDICTS
        print(f"{'landed while':<13}" + "".join(f"{c:>17}" for c in (
            "trials", "killed", "of them Ctrl-C", "recovered next") + VERDICTS[1:]))
        total = Counter()
        for where, counts in tally.items():
            total.update(counts)
            print(f"{where:<13}" + "".join(f"{counts[c]:>17}" for c in columns))
        print(f"{'all':<13}" + "".join(f"{total[c]:>17}" for c in columns))
        met = total["manual cleanup"] == 0 and total["wrong data"] == 0
        print(f"trials {total['trials']}, recovered on the next call {total['recovered']}, "
              f"needing manual cleanup {total['manual cleanup']} (goal 0), wrong data "
              f"{total['wrong data']} (goal 0): goal {'met' if met else 'NOT met'} "
              f"({time.perf_counter() - t_start:.0f} s)")
        return 0 if met else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
