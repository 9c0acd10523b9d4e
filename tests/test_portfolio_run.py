"""Module setup and the strategy backtest run: exits, benchmarks, summary, argument checks."""

import contextlib
import dataclasses
import math
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as pf

ROOT = pathlib.Path(__file__).resolve().parent.parent
MISSING_ORDER = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp",
                 "extra_max_dd", "benchmark_annual_return", "benchmark_sharp", "return_corr",
                 "win_rate", "excess_win_rate", "holding_count", "turnover"]
SUMMARY_COLUMNS = ["benchmark_name", "benchmark_annual_return", "excess_annual_return",
                   "excess_sharpe", "excess_max_dd"]
D = [f"202403{d:02d}" for d in range(1, 13)]


# ------------------------------------------------------------------ module setup


def test_loading_imports_names_and_not_the_plotting_library(child_env):
    code = ("import sys; from tidewell.backtest import _portfolio as p; "
            "print('matplotlib' in sys.modules, p.TRADING_DAYS_PER_YEAR, "
            "p.ROLLING_STABILITY_DAYS, p.MIN_ROLLING_STABILITY_DAYS)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=ROOT, env=child_env, check=True)
    assert out.stdout.split() == ["False", "252", "60", "5"]
    for name in ("TRADING_DAYS_PER_YEAR", "ROLLING_STABILITY_DAYS", "MIN_ROLLING_STABILITY_DAYS"):
        assert type(getattr(pf, name)) is int
    assert pf.contextlib is contextlib and pf.threading is threading
    assert pf.dataclass is dataclasses.dataclass and pf.Path is pathlib.Path
    assert pf.np is np and pf.pd is pd
    for name in ("_build_market_arrays", "_with_datetime_index", "safe_sharpe"):
        assert getattr(pf, name) is getattr(_core, name)
    lock = pf._MATPLOTLIB_PLOT_LOCK
    assert type(lock) is type(threading.RLock())


def test_result_record_is_a_plain_dataclass():
    cls = pf._PortfolioResult
    assert dataclasses.is_dataclass(cls) and cls.__mro__ == (cls, object)
    assert [f.name for f in dataclasses.fields(cls)] == [
        "strategy_name", "daily_return", "cumulative_return", "stats", "benchmark_summary",
        "plot_paths"]
    values = [object() for _ in range(6)]
    by_name = cls(**dict(zip([f.name for f in dataclasses.fields(cls)], values)))
    by_position = cls(*values)
    for rec in (by_name, by_position):
        assert [getattr(rec, f.name) for f in dataclasses.fields(cls)] == values
        assert all(getattr(rec, f.name) is v for f, v in zip(dataclasses.fields(cls), values))
    by_name.stats = {"x": 1.0}
    assert by_name.stats == {"x": 1.0}
    with pytest.raises(TypeError):
        cls(*values[:5])
    with pytest.raises(TypeError):
        cls(*values, extra=1)


# ------------------------------------------------------------------------- the run


def frames(weights, dates=D[:6], stocks=("A", "B"), close=None, prev=None):
    """Market matrices with steady prices: buy 10.0, close 10.1 and previous close
    10.0 unless given, so a bought lot earns a small positive return."""
    n = len(dates)

    def f(v, dtype=float):
        return pd.DataFrame(np.asarray(v, dtype=dtype).reshape(n, len(stocks)), index=dates,
                            columns=list(stocks))

    full = lambda x: np.full((n, len(stocks)), x)  # noqa: E731
    return {
        "strategy_matrix": f(weights),
        "can_buy_stock": f(full(True), bool),
        "cant_sell_stock": f(full(False), bool),
        "split_factor": f(full(1.0)),
        "dividend_factor": f(full(0.0)),
        "close_price": f(close if close is not None else full(10.1)),
        "prev_close": f(prev if prev is not None else full(10.0)),
        "buy_price": f(full(10.0)),
        "sell_price": f(full(10.0)),
    }


def assert_empty_result(res, name="strategy"):
    assert res.strategy_name == name
    assert res.daily_return is res.cumulative_return
    assert res.daily_return.empty and res.daily_return.dtype == np.float64
    assert res.daily_return.name is None
    assert list(res.stats) == MISSING_ORDER and all(math.isnan(v) for v in res.stats.values())
    assert res.benchmark_summary.shape == (0, 0)
    assert res.plot_paths == {}


@pytest.mark.parametrize("case", ["no_common_date", "no_common_stock", "all_missing",
                                  "single_signal", "last_row_only", "empty_matrix"])
def test_nothing_to_evaluate_gives_the_empty_result_without_charts(case, tmp_path):
    w = np.full((6, 2), np.nan)
    m = frames(w)
    if case == "no_common_date":
        m["strategy_matrix"] = pd.DataFrame(0.1, index=["20990101", "20990102"], columns=["A"])
    elif case == "no_common_stock":
        m["strategy_matrix"] = pd.DataFrame(0.1, index=D[:6], columns=["X", "Y"])
    elif case == "single_signal":   # the one return falls after the last weight: cut away
        m["strategy_matrix"].iloc[2] = 0.1
    elif case == "last_row_only":   # no return at all
        m["strategy_matrix"].iloc[5] = 0.1
    elif case == "empty_matrix":
        m["strategy_matrix"] = pd.DataFrame()
    res = pf.run_strategy_backtest_core(**m, plot_save_path=str(tmp_path / "run.png"),
                                        strategy_name="s1")
    assert_empty_result(res, "s1")
    assert list(tmp_path.iterdir()) == []


def test_returns_stop_at_the_last_weighted_date():
    w = np.full((10, 2), np.nan)
    w[:5] = 0.0001
    res = pf.run_strategy_backtest_core(**frames(w, dates=D[:10]), plot_image_kind=None)
    # the engine returns d2..d6; d6 comes after the last weight on d5 and is cut
    assert list(res.daily_return.index) == D[1:5]
    assert res.daily_return.name == "daily_return" and res.cumulative_return.name == "long"
    # 1000 shares of each stock bought on d2 at 10.0 and kept: 2 x 1000 x 0.1 a day
    bought = 2 * 1000 * (10.1 - 10.0 * (1 + 1e-4)) / 1e8
    kept = 2 * 1000 * (10.1 - 10.0) / 1e8
    assert res.daily_return.tolist() == pytest.approx([bought, kept, kept, kept])
    assert res.cumulative_return.tolist() == pytest.approx(
        [(1 + bought + k * kept) / (1 + bought) for k in range(4)])
    assert res.plot_paths == {} and res.benchmark_summary.shape == (0, 0)


def test_flat_benchmark_without_benchmark_dict(monkeypatch):
    seen = {}
    original = pf._build_total_backtesting_frame

    def spy(table):
        seen["joined"] = table.copy()
        return original(table)

    monkeypatch.setattr(pf, "_build_total_backtesting_frame", spy)
    res = pf.run_strategy_backtest_core(**frames(np.full((6, 2), 0.0001)), plot_image_kind=None)
    joined = seen["joined"]
    assert list(joined.columns) == ["daily_return", "composite_return", "close"]
    assert (joined["composite_return"] == 0.0).all() and (joined["close"] == 1.0).all()
    assert list(joined.index) == D[1:6]
    assert res.stats["benchmark_annual_return"] == 0.0
    assert res.benchmark_summary.shape == (0, 0)


def bm(values, dates):
    return pd.Series(values, index=dates, name="composite_return")


def test_primary_benchmark_join_and_summary(monkeypatch):
    seen = {}
    original = pf._build_total_backtesting_frame
    monkeypatch.setattr(pf, "_build_total_backtesting_frame",
                        lambda t: seen.setdefault("joined", t.copy()) is not None and original(t))
    w = np.full((6, 2), 0.0001)
    # starts before the strategy (d0), lacks d4, has a missing and an infinite value
    primary = bm([0.5, 0.01, np.nan, np.inf, 0.02, 0.03], [D[0], D[1], D[2], D[3], D[5], D[7]])
    other = bm([0.001] * 12, D)
    res = pf.run_strategy_backtest_core(**frames(w), benchmark_dict={"000300": primary,
                                                                     "000852": other},
                                        benchmark_names=None, plot_image_kind=None)
    joined = seen["joined"]
    assert list(joined.columns) == ["daily_return", "close", "composite_return"]
    assert list(joined.index) == [D[1], D[2], D[3], D[5]]
    assert joined["composite_return"].tolist() == [0.01, 0.0, 0.0, 0.02]
    # the running sum covers the whole series: 1 + 0.5 + 0.01 on d1
    assert joined["close"].tolist() == pytest.approx([1.51, 1.51, 1.51, 1.53])
    assert list(res.daily_return.index) == [D[1], D[2], D[3], D[5]]

    summary = res.benchmark_summary
    assert list(summary.columns) == SUMMARY_COLUMNS
    assert summary["benchmark_name"].tolist() == ["000300", "000852"]
    assert list(summary.index) == [0, 1]
    strat = res.daily_return
    # raw primary on the frame's dates: d2 missing (dropped), d3 infinite (kept)
    first = summary.iloc[0]
    assert first["benchmark_annual_return"] == math.inf
    assert first["excess_annual_return"] == -math.inf
    assert math.isnan(first["excess_sharpe"])
    second = summary.iloc[1]
    excess = strat.to_numpy() - 0.001
    assert second["benchmark_annual_return"] == pytest.approx(0.001 * 252)
    assert second["excess_annual_return"] == pytest.approx(excess.mean() * 252)
    assert second["excess_sharpe"] == pytest.approx(_core.safe_sharpe(pd.Series(excess)))
    cum = np.cumsum(excess)
    assert second["excess_max_dd"] == pytest.approx((cum - np.maximum.accumulate(cum)).min())


@pytest.mark.parametrize("excess, expected", [([-0.01, -0.01], -0.01), ([0.02, -0.01], -0.01),
                                              ([0.01, 0.01], 0.0)])
def test_excess_drawdown_starts_from_the_first_day(excess, expected, monkeypatch):
    res_dates = D[1:3]
    total = pd.DataFrame({"daily_return": [0.0, 0.0]}, index=res_dates)
    bench = bm([-e for e in excess], res_dates)
    monkeypatch.setattr(pf, "calc_strategy_vwap_daily_return",
                        lambda **kw: total["daily_return"].rename(None))
    res = pf.run_strategy_backtest_core(**frames(np.full((3, 2), 0.1), dates=D[:3]),
                                        benchmark_dict={"000852": bench}, plot_image_kind=None)
    assert res.benchmark_summary["excess_max_dd"].iloc[0] == pytest.approx(expected)


def test_named_benchmark_missing_from_the_map_uses_the_flat_frame():
    w = np.full((6, 2), 0.0001)
    res = pf.run_strategy_backtest_core(
        **frames(w), benchmark_dict={"000852": bm([0.01] * 6, D[:6]),
                                     "000905": bm([0.01], ["20990101"])},
        benchmark_names="000300", plot_image_kind=None)
    assert res.stats["benchmark_annual_return"] == 0.0
    # only the benchmark sharing dates with the frame gets a row
    assert res.benchmark_summary["benchmark_name"].tolist() == ["000852"]


@pytest.mark.parametrize("names", [None, ["000905"], 300])
def test_primary_benchmark_is_the_first_key_unless_a_text(names, monkeypatch):
    seen = []
    original = pf._build_total_backtesting_frame
    monkeypatch.setattr(pf, "_build_total_backtesting_frame",
                        lambda t: seen.append(t.copy()) or original(t))
    w = np.full((6, 2), 0.0001)
    pf.run_strategy_backtest_core(
        **frames(w), benchmark_dict={"000300": bm([0.02] * 6, D[:6]),
                                     "000852": bm([0.01] * 6, D[:6])},
        benchmark_names=names, plot_image_kind=None)
    assert seen[0]["composite_return"].tolist() == [0.02] * 5


def test_smoothing_and_statistics_see_the_aligned_weights(monkeypatch):
    calls = []
    smooth = pf._smooth_strategy_weights
    stats = pf.calc_strategy_stats

    def spy_smooth(matrix, window):
        calls.append(("smooth", list(matrix.columns), list(matrix.index), window))
        return smooth(matrix, window)

    def spy_stats(frame, signal):
        calls.append(("stats", len(frame), list(signal.columns)))
        return stats(frame, signal)

    monkeypatch.setattr(pf, "_smooth_strategy_weights", spy_smooth)
    monkeypatch.setattr(pf, "calc_strategy_stats", spy_stats)
    m = frames(np.full((6, 2), 0.0001))
    w = m["strategy_matrix"].copy()
    w["C"] = 0.3            # a stock the market data lacks
    w["B"] = np.nan         # a stock without any weight
    w.loc["20990101"] = 0.1  # a date the market data lacks
    m["strategy_matrix"] = w
    pf.run_strategy_backtest_core(**m, rolling_window=5.9, plot_image_kind=None)
    assert calls[0] == ("smooth", ["A"], D[:6], 5)
    assert calls[1] == ("stats", 0, ["A"])     # the all-missing template, first
    assert calls[2][0] == "stats" and calls[2][2] == ["A"]


def test_arguments_are_not_changed():
    m = frames(np.full((6, 2), 0.0001))
    bdict = {"000852": bm([0.01, np.inf, np.nan, 0.0, 0.0, 0.0], D[:6])}
    before = {k: v.copy() for k, v in m.items()}
    before_bm = bdict["000852"].copy()
    pf.run_strategy_backtest_core(**m, benchmark_dict=bdict, plot_image_kind=None)
    for k, v in m.items():
        pd.testing.assert_frame_equal(v, before[k])
    pd.testing.assert_series_equal(bdict["000852"], before_bm)


def test_no_chart_without_kind_or_path(tmp_path, monkeypatch):
    def refuse(**kwargs):
        raise AssertionError("chart drawn")

    monkeypatch.setattr(pf, "plot_strategy_performance", refuse, raising=False)
    monkeypatch.setattr(pf, "plot_weekly_net_value", refuse, raising=False)
    m = frames(np.full((6, 2), 0.0001))
    for kind, path in ((None, str(tmp_path / "a.png")), ("large", None)):
        res = pf.run_strategy_backtest_core(**m, plot_image_kind=kind, plot_save_path=path)
        assert res.plot_paths == {} and len(res.daily_return) == 5
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"rolling_window": "5"}, "rolling_window", "int", "str"),
    ({"rolling_window": None}, "rolling_window", "int", "NoneType"),
    ({"benchmark_dict": [("000852", None)]}, "benchmark_dict", "dict", "list"),
    ({"plot_image_kind": 1}, "plot_image_kind", "str", "int"),
    ({"strategy_name": None}, "strategy_name", "str", "NoneType"),
    ({"plot_title": 5}, "plot_title", "str", "int"),
    # the order: rolling_window first, then the numbers, then the exact types
    ({"rolling_window": "5", "benchmark_dict": 1}, "rolling_window", "int", "str"),
    ({"benchmark_dict": 1, "strategy_name": 2}, "benchmark_dict", "dict", "int"),
    ({"plot_image_kind": 1, "strategy_name": 2}, "plot_image_kind", "str", "int"),
])
def test_argument_type_errors(kwargs, name, expected, got):
    with pytest.raises(TypeError) as info:
        pf.run_strategy_backtest_core(**frames(np.full((6, 2), 0.0001)), **kwargs)
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


