"""`python -m tests.service`: the local market for one's own scripts.

Serves what the demo uses, on the synthetic market up to today: the query
endpoints, the benchmark package address and the archive host (a package built
at start-up from the same market). Prints the base address, key and secret to
pass to `tidewell.init`, then serves until interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import errno
import signal
import socket
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from .endpoints import install
from .market import get_market
from .package import build_package, install_package
from .server import LocalService


def _free_port(host: str) -> int:
    """A port free on `host` at this moment."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _start(svc: LocalService) -> None:
    """Binds the port first, before the package is built; a taken one is one line."""
    try:
        svc.start()
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        sys.exit(f"port {svc.port} on {svc.host} is already in use: pass another one, "
                 f"e.g. --port {_free_port(svc.host)} (free now), or --port 0 for any free one")


def main(argv: Optional[list] = None) -> None:
    p = argparse.ArgumentParser(prog="python -m tests.service",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free one)")
    p.add_argument("--key", default="test-key", help="the access key it accepts")
    p.add_argument("--secret", default="test-secret", help="that key's signing secret")
    args = p.parse_args(argv)
    # a plain kill leaves like Ctrl-C does, removing the package's directory
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    svc = LocalService(keys={args.key: args.secret}, port=args.port)
    _start(svc)
    with tempfile.TemporaryDirectory(prefix="tidewell-local-market-") as tmp, svc:
        market = get_market()
        install(svc, market)
        install_package(svc, build_package(Path(tmp), market=market))
        print(f"local market-data service at {svc.base_url}\n"
              f"synthetic market (random data, not real prices): {len(market.stocks)} "
              f"stocks, {market.first_day} .. {market.last_day}\n"
              f"base_url    {svc.base_url}\n"
              f"access_key  {args.key}\n"
              f"sign_secret {args.secret}\n"
              f"tidewell.init({args.key!r}, {args.secret!r}, {svc.base_url!r})\n"
              f"serving until interrupted (Ctrl-C)", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


main()
