"""tidewell end to end against the local market-data service.

Starts the local service (synthetic A-share market) on 127.0.0.1, initialises
the package with a test key and prints what a quant asks for every day: the
trading days of a month, one factor for the whole market over a week, index
daily bars, the instrument count and the remaining data allowance. Every
figure below travelled over loopback as a signed request.

Then the backtest road, in a temporary home directory: the benchmark data
package is downloaded (progress bar), unpacked, checked and refreshed to today;
the data set is loaded once; a strategy backtest runs on the last year of it,
and a factor-group backtest of `next_day_alpha` (the market's one factor with a
weak signal) on the CSI 1000 universe over all of it. Statistics are printed as
tables and the charts are written to demo-output/.

The market is synthetic: random walks from a seed, not real prices.

    make demo                                    # after installing the package
    PYTHONPATH=src python demo/demo.py           # from a development build
"""

from __future__ import annotations

import logging
import os
import sys
import tempfile
from datetime import date, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import pandas as pd  # noqa: E402

import tidewell  # noqa: E402
from tests.service import LocalService  # noqa: E402
from tests.service.endpoints import install  # noqa: E402
from tests.service.market import get_market  # noqa: E402
from tests.service.package import build_package, install_package  # noqa: E402

KEY, SECRET = "demo-key", "demo-secret"
OUTPUT = Path("demo-output")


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
    with tempfile.TemporaryDirectory(prefix="tidewell-demo-") as tmp:
        # the data set lives under the home directory: use a fresh one
        home = Path(tmp) / "home"
        home.mkdir()
        os.environ["HOME"] = os.environ["USERPROFILE"] = str(home)
        svc = LocalService(keys={KEY: SECRET})
        print("building the synthetic market and its benchmark data package ...", flush=True)
        install(svc)
        # the package stops a month ago, so preparation has a tail to refresh
        package_market = get_market(end=date.today() - timedelta(days=30))
        install_package(svc, build_package(Path(tmp) / "package", market=package_market))
        with svc:
            print(f"local service at {svc.base_url}; home directory {home}")
            print("the market is synthetic: random walks from a seed, not real prices")
            tidewell.init(KEY, SECRET, svc.base_url)
            try:
                run()
                run_backtests()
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


def percent(x: float) -> str:
    return "-" if pd.isna(x) else f"{x:+.2%}"


def show_table(frame: pd.DataFrame) -> None:
    print(frame.to_string(float_format=lambda x: f"{x:,.4f}"))


def run_backtests() -> None:
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("  [log] %(message)s"))
    logging.getLogger("tidewell").addHandler(handler)
    logging.getLogger("tidewell").setLevel(logging.INFO)

    section("prepare the backtest data (download, unpack, refresh to today)")
    tidewell.prepare_backtest_data()
    section("prepare again: nothing to download")
    tidewell.prepare_backtest_data()
    logging.getLogger("tidewell").removeHandler(handler)

    data = tidewell.load_backtest_data()
    section("loaded data set")
    print(data)
    close = data.data["close_price"]
    dates = list(close.index)
    start, end = dates[-min(250, len(dates) - 25)], dates[-1]
    OUTPUT.mkdir(exist_ok=True)

    # strategy: the 30 stocks with the best 20-day momentum, equal weights, rebalanced daily
    momentum = close / close.shift(20) - 1.0
    top = momentum.rank(axis=1, ascending=False, method="first") <= 30
    weights = top.div(top.sum(axis=1), axis=0).where(top)
    section(f"strategy backtest: top-30 momentum, benchmark CSI 300 (000300), {start} .. {end}")
    strategy = tidewell.backtest_strategy(weights, data, start, end, OUTPUT, "momentum_top30",
                                          benchmark="000300")
    stats = strategy.stats
    rows = [
        ("annual return", f"{stats['annual_return']:.2f}%"),
        ("benchmark annual return", f"{stats['benchmark_annual_return']:.2f}%"),
        ("excess annual return", f"{stats['extra_annual_return']:.2f}%"),
        ("Sharpe (long)", f"{stats['long_sharp']:.2f}"),
        ("excess Sharpe", f"{stats['extra_sharp']:.2f}"),
        ("max drawdown", f"{stats['max_dd']:.2%}"),
        ("excess max drawdown", f"{stats['extra_max_dd']:.2%}"),
        ("win rate", f"{stats['win_rate']:.2%}"),
        ("excess win rate", f"{stats['excess_win_rate']:.2%}"),
        ("holdings per day", f"{stats['holding_count']:.1f}"),
        ("daily turnover", f"{stats['turnover']:.2%}"),
    ]
    for name, value in rows:
        print(f"  {name:<26}{value:>12}")
    print(f"\n  {len(strategy.daily_return)} trading days, net value at the end "
          f"{strategy.cumulative_return.iloc[-1]:.4f}")
    print("\nagainst each benchmark:")
    show_table(strategy.benchmark_summary)

    # factor-group backtest of the service's factor with a (synthetic, weak) signal: the
    # CSI 1000 universe against the CSI 1000 index, over the whole data set
    factor_name, universe, benchmark = "next_day_alpha", "000852", "000852"
    f_start, f_end = dates[0], dates[-1]
    long = tidewell.get_factors(factor=factor_name, start_date=f_start, end_date=f_end)
    long["code"] = long["ukey"].str[:6]  # "000001.XSHE" -> "000001", as the prepared data
    factor = long.pivot_table(index="date", columns="code", values="value", aggfunc="last")
    factor.columns.name = factor_name
    section(f"factor-group backtest: {factor_name}, 5 groups, universe CSI 1000 ({universe}), "
            f"benchmark CSI 1000 ({benchmark}), {f_start} .. {f_end}")
    result = tidewell.backtest(factor, data, f_start, f_end, OUTPUT, f"{factor_name}_groups",
                               group_num=5, universe=universe, benchmark=benchmark)
    daily = result.group_daily_return
    groups = pd.DataFrame({
        "annual return": daily.mean() * 252,
        "volatility": daily.std() * (252 ** 0.5),
        "cumulative": result.group_cumulative_return.iloc[-1],
    })
    groups.index = [f"G{g}" for g in groups.index]
    print(groups.to_string(formatters={"annual return": percent, "cumulative": percent,
                                       "volatility": "{:.2%}".format}))
    annual = groups["annual return"]
    in_order = bool((annual.diff().dropna() < 0).all())
    print(f"\n  groups {'in order' if in_order else 'NOT in order'}: G1 (highest factor) "
          f"{annual.iloc[0]:+.2%} a year down to G{len(annual)} {annual.iloc[-1]:+.2%}")
    ic = result.rank_ic.dropna()
    print(f"  best group G{result.best_group}; rank IC mean {ic.mean():.4f}, "
          f"IR {ic.mean() / ic.std():.2f} over {len(ic)} days")
    print("\nbest group against each benchmark:")
    show_table(result.benchmark_summary)

    section("charts")
    for path in list(strategy.plot_paths.values()) + list(result.plot_paths.values()):
        print(f"  {Path(path).resolve()}")


if __name__ == "__main__":
    main()
