"""tidewell end to end against the local market-data service.

Starts the local service (synthetic A-share market) on 127.0.0.1, initialises
the package with a test key and prints what a quant asks for every day: the
trading days of a month, one factor for the whole market over a week, index
daily bars, the instrument count and the remaining data allowance. Every
figure below travelled over loopback as a signed request.

    make demo                                    # after installing the package
    PYTHONPATH=src python demo/demo.py           # from a development build
"""

from __future__ import annotations

import sys
from datetime import date, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import pandas as pd  # noqa: E402

import tidewell  # noqa: E402
from tests.service import LocalService  # noqa: E402
from tests.service.endpoints import install  # noqa: E402

KEY, SECRET = "demo-key", "demo-secret"


def section(title: str) -> None:
    print(f"\n== {title} " + "=" * max(0, 70 - len(title)))


def human_bytes(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return f"{n:,.1f} {unit}" if unit != "B" else f"{n:,} B"
        n /= 1024
    return f"{n} B"


def main() -> None:
    pd.set_option("display.width", 120)
    pd.set_option("display.max_columns", 12)
    svc = LocalService(keys={KEY: SECRET})
    print("building the synthetic market ...", flush=True)
    install(svc)
    with svc:
        print(f"local service at {svc.base_url}")
        tidewell.init(KEY, SECRET, svc.base_url)
        try:
            run()
        finally:
            tidewell.close()


def run() -> None:
    today = date.today()
    last_day = tidewell.get_previous_trading_date(today + timedelta(days=1))

    # the trading days of last month, one calendar week per line
    first_of_month = (last_day.replace(day=1) - timedelta(days=1)).replace(day=1)
    end_of_month = last_day.replace(day=1) - timedelta(days=1)
    days = tidewell.get_trading_dates(first_of_month, end_of_month)
    section(f"trading days of {first_of_month:%Y-%m} ({len(days)} days)")
    weeks: dict = {}
    for d in days:
        weeks.setdefault(d.isocalendar()[:2], []).append(d)
    for week in weeks.values():
        print("  " + "  ".join(f"{d:%m-%d %a}" for d in week))

    # one factor for the whole market over the last week
    week_start = tidewell.get_previous_trading_date(last_day, 4)
    close = tidewell.get_factors(factor="Close", start_date=week_start, end_date=last_day)
    wide = close.pivot(index="ukey", columns="date", values="value")
    wide.columns = [f"{d:%m-%d}" for d in pd.to_datetime(pd.Series(wide.columns))]
    section(f"Close, whole market, {week_start} .. {last_day}")
    print(f"{len(close):,} rows in long form -> {wide.shape[0]} stocks x {wide.shape[1]} days")
    print(wide.head(8).to_string())
    print("  ...")

    # index daily bars of the three benchmarks
    bars = tidewell.get_composite(["000300.XSHG", "000905.XSHG", "000852.XSHG"],
                                  fields=["open", "close", "daily_return"],
                                  start_date=week_start, end_date=last_day)
    bars["daily_return"] = bars["daily_return"].map(lambda x: f"{x:+.2%}")
    section("index daily bars")
    print(bars.to_string(index=False, float_format=lambda x: f"{x:,.2f}"))

    # the instrument list
    stocks = tidewell.list_stocks()
    by_exchange = stocks["ukey"].str.rsplit(".", n=1).str[-1].value_counts()
    section("instruments")
    print(f"{len(stocks)} instruments: " + ", ".join(f"{k} {v}" for k, v in by_exchange.items()))
    print(stocks.head(5).to_string(index=False))

    # what is left of today's allowance
    quota = tidewell.get_quota()
    section("data allowance")
    for key, value in quota.items():
        shown = human_bytes(value) if key.endswith("_bytes") else value
        print(f"  {key:<18} {shown}")


if __name__ == "__main__":
    main()
