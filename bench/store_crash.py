"""Kill trials of the store's writers: the tally of what a fresh process finds afterwards.

Each trial copies a pristine store, forks a writer running one update (tail rows patched
in place, rows mid-history patched, new stocks laid out anew, a date inserted, a full
write) and kills it with SIGKILL, at a random moment of its run or at a named step of
the write; a second fork then opens the store and judges it cell for cell against the
complete old and new states (see tests/_store_crash.py).

    PYTHONPATH=src .venv/bin/python bench/store_crash.py [random trials per kind]
"""

from __future__ import annotations

import random
import shutil
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from _store_crash import KINDS, VERDICTS, CrashHarness, run_trials  # noqa: E402

ROWS, COLS = 300, 200


def main() -> int:
    per_kind = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    root = Path(tempfile.mkdtemp(prefix="tidewell_bench_crash_"))
    try:
        harness = CrashHarness(root, ROWS, COLS)
        print(f"store of {ROWS} dates x {COLS} stocks, {len(harness.old[0])} datasets and "
              f"{len(harness.old[1])} benchmarks; {per_kind} random kills per update kind "
              f"plus one kill at each named step", flush=True)
        t0 = time.perf_counter()
        tally = run_trials(harness, KINDS, per_kind, random.Random(20261217))
        total = Counter()
        for kind in KINDS:
            counts = tally[kind]
            total.update(counts)
            trials = sum(counts[v] for v in VERDICTS)
            print(f"{kind:<8} trials {trials:4d} (killed {counts['killed']:4d}): "
                  + ", ".join(f"{v} {counts[v]}" for v in VERDICTS), flush=True)
        trials = sum(total[v] for v in VERDICTS)
        print(f"{'all':<8} trials {trials:4d} (killed {total['killed']:4d}): "
              + ", ".join(f"{v} {total[v]}" for v in VERDICTS)
              + f"   (goal: mixed 0, lost 0; {time.perf_counter() - t0:.0f} s)", flush=True)
        return 0 if total["mixed"] == 0 and total["lost"] == 0 else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
