"""The whole road through the front end, in a child interpreter whose home directory is
empty: prepare (download, unpack, refresh), load, then a strategy and a factor-group
backtest on one window of the loaded data, with the real cores and their chart images."""

import json
import subprocess
import sys
from datetime import date, timedelta

import pytest

from tests.conftest import TEST_KEY, TEST_SECRET, _running
from tests.service.market import get_market
from tests.service.package import build_package, install_package

START = date.today() - timedelta(days=200)
PAST = date.today() - timedelta(days=40)
N_STOCKS = 40

CHILD = r"""
import json, sys
from pathlib import Path
import numpy as np
import pandas as pd
import tidewell

base_url, out = sys.argv[1], Path(sys.argv[2])
out.mkdir()
tidewell.init("%(key)s", "%(secret)s", base_url, timeout=30.0)
tidewell.prepare_backtest_data()
data = tidewell.load_backtest_data()
close = data.data["close_price"]
dates = list(close.index)
start, end = dates[20], dates[-5]

# top decile of the last month's return, rebalanced daily
momentum = close / close.shift(20) - 1.0
weights = momentum.rank(axis=1, ascending=False) <= 4
weights = weights.div(weights.sum(axis=1), axis=0).fillna(0.0)
strategy = tidewell.backtest_strategy(weights, data, start, int(end), out, "momentum")
factor = tidewell.backtest(momentum, data, start, end, str(out), "momentum_groups",
                           group_num=5, universe=["000300", "000905"])
tidewell.close()
print(json.dumps({
    "home": sorted(str(p.relative_to(Path.home())) for p in (Path.home() / ".tidewell").rglob("*")
                   if p.is_dir()),
    "dates": [dates[0], dates[-1]],
    "window": [start, end],
    "strategy_name": strategy.strategy_name,
    "strategy_days": [strategy.daily_return.index[0], strategy.daily_return.index[-1]]
        if len(strategy.daily_return) else [],
    "stats": sorted(strategy.stats),
    "strategy_paths": strategy.plot_paths,
    "factor_name": factor.factor_name,
    "best_group": factor.best_group,
    "groups": [str(c) for c in factor.group_daily_return.columns],
    "group_days": len(factor.group_daily_return),
    "rank_ic": int(factor.rank_ic.notna().sum()),
    "factor_paths": factor.plot_paths,
    "summary_rows": len(factor.benchmark_summary),
    "loaded_rows": len(data.data["close_price"]),
}))
""" % {"key": TEST_KEY, "secret": TEST_SECRET}


@pytest.fixture
def road_service(tmp_path):
    from tests.service.endpoints import install

    zip_path = build_package(tmp_path / "package", market=get_market(start=START, end=PAST,
                                                                     n_stocks=N_STOCKS))
    with _running(lambda svc: install(svc, get_market(start=START, n_stocks=N_STOCKS))) as svc:
        install_package(svc, zip_path)
        yield svc


def test_whole_road_from_an_empty_home(road_service, tmp_path, child_env):
    home = tmp_path / "home"
    home.mkdir()
    out = tmp_path / "out"
    env = dict(child_env, HOME=str(home), MPLBACKEND="Agg")
    run = subprocess.run([sys.executable, "-c", CHILD, road_service.base_url, str(out)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])

    assert got["home"] == [".tidewell/backtest_data", ".tidewell/backtest_data/enviroment_data",
                           ".tidewell/backtest_data/temp"] or \
        got["home"] == [".tidewell/backtest_data", ".tidewell/backtest_data/enviroment_data"]
    market_days = get_market(start=START, n_stocks=N_STOCKS).days
    assert got["dates"][-1] == str(market_days[-1]).replace("-", "")
    assert got["loaded_rows"] == len(market_days)

    start, end = got["window"]
    assert got["strategy_name"] == "momentum"
    assert start <= got["strategy_days"][0] and got["strategy_days"][-1] <= end
    assert len(got["stats"]) == 13 and "annual_return" in got["stats"]
    assert got["strategy_paths"] == {
        "main": str(out / "momentum.png"),
        "weekly_net_value": str(out / "momentum_weekly_net_value.png"),
    }

    assert got["factor_name"] == "factor"
    assert got["groups"] == ["1", "2", "3", "4", "5"]
    assert 1 <= got["best_group"] <= 5
    assert got["group_days"] > 50 and got["rank_ic"] > 50
    assert got["summary_rows"] >= 1
    assert list(got["factor_paths"].values()) == [str(out / "momentum_groups.png")]

    for path in list(got["strategy_paths"].values()) + list(got["factor_paths"].values()):
        with open(path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
