"""Benchmark package download: ours against a plain httpx download plus extractall.

The package is a real store written by tidewell's store from the local service's
synthetic market (the seventeen datasets and three benchmarks), stored in a zip
of at least 300 MB and served by the local service over loopback. Ours is the
whole `download_benchmark_package` call with its progress bar on (the signed
address request, the resumable download, the checked extraction); the reference
streams the same URL into a file with httpx and unpacks it with
`zipfile.ZipFile.extractall`. Runs alternate; the best of each is printed with
the ratio. Everything lives under a temporary directory removed at the end.

    PYTHONPATH=src .venv/bin/python bench/pkg_download.py
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
import zipfile
from datetime import date
from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.service import LocalService  # noqa: E402
from tests.service.market import Market  # noqa: E402
from tests.service.package import build_package, install_package  # noqa: E402
from tidewell._http import HttpClient  # noqa: E402
from tidewell.backtest._pkg import download_benchmark_package  # noqa: E402

GOAL = 1.1


def reference(url: str, part: Path, out: Path) -> None:
    with httpx.stream("GET", url, timeout=httpx.Timeout(300.0, connect=10.0),
                      follow_redirects=True) as r:
        r.raise_for_status()
        with open(part, "wb") as f:
            for chunk in r.iter_bytes():
                f.write(chunk)
    with zipfile.ZipFile(part) as zf:
        zf.extractall(out)
    part.unlink()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stocks", type=int, default=1300)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="pkg-bench-") as tmp:
        root = Path(tmp)
        t0 = time.perf_counter()
        market = Market(start=date(2017, 1, 1), end=date(2025, 3, 31), n_stocks=args.stocks)
        zip_path = build_package(root / "served", market=market, compression=zipfile.ZIP_STORED)
        size = zip_path.stat().st_size
        print(f"package: {len(market.days)} dates x {args.stocks} stocks, "
              f"{size / 2**20:.0f} MiB stored zip (built in {time.perf_counter() - t0:.0f} s)",
              flush=True)
        if size < 300 * 2**20:
            print("package smaller than 300 MiB; raise --stocks")
            return 1

        svc = LocalService(keys={"bench-key": "bench-secret"})
        host = install_package(svc, zip_path)
        ours_times, ref_times = [], []
        with svc:
            http = HttpClient("bench-key", "bench-secret", svc.base_url, timeout=30.0)
            for i in range(args.repeat):
                run = root / f"run{i}"
                t = time.perf_counter()
                download_benchmark_package(http, run / "ours" / "backtest_data")
                ours_times.append(time.perf_counter() - t)
                shutil.rmtree(run / "ours")

                (run / "ref").mkdir(parents=True)
                t = time.perf_counter()
                reference(host.url, run / "ref" / "benchmark.part", run / "ref" / "backtest_data")
                ref_times.append(time.perf_counter() - t)
                shutil.rmtree(run)
            http.close()

        ours, ref = min(ours_times), min(ref_times)
        print(f"  download_benchmark_package (bar on)   {ours:7.2f} s   "
              f"httpx stream + extractall {ref:7.2f} s   ratio {ours / ref:5.2f} "
              f"(goal <= {GOAL})")
        print(f"  throughput ours {size / ours / 2**20:7.0f} MiB/s, "
              f"reference {size / ref / 2**20:7.0f} MiB/s")
        print(f"  goal: {'met' if ours / ref <= GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
