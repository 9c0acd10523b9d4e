"""stream_decode against a plain in-memory reference, on a factor answer of up to 2 million rows.

The local market-data service runs in its own process and streams the same
Arrow IPC answer (date, ukey, value, factor) to both sides:

- ours: `tidewell._download.stream_decode` through a signed `HttpClient`,
  decoding the body while it arrives;
- reference: httpx downloads the whole body into memory, then
  `pyarrow.ipc.open_stream` + `to_pandas` per batch.

Each side runs in a fresh process of its own, so its peak memory (ru_maxrss,
less the process's resident size before the first request) is its own.

    PYTHONPATH=src .venv/bin/python bench/stream_decode.py [--rows 2000000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

PATH = "/api/v1/factors/stream"
KEY, SECRET = "bench-key", "bench-secret"
BATCH_ROWS = 65_536


def factor_table(rows: int):
    """A long-form factor answer: one row per date and instrument."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    n_ukeys = 5000
    n_dates = -(-rows // n_ukeys)
    dates = pa.array(np.datetime_as_string(
        np.datetime64("2016-01-04") + np.arange(n_dates), unit="D"))
    codes = [f"{600000 + i:06d}.XSHG" if i % 2 else f"{i:06d}.XSHE" for i in range(n_ukeys)]
    date_idx = pa.array(np.repeat(np.arange(n_dates), n_ukeys)[:rows])
    ukey_idx = pa.array(np.tile(np.arange(n_ukeys), n_dates)[:rows])
    rng = np.random.default_rng(7)
    return pa.table({
        "date": pc.take(dates, date_idx),
        "ukey": pc.take(pa.array(codes), ukey_idx),
        "value": pa.array(rng.standard_normal(rows)),
        "factor": pa.array(np.full(rows, "alpha_momentum_20", dtype=object)),
    })


# -- the service process -----------------------------------------------------------


def serve(sizes: list[int]) -> None:
    from tests.service import LocalService, StreamAnswer

    tables = {n: factor_table(n) for n in sizes}
    svc = LocalService(keys={KEY: SECRET})

    def factors(req):
        rows = int(req.json["rows"])
        return StreamAnswer(tables[rows], batch_rows=BATCH_ROWS)

    svc.add_route("POST", PATH, factors)
    with svc:
        print(svc.base_url, flush=True)
        sys.stdin.read()  # until the parent closes our stdin


# -- one measured side, in its own process ------------------------------------------


def current_rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def measure(side: str, base_url: str, rows: int, repeat: int) -> None:
    import gc

    import httpx
    import pyarrow as pa

    from tidewell._download import stream_decode
    from tidewell._http import HttpClient
    from tidewell._signer import sign_request

    body = {"factor": ["alpha_momentum_20"], "start_date": "2016-01-04", "rows": rows}
    client = HttpClient(KEY, SECRET, base_url)
    plain = httpx.Client(base_url=base_url, timeout=60)

    def ours():
        frames, _schema = stream_decode(client, PATH, body)
        return frames

    def reference():
        content = json.dumps(body, separators=(",", ":")).encode()
        headers = {"X-Api-Key": KEY, "X-Sdk-Version": "0.1.0",
                   **sign_request(SECRET, "POST", PATH, content),
                   "Content-Type": "application/json"}
        r = plain.post(PATH, content=content, headers=headers)
        r.raise_for_status()
        reader = pa.ipc.open_stream(r.content)
        return [batch.to_pandas() for batch in reader]

    run = ours if side == "ours" else reference
    gc.collect()
    base_kb = current_rss_kb()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        frames = run()
        times.append(time.perf_counter() - t0)
        got = sum(len(f) for f in frames)
        assert got == rows, (got, rows)
        del frames
        gc.collect()
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"times": times, "peak_mb": (peak_kb - base_kb) / 1024}), flush=True)


def run_side(side: str, base_url: str, rows: int, repeat: int) -> dict:
    out = subprocess.run(
        [sys.executable, __file__, "--measure", side, "--base-url", base_url,
         "--rows", str(rows), "--repeat", str(repeat)],
        check=True, capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=2_000_000)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--sizes", default="", help=argparse.SUPPRESS)
    p.add_argument("--measure", choices=["ours", "reference"], help=argparse.SUPPRESS)
    p.add_argument("--base-url", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.serve:
        serve([int(s) for s in args.sizes.split(",")])
        return
    if args.measure:
        measure(args.measure, args.base_url, args.rows, args.repeat)
        return

    sizes = sorted({args.rows // 4, args.rows // 2, args.rows})
    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", "--sizes", ",".join(map(str, sizes))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    try:
        base_url = server.stdout.readline().strip()
        if not base_url.startswith("http://127.0.0.1:"):
            raise SystemExit("the local service did not start")
        run_side("ours", base_url, sizes[0], 1)  # warm the service's caches and the OS
        print(f"stream_decode vs httpx in-memory + pyarrow.ipc.open_stream/to_pandas per batch")
        print(f"factor answer: date, ukey, value, factor; {BATCH_ROWS}-row batches; "
              f"{2 * args.repeat} runs a side (median, and best); each side in its own processes\n")
        print(f"{'rows':>10} {'ours s':>8} {'ref s':>8} {'ratio':>6}   {'best: ours':>10} {'ref':>7} "
              f"{'ratio':>6}   {'ours ns/row':>11} {'ours peak MB':>12} {'ref peak MB':>11}")
        results = {}
        for n in sizes:
            # A-B-B-A order, so a drift in machine load falls on both sides alike
            runs = {"ours": [], "reference": []}
            for side in ("reference", "ours", "ours", "reference"):
                runs[side].append(run_side(side, base_url, n, args.repeat))
            t_ours = [t for r in runs["ours"] for t in r["times"]]
            t_ref = [t for r in runs["reference"] for t in r["times"]]
            peak_ours = max(r["peak_mb"] for r in runs["ours"])
            peak_ref = max(r["peak_mb"] for r in runs["reference"])
            med_ours, med_ref = statistics.median(t_ours), statistics.median(t_ref)
            results[n] = med_ours
            print(f"{n:>10,} {med_ours:>8.3f} {med_ref:>8.3f} {med_ours / med_ref:>6.2f}   "
                  f"{min(t_ours):>10.3f} {min(t_ref):>7.3f} {min(t_ours) / min(t_ref):>6.2f}   "
                  f"{med_ours / n * 1e9:>11.1f} {peak_ours:>12.0f} {peak_ref:>11.0f}")
        lo, hi = sizes[0], sizes[-1]
        print(f"\nlinear growth: time({hi:,}) / time({lo:,}) = {results[hi] / results[lo]:.2f} "
              f"for {hi / lo:.0f}x the rows")
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    main()