def test_subclass_of_a_builtin_is_refused_with_a_note():
    class Name(str):
        pass

    with pytest.raises(TypeError) as info:
        pf.run_strategy_backtest_core(**frames(np.full((6, 2), 0.0001)), strategy_name=Name("x"))
    assert "Argument 'strategy_name'" in str(info.value) and info.value.__notes__


def test_numbers_accept_any_real_and_convert_first():
    m = frames(np.full((6, 2), 0.0001))
    a = pf.run_strategy_backtest_core(**m, total_money=100_000_000, fee=np.float32(0.0),
                                      rule_fee=0, plot_image_kind=None)
    b = pf.run_strategy_backtest_core(**m, total_money=1e8, fee=0.0, rule_fee=0.0,
                                      plot_image_kind=None)
    pd.testing.assert_series_equal(a.daily_return, b.daily_return)
    with pytest.raises(TypeError) as info:  # the float conversion's own error
        pf.run_strategy_backtest_core(**m, fee="0.1", strategy_name=None)
    assert "Argument" not in str(info.value)
    with pytest.raises(ValueError):
        pf.run_strategy_backtest_core(**m, rolling_window=float("nan"))


def test_siblings_are_called_through_the_module(monkeypatch):
    sentinel = {"annual_return": 1.0}
    monkeypatch.setattr(pf, "calc_strategy_stats", lambda frame, signal: sentinel)
    res = pf.run_strategy_backtest_core(**frames(np.full((6, 2), 0.0001)), plot_image_kind=None)
    assert res.stats is sentinel
