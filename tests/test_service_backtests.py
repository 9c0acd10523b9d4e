"""The two backtest entries of the service: argument checks and conversions, what they hand
to the cores (by keyword, in order), the universe filter, the factor name and the public
results. The cores are replaced by recorders where the test is about what they receive;
the real cores run in test_service_road.py."""

import dataclasses
import decimal
import types
import warnings
from datetime import date
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tidewell.backtest._portfolio as portfolio
from tidewell.backtest import _service
from tidewell.backtest._service import BacktestService
from tidewell.backtest.result import BacktestData, BacktestResult, StrategyBacktestResult
from tests._service_fixtures import (CODES, COMPONENT_NAMES, DATES, factor_table, prepared_map,
                                     weights_table)

STRATEGY_KEYS = [
    "strategy_matrix", "can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor",
    "close_price", "prev_close", "buy_price", "sell_price", "benchmark_dict", "benchmark_names",
    "rolling_window", "total_money", "fee", "rule_fee", "plot_image_kind", "plot_save_path",
    "strategy_name", "plot_title",
]
FACTOR_KEYS = [
    "factor_matrix", "industry_matrix", "close_price_valid", "can_buy_stock", "cant_sell_stock",
    "split_factor", "dividend_factor", "close_price", "prev_close", "buy_price", "sell_price",
    "benchmark_dict", "forward_return_rank_cache", "open_price", "benchmark_names",
    "rolling_window", "ascending", "group_num", "total_money", "fee", "rule_fee",
    "plot_image_kind", "plot_save_path", "factor_name", "plot_title",
]
W0, W1 = DATES[5], DATES[14]


@pytest.fixture(scope="module")
def data():
    return BacktestData(data=prepared_map())


class Recorder:
    """Stands in for a core: records its keyword arguments, returns a fixed result."""

    def __init__(self, result):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        assert not args
        self.calls.append(kwargs)
        return self.result


def portfolio_result(name="ignored"):
    return portfolio._PortfolioResult(
        strategy_name=name, daily_return=pd.Series([0.01]), cumulative_return=pd.Series([0.01]),
        stats={"annual_return": 1.0}, benchmark_summary=pd.DataFrame({"b": [1]}),
        plot_paths={"main": "m.png"})


@pytest.fixture
def strategy_core(monkeypatch):
    rec = Recorder(portfolio_result())
    monkeypatch.setattr(portfolio, "run_strategy_backtest_core", rec)
    return rec


class FakeFactorResult:
    def __init__(self, best=2, paths=None):
        self.plot_paths = paths
        self.best_group = best
        self.group_daily_return = pd.DataFrame({1: [0.1]})
        self.group_cumulative_return = pd.DataFrame({1: [0.2]})
        self.rank_ic = pd.Series([0.3])
        self.summaries = 0

    def benchmark_summary(self):
        self.summaries += 1
        return pd.DataFrame({"call": [self.summaries]})


@pytest.fixture
def factor_core(monkeypatch):
    rec = Recorder(FakeFactorResult(paths={"group": {"primary": "g.png", "other": "x"}}))
    monkeypatch.setattr(_service, "core", types.SimpleNamespace(run_alpha_vwap_backtest_core=rec))
    return rec


# --- strategy backtest -------------------------------------------------------------------


def test_strategy_passes_nineteen_keywords_in_order(data, strategy_core, tmp_path):
    svc = BacktestService(None)
    before = {k: v.copy() for k, v in data.data.items() if isinstance(v, pd.DataFrame)}
    weights = weights_table()
    res = svc.backtest_strategy(weights, data, int(W0), W1, tmp_path, "strat",
                                benchmark=["000300"], rolling_window=2.7, total_money=5, fee=-1,
                                rule_fee=1)
    (kw,) = strategy_core.calls
    assert list(kw) == STRATEGY_KEYS
    assert list(kw["strategy_matrix"].index) == DATES[5:15]
    for name, key in [("can_buy_stock", "can_buy_stock"), ("split_factor", "rq_get_split"),
                      ("dividend_factor", "rq_get_dividend"), ("sell_price", "sell_price")]:
        assert list(kw[name].index) == DATES[5:15]
        pd.testing.assert_frame_equal(kw[name], data.data[key].loc[W0:W1])
    assert list(kw["benchmark_dict"]) == ["000852", "000300", "000905"]
    assert kw["benchmark_names"] == ["000300"]
    assert kw["rolling_window"] == 2 and type(kw["rolling_window"]) is int
    assert (kw["total_money"], kw["fee"], kw["rule_fee"]) == (5.0, -1.0, 1.0)
    assert type(kw["total_money"]) is float
    assert kw["plot_image_kind"] == "large"
    assert kw["plot_save_path"] == str(tmp_path / "strat.png")
    assert kw["strategy_name"] == kw["plot_title"] == "strat"
    assert isinstance(res, StrategyBacktestResult)
    assert res.strategy_name == "strat"  # not the core record's own name
    assert res.stats == {"annual_return": 1.0} and res.plot_paths == {"main": "m.png"}
    for key, table in before.items():
        pd.testing.assert_frame_equal(data.data[key], table)


def test_strategy_without_charts_checks_no_path(data, strategy_core):
    BacktestService(None).backtest_strategy(weights_table(), data, W0, W1, "", "", plot=None,
                                            rolling_window=True)
    (kw,) = strategy_core.calls
    assert kw["plot_save_path"] is None and kw["plot_image_kind"] is None
    assert kw["strategy_name"] == kw["plot_title"] == ""
    assert kw["rolling_window"] == 1


def test_strategy_empty_path_object_means_the_working_directory(data, strategy_core):
    BacktestService(None).backtest_strategy(weights_table(), data, "2024-01-09", W1, Path(""),
                                            "strat")
    (kw,) = strategy_core.calls
    assert kw["plot_save_path"] == "strat.png"
    assert kw["strategy_matrix"].index[0] == "20240109"


EMPTY_WEIGHTS = pd.DataFrame(columns=CODES)


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((weights_table(), "5"), {"rolling_window": "5"}, TypeError,
     "Argument 'rolling_window' has incorrect type (expected int, got str)"),
    ((weights_table(), "5"), {"rolling_window": None}, TypeError,
     "Argument 'rolling_window' has incorrect type (expected int, got NoneType)"),
    ((weights_table(), "5"), {"total_money": "1e8"}, TypeError, "must be real number, not str"),
    ((weights_table(), 7), {}, TypeError,
     "Argument 'plot_filename' has incorrect type (expected str, got int)"),
    ((weights_table(), "s"), {"plot": 1}, TypeError,
     "Argument 'plot' has incorrect type (expected str, got int)"),
    ((None, "s"), {}, ValueError, "策略权重矩阵为空"),
    ((EMPTY_WEIGHTS, "s"), {}, ValueError, "策略权重矩阵为空"),
    ((weights_table(), "s", ""), {}, ValueError, "plot 非 None 时,output_dir 必须提供"),
    ((weights_table(), "", "out"), {}, ValueError, "plot 非 None 时,plot_filename 必须提供"),
])
def test_strategy_argument_errors(data, strategy_core, args, kwargs, error, message):
    strategy, name, *rest = args
    out = rest[0] if rest else "out"
    with pytest.raises(error) as info:
        BacktestService(None).backtest_strategy(strategy, data, W0, W1, out, name, **kwargs)
    assert message in str(info.value)
    assert strategy_core.calls == []


@pytest.mark.parametrize("start,end,name", [(None, W1, "start_date"), (W0, "  ", "end_date")])
def test_strategy_missing_dates(data, strategy_core, start, end, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        BacktestService(None).backtest_strategy(weights_table(), data, start, end, "o", "s")


def test_strategy_missing_dataset_names_the_first_key(strategy_core):
    partial = {k: v for k, v in prepared_map().items() if k not in ("rq_get_split", "prev_close")}
    with pytest.raises(KeyError, match="rq_get_split"):
        BacktestService(None).backtest_strategy(weights_table(), BacktestData(data=partial), W0,
                                                W1, "o", "s")


# --- factor-group backtest ---------------------------------------------------------------


def test_factor_passes_twenty_five_keywords_in_order(data, factor_core, tmp_path):
    factor = factor_table()
    factor.columns.name = "momentum"
    factor.index = pd.to_datetime(factor.index)  # cleaned to YYYYMMDD texts
    res = BacktestService(None).backtest(
        factor, data, W0, int(W1), tmp_path, "fig", group_num=20.9, benchmark=None,
        rolling_window=decimal.Decimal("3"), ascending=1, total_money=np.float32(2.0),
        fee=np.int64(0), rule_fee=True)
    (kw,) = factor_core.calls
    assert list(kw) == FACTOR_KEYS
    assert list(kw["factor_matrix"].index) == DATES[5:15]
    assert kw["factor_matrix"].columns.name is None
    pd.testing.assert_frame_equal(kw["close_price_valid"], data.data["close_price_valid"].loc[W0:W1])
    pd.testing.assert_frame_equal(kw["forward_return_rank_cache"],
                                  data.data["forward_return_rank_cache"].loc[W0:W1])
    assert kw["benchmark_names"] is None
    assert (kw["group_num"], kw["rolling_window"], kw["ascending"]) == (20, 3, True)
    assert type(kw["group_num"]) is int and type(kw["ascending"]) is bool
    assert (kw["total_money"], kw["fee"], kw["rule_fee"]) == (2.0, 0.0, 1.0)
    assert kw["plot_image_kind"] == "long"
    assert kw["plot_save_path"] == str(tmp_path / "fig.png")
    assert kw["factor_name"] == "momentum" and kw["plot_title"] == "fig"
    assert isinstance(res, BacktestResult)
    assert res.factor_name == "momentum" and res.best_group == 2
    assert res.plot_paths == {"group": "g.png"}
    assert res.benchmark_summary.iloc[0, 0] == 1  # called once, at this call
    assert res.rank_ic is factor_core.result.rank_ic


def test_factor_optional_datasets_and_defaults(factor_core):
    partial = {k: v for k, v in prepared_map().items()
               if k not in ("industry_matrix", "forward_return_rank_cache", "open_price")}
    with pytest.warns(UserWarning, match="起始日期晚于结束日期"):
        BacktestService(None).backtest(factor_table(), BacktestData(data=partial), W1, W0, "", "")
    (kw,) = factor_core.calls
    assert kw["industry_matrix"] is None and kw["forward_return_rank_cache"] is None
    assert kw["open_price"] is None
    assert len(kw["factor_matrix"]) == 0 and len(kw["close_price"]) == 0  # start after end
    assert kw["plot_save_path"] == ".png" and kw["factor_name"] == "factor"
    assert (kw["group_num"], kw["benchmark_names"], kw["ascending"]) == (20, "000852", False)


@pytest.mark.parametrize("factor,kwargs,error,message", [
    (factor_table(), {"group_num": "20"}, TypeError,
     "Argument 'group_num' has incorrect type (expected int, got str)"),
    (factor_table(), {"rolling_window": "1"}, TypeError,
     "Argument 'rolling_window' has incorrect type (expected int, got str)"),
    (factor_table(), {"fee": None}, TypeError, "must be real number, not NoneType"),
    (factor_table(), {"plot": None}, TypeError,
     "Argument 'plot' has incorrect type (expected str, got NoneType)"),
    (None, {"group_num": 0}, ValueError, "因子宽表为空"),
    (pd.DataFrame(columns=CODES), {}, ValueError, "因子宽表为空"),
    (factor_table(), {"group_num": 1}, ValueError, "group_num 取值范围 [2, 100]"),
    (factor_table(), {"group_num": 101}, ValueError, "group_num 取值范围 [2, 100]"),
    (factor_table(), {"group_num": True}, ValueError, "group_num 取值范围 [2, 100]"),
    (factor_table(), {"universe": "000300,000905"}, ValueError,
     "不支持的选股范围: 000300,000905"),
    (factor_table(), {"universe": 300}, TypeError, "not iterable"),
])
def test_factor_argument_errors(data, factor_core, factor, kwargs, error, message):
    with pytest.raises(error) as info:
        BacktestService(None).backtest(factor, data, W0, W1, "o", "f", **kwargs)
    assert message in str(info.value)
    assert factor_core.calls == []


@pytest.mark.parametrize("groups", [2, 100])
def test_factor_group_bounds_pass(data, factor_core, groups):
    BacktestService(None).backtest(factor_table(), data, W0, W1, "o", "f", group_num=groups)
    assert factor_core.calls[0]["group_num"] == groups


def test_factor_needs_close_price_valid_and_a_core(factor_core, monkeypatch):
    partial = {k: v for k, v in prepared_map().items() if k != "close_price_valid"}
    with pytest.raises(KeyError, match="close_price_valid"):
        BacktestService(None).backtest(factor_table(), BacktestData(data=partial), W0, W1, "o",
                                       "f")
    monkeypatch.setattr(_service, "core", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="run_alpha_vwap_backtest_core"):
        BacktestService(None).backtest(factor_table(), BacktestData(data=prepared_map()), W0, W1,
                                       "o", "f")
    with pytest.raises(TypeError):
        BacktestService(None).backtest(factor_table(), BacktestData(data=prepared_map()), W0, W1,
                                       None, "f")


def test_factor_universe_reaches_the_core_filtered(data, factor_core):
    BacktestService(None).backtest(factor_table(), data, W0, W1, "o", "f", universe=" 000300 ")
    got = factor_core.calls[0]["close_price_valid"]
    member = data.data["component__rq_index_components_new_000300.XSHG"].loc[W0:W1]
    expected = data.data["close_price_valid"].loc[W0:W1].where(member > 0)
    pd.testing.assert_frame_equal(got, expected)
    assert data.data["close_price_valid"].notna().all().all()  # the loaded data is untouched


# --- methods called through the instance ------------------------------------------------


def test_steps_are_called_through_the_instance(data, factor_core):
    seen = []

    class Traced(BacktestService):
        def _slice_data(self, *a):
            seen.append("slice")
            return super()._slice_data(*a)

        def _apply_universe_filter(self, *a):
            seen.append("universe")
            return super()._apply_universe_filter(*a)

        def _factor_name(self, factor):
            seen.append("name")
            return "renamed"

        def _to_public_result(self, core_result, name):
            seen.append(("public", name))
            return "public"

    assert Traced(None).backtest(factor_table(), data, W0, W1, "o", "f") == "public"
    assert seen == ["slice", "universe", "name", ("public", "renamed")]
    assert factor_core.calls[0]["factor_name"] == "renamed"


# --- universe parsing and filtering -------------------------------------------------------


@pytest.mark.parametrize("universe,codes", [
    (None, []), ("", []), ("   ", []), ([], []), (["", " "], []),
    (" 000300 ", ["000300"]), (("000300", 399303), ["000300", "399303"]),
    ("000300,000905", ["000300,000905"]), (["000300", "000300"], ["000300", "000300"]),
    ({"000905": 1}, ["000905"]),
])
def test_parse_universe(universe, codes):
    assert BacktestService._parse_universe(universe) == codes


DAYS = ["20240102", "20240103", "20240104"]


def masks():
    cpv = pd.DataFrame({"A": [1.0, 2.0, 3.0], "B": [4.0, 5.0, 6.0], "C": [7.0, 8.0, np.nan]},
                       index=DAYS)
    c300 = pd.DataFrame({"A": [1.0, np.nan, 0.0], "B": [np.nan, np.nan, 1.0]},
                        index=DAYS[:2] + ["20240104"])
    c905 = pd.DataFrame({"B": [1.0, -1.0], "C": [np.nan, 1.0]}, index=DAYS[:2])
    return {
        "close_price_valid": cpv,
        "component__rq_index_components_new_000300.XSHG": c300,
        "component__rq_index_components_new_000905.XSHG": c905,
    }


@pytest.mark.parametrize("universe,expected", [
    ("000300", {"A": [1.0, np.nan, np.nan], "B": [np.nan, np.nan, 6.0],
                "C": [np.nan, np.nan, np.nan]}),
    (["000300", "000300"], {"A": [1.0, np.nan, np.nan], "B": [np.nan, np.nan, 6.0],
                            "C": [np.nan, np.nan, np.nan]}),
    # 000905 lacks the third date: only 000300 decides there
    (["000300", "000905"], {"A": [1.0, np.nan, np.nan], "B": [4.0, np.nan, 6.0],
                            "C": [np.nan, 8.0, np.nan]}),
    # a date every chosen matrix lacks: nobody is in the universe
    ("000905", {"A": [np.nan] * 3, "B": [4.0, np.nan, np.nan], "C": [np.nan, 8.0, np.nan]}),
])
def test_universe_filter(universe, expected):
    data = masks()
    old = data["close_price_valid"]
    snapshot = old.copy()
    BacktestService(None)._apply_universe_filter(data, universe, "20240102", "20240104")
    got = data["close_price_valid"]
    pd.testing.assert_frame_equal(got, pd.DataFrame(expected, index=DAYS))
    pd.testing.assert_frame_equal(old, snapshot)  # the old table object is not modified
    assert got is not old


@pytest.mark.parametrize("universe,message", [
    ("000001", "不支持的选股范围: 000001"),
    (["000300", "399303"], "选股范围 399303 无成分股数据,请重新准备数据"),
    (["000300", "000852"], "选股范围 000852 无成分股数据,请重新准备数据"),
])
def test_universe_filter_errors_leave_the_map(universe, message):
    data = masks()
    data["component__rq_index_components_new_000852.XSHG"] = pd.DataFrame(columns=["A"])
    old = data["close_price_valid"]
    with pytest.raises(ValueError) as info:
        BacktestService(None)._apply_universe_filter(data, universe, "20240102", "20240104")
    assert str(info.value) == message
    assert data["close_price_valid"] is old


def test_universe_filter_without_codes_or_table():
    data = {"x": 1}
    BacktestService(None)._apply_universe_filter(data, [" "], "a", "b")
    assert data == {"x": 1}
    with pytest.raises(KeyError, match="close_price_valid"):
        BacktestService(None)._apply_universe_filter(data, "000300", "a", "b")
    with pytest.raises(TypeError, match="Argument 'start_date'"):
        BacktestService(None)._apply_universe_filter(data, None, 1, "b")
    with pytest.raises(TypeError, match="Argument 'data'"):
        BacktestService(None)._apply_universe_filter([], None, "a", "b")


# --- factor name and public result ---------------------------------------------------------


def named(axis_name=None, own=None):
    table = pd.DataFrame({"A": [1.0]})
    table.columns.name = axis_name
    if own is not None:
        table.name = own
    return table


@pytest.mark.parametrize("table,name", [
    (named("alpha"), "alpha"), (named(), "factor"), (named(7), "7"),
    (named(0, "own"), "own"), (named(0), "factor"), (named("", ""), "factor"),
])
def test_factor_name(table, name):
    got = BacktestService._factor_name(table)
    assert got == name and type(got) is str


def test_factor_name_needs_columns():
    with pytest.raises(AttributeError):
        BacktestService._factor_name(object())


@pytest.mark.parametrize("best,expected", [
    (None, -1), (np.nan, -1), (3.0, 3), (5, 5), (np.int64(4), 4),
])
def test_public_result_best_group(best, expected):
    res = BacktestService._to_public_result(FakeFactorResult(best=best), "f")
    assert res.best_group == expected and type(res.best_group) is int


@pytest.mark.parametrize("paths,expected", [
    (None, {}), ({}, {}),
    ({"a": {"primary": "a.png", "x": "y"}, "b": {"other": "z"}}, {"a": "a.png", "b": ""}),
])
def test_public_result_paths(paths, expected):
    res = BacktestService._to_public_result(FakeFactorResult(paths=paths), "f")
    assert res.plot_paths == expected and res.factor_name == "f"


def test_public_result_refuses_a_non_text_name():
    with pytest.raises(TypeError, match="Argument 'factor_name'"):
        BacktestService._to_public_result(FakeFactorResult(), 1)
    with pytest.raises(AttributeError):
        BacktestService._to_public_result(FakeFactorResult(paths={"a": "not a map"}), "f")


# --- with the real cores ---------------------------------------------------------------------


def window(table):
    return table.loc[W0:W1]


def test_strategy_result_is_the_cores(data):
    res = BacktestService(None).backtest_strategy(weights_table(), data, W0, W1, "", "s",
                                                  plot=None, benchmark="000300")
    d = data.data
    direct = portfolio.run_strategy_backtest_core(
        strategy_matrix=window(weights_table()), can_buy_stock=window(d["can_buy_stock"]),
        cant_sell_stock=window(d["cant_sell_stock"]), split_factor=window(d["rq_get_split"]),
        dividend_factor=window(d["rq_get_dividend"]), close_price=window(d["close_price"]),
        prev_close=window(d["prev_close"]), buy_price=window(d["buy_price"]),
        sell_price=window(d["sell_price"]),
        benchmark_dict={k: v.loc[W0:W1] for k, v in d["benchmark_dict"].items()},
        benchmark_names="000300", plot_image_kind=None)
    assert len(res.daily_return) > 0
    pd.testing.assert_series_equal(res.daily_return, direct.daily_return)
    pd.testing.assert_series_equal(res.cumulative_return, direct.cumulative_return)
    assert res.stats == pytest.approx(direct.stats, nan_ok=True)
    pd.testing.assert_frame_equal(res.benchmark_summary, direct.benchmark_summary)
    assert res.plot_paths == {}


def test_factor_result_is_the_cores(data, tmp_path):
    from tidewell.backtest import _core

    res = BacktestService(None).backtest(factor_table(), data, W0, W1, tmp_path, "f",
                                         group_num=3, plot="long")
    assert list(res.group_daily_return.columns) == [1, 2, 3]
    assert res.group_daily_return.index.isin(DATES[5:15]).all()
    assert 1 <= res.best_group <= 3 and type(res.best_group) is int
    assert list(res.plot_paths.values()) == [str(tmp_path / "f.png")]
    assert (tmp_path / "f.png").stat().st_size > 0
    assert callable(_core.run_alpha_vwap_backtest_core)


# --- warnings when the inputs share little or nothing with the data ------------------------


def renamed(table, labels):
    table = table.copy()
    table.columns = labels(table.columns)
    return table


def on_dates(table, dates):
    return pd.DataFrame(table.iloc[:len(dates)].to_numpy(), index=dates, columns=table.columns)


OURS = {"factor": "因子宽表", "strategy": "策略权重矩阵"}

# (table -> table, start, end, keywords, fragments of the one warning, result empty)
MISMATCHES = {
    "suffixed codes": (
        lambda t: renamed(t, lambda c: [x + ".XSHE" for x in c]), W0, W1, {},
        ["{what}的 6 个股票列没有一个是数据中的股票代码", "'000001.XSHE'、'000002.XSHE'",
         "数据的代码如 '000001'、'000002'、'300750'", "'000001.XSHE' 应为 '000001'"], True),
    "fewer than half": (
        lambda t: renamed(t, lambda c: list(c[:2]) + ["900001", "900002", "900003", "900004"]),
        W0, W1, {}, ["6 个股票列只有 2 个是数据中的股票代码（不到一半）", "'900001'、'900002'"],
        False),
    # 4 of 6 still match: caught by the form of the others, not by their number
    "lost leading zeros": (
        lambda t: renamed(t, lambda c: [int(x) for x in c]), W0, W1, {},
        ["6 个股票列有 2 个不是数据中的股票代码", "'1'、'2'", "'1' 应为 '000001'", "zfill(6)"],
        False),
    "transposed": (
        lambda t: t.T, W0, W1, {},
        ["30 个股票列没有一个", "'20240102'、'20240103'", "表格似乎是转置的"], True),
    "start after end": (
        lambda t: t, W1, W0, {}, [f"回测区间 {W1} 至 {W0} 内没有数据的日期", "起始日期晚于结束日期"],
        True),
    "window outside the data": (
        lambda t: t, "20300101", 20301231, {},
        ["回测区间 20300101 至 20301231", f"数据的日期是 {DATES[0]} 至 {DATES[-1]}"], True),
    "table before the window": (
        lambda t: t.iloc[:3], W0, W1, {},
        [f"{{what}}在回测区间 {W0} 至 {W1} 内没有行", f"它的日期是 {DATES[0]} 至 {DATES[2]}"],
        True),
    "dates that are no trading days": (
        lambda t: on_dates(t, ["20240113", "20240114", "20240120"]), W0, W1, {},
        ["内的 3 个日期都不是数据的日期", "'20240113'、'20240114'", f"如 '{W0}'"], True),
    "no finite value": (
        lambda t: t * np.nan, W0, W1, {}, ["{what}在回测区间", "没有一个有限值"], True),
    "no columns": (lambda t: t.iloc[:, :0], W0, W1, {}, ["{what}没有股票列"], True),
    "benchmark not in the data": (
        lambda t: t, W0, W1, {"benchmark": "000301"},
        ["基准 '000301' 不在数据的基准中（数据有 '000852'、'000300'、'000905'）"], False),
}


def run_backtest(kind, data, table, start, end, out, **kwargs):
    svc = BacktestService(None)
    if kind == "factor":
        return svc.backtest(table, data, start, end, out, "f", **{"group_num": 3, **kwargs})
    return svc.backtest_strategy(table, data, start, end, out, "s", plot=None, **kwargs)


def is_empty(kind, result):
    if kind == "factor":
        return len(result.group_daily_return) == 0 and result.best_group == -1
    return len(result.daily_return) == 0 and result.benchmark_summary.empty


@pytest.mark.parametrize("kind", ["factor", "strategy"])
@pytest.mark.parametrize("case", list(MISMATCHES))
def test_one_warning_per_cause_naming_the_labels(data, tmp_path, kind, case):
    change, start, end, kwargs, fragments, empty = MISMATCHES[case]
    table = change(factor_table() if kind == "factor" else weights_table())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # pandas' own, when it parses the stock codes of a transposed table as dates
        warnings.filterwarnings("ignore", "Could not infer format")
        result = run_backtest(kind, data, table, start, end, tmp_path, **kwargs)
    assert [w.category for w in caught] == [UserWarning]
    message = str(caught[0].message)
    for fragment in fragments:
        assert fragment.format(what=OURS[kind]) in message
    assert caught[0].filename == __file__  # the caller's line, not the package's
    assert is_empty(kind, result) == empty


def test_a_benchmark_missing_from_the_data_is_flat(data):
    with pytest.warns(UserWarning, match="基准 'hs300' 不在数据的基准中"):
        res = run_backtest("strategy", data, weights_table(), W0, W1, "", benchmark="hs300")
    assert res.stats["benchmark_annual_return"] == 0.0
    assert list(res.benchmark_summary["benchmark_name"]) == ["000852", "000300", "000905"]
    empty = BacktestData(data={**data.data, "benchmark_dict": {}})
    with pytest.warns(UserWarning, match="基准 '000852' 不在数据的基准中（数据中没有基准序列）"):
        run_backtest("strategy", empty, weights_table(), W0, W1, "", benchmark=None)


@pytest.mark.parametrize("kind", ["factor", "strategy"])
@pytest.mark.parametrize("kwargs", [{}, {"benchmark": "000300"}, {"benchmark": None},
                                    {"benchmark": ["000905"]}])
def test_a_normal_run_warns_nothing(data, tmp_path, kind, kwargs):
    table = factor_table() if kind == "factor" else weights_table()
    # a table over more dates and fewer stocks than the data is normal too
    table = table.drop(columns=["688981"])
    if kind == "factor":
        kwargs = {**kwargs, "universe": "000300"}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = run_backtest(kind, data, table, W0, W1, tmp_path, **kwargs)
    assert not is_empty(kind, result)


def test_a_warning_turned_into_an_error_stops_before_the_core(data, factor_core, strategy_core):
    suffixed = MISMATCHES["suffixed codes"][0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="000001.XSHE"):
            run_backtest("factor", data, suffixed(factor_table()), W0, W1, "o")
        with pytest.raises(UserWarning, match="000001.XSHE"):
            run_backtest("strategy", data, suffixed(weights_table()), W0, W1, "o")
    assert factor_core.calls == [] and strategy_core.calls == []


def test_result_docs_name_what_a_run_returns(data, tmp_path):
    """The result classes document every field, stats key and summary column a run gives."""
    strategy = run_backtest("strategy", data, weights_table(), W0, W1, tmp_path)
    factor = run_backtest("factor", data, factor_table(), W0, W1, tmp_path)
    for result in (strategy, factor):
        doc = type(result).__doc__
        names = [f.name for f in dataclasses.fields(result)] + list(result.benchmark_summary)
        if result is strategy:
            names += list(result.stats) + [result.daily_return.name,
                                           result.cumulative_return.name]
            assert "percent points" in doc and "fraction" in doc
        else:
            names += [result.rank_ic.name, result.group_daily_return.columns.name]
            assert list(result.group_daily_return.columns) == [1, 2, 3]
        missing = [n for n in names if f"``{n}``" not in doc and f'"{n}"' not in doc]
        assert not missing, f"{type(result).__name__} does not document {missing}"


# --- warnings about runs that take their inputs other than meant, on the local market --------


@pytest.fixture(scope="module")
def market():
    """The local market's data set (300 stocks, 26 of them in the CSI 300), a 20-day momentum
    factor and the equal weights of its top 20 stocks, as a 0/1 mask and as weights."""
    from tests.service.market import get_market
    from tests.service.package import package_payload

    loaded = package_payload(get_market(start=date(2024, 1, 1), end=date(2024, 4, 30)))["data"]
    close = loaded["close_price"]
    momentum = close / close.shift(20) - 1.0
    top = momentum.rank(axis=1, ascending=False, method="first") <= 20
    dates = list(close.index)
    return types.SimpleNamespace(
        data=BacktestData(data=loaded), factor=momentum, mask=top.astype(float),
        weights=top.div(top.sum(axis=1), axis=0).where(top), dates=dates, start=dates[25],
        end=dates[-1], n_window=len(dates) - 25)


def run_case(kind, m, table, out, start=None, end=None, **kwargs):
    if kind == "factor":
        kwargs = {"group_num": 5, "universe": "000300", **kwargs}
    return run_backtest(kind, m.data, table, m.start if start is None else start,
                        m.end if end is None else end, out, **kwargs)


def typical_ranked(m, factor):
    """How many stocks of the CSI 300 have a factor value on a typical factor date of the
    window (the upper median)."""
    members = m.data.data["component__rq_index_components_new_000300.XSHG"].gt(0)
    valid = m.data.data["close_price_valid"].pipe(lambda v: v.notna() & v.ne(0))
    dates = factor.loc[m.start:m.end].index
    ranked = (factor.notna() & members & valid).loc[dates].sum(axis=1).sort_values()
    return int(ranked.iloc[len(ranked) // 2])


def with_repeats(table, axis):
    """The table with an earlier, changed copy of its second stock column or window date."""
    if axis == "columns":
        return pd.concat([-table.iloc[:, [1]], table], axis=1)
    return pd.concat([table.iloc[[30]] * 0.5, table])


def infinite_at(table, cells, fill):
    table = table.copy()
    for (row, col), value in zip(cells, fill):
        table.iloc[row, col] = value
    return table


INF_CELLS = [(30, 4), (41, 2)]

# case -> m -> (kind, table, keywords, fragments of the one warning, fragments it must not have,
#               the table that gives the same result, or None)
RUN_CASES = {
    "weights in percent": lambda m: (
        "strategy", m.mask.where(m.mask > 0) * 5.0, {},
        [f"策略权重矩阵在回测区间 {m.start} 至 {m.end} 内有 {m.n_window} 个日期的总权重"
         f"（权重绝对值之和）大于 1，最大是 100（{m.start}）", "权重是占 total_money 的比例",
         "百分数或 0/1 标记", "w.div(w.abs().sum(axis=1), axis=0)"], [], None),
    "a 0/1 mask of 20 stocks": lambda m: (
        "strategy", m.mask, {}, [f"{m.n_window} 个日期的总权重", f"最大是 20（{m.start}）"], [],
        None),
    "no whole lot affordable (groups)": lambda m: (
        "factor", m.factor, {"total_money": 1000},
        ["回测中没有买入过一只股票，每个组每个日期的收益都是 0", "total_money 为 1000 时",
         "一整手（200 股）"], [], None),
    "no whole lot affordable (weights)": lambda m: (
        "strategy", m.weights, {"total_money": 1000},
        ["回测中没有买入过一只股票，每个日期的收益都是 0", "total_money 为 1000 时",
         "一整手（200 股）"], [], None),
    # numpy's own warnings of the division by 0 do not follow it
    "zero capital (groups)": lambda m: (
        "factor", m.factor, {"total_money": 0}, ["total_money 为 0，不是正的有限数"], [], None),
    "zero capital (weights)": lambda m: (
        "strategy", m.weights, {"total_money": 0.0}, ["total_money 为 0.0，不是正的有限数"], [],
        None),
    "capital not a number": lambda m: (
        "strategy", m.weights, {"total_money": float("nan")}, ["total_money 为 nan，不是正的有限数"],
        [], None),
    "negative capital": lambda m: (
        "strategy", m.weights, {"total_money": -1e8}, ["total_money 为 -100000000.0"], [], None),
    "negative commission": lambda m: (
        "strategy", m.weights, {"fee": -1e-4}, ["fee 为 -0.0001，是负数", "佣金"], ["rule_fee"],
        None),
    "negative levy": lambda m: (
        "strategy", m.weights, {"rule_fee": -5e-4}, ["rule_fee 为 -0.0005，是负数", "规费"], [],
        None),
    "more groups than stocks": lambda m: (
        "factor", m.factor, {"group_num": 100},
        [f"group_num 为 100，但回测区间内的日期通常只有 {typical_ranked(m, m.factor)} "
         "只股票有因子值并可参与分组", "其余"], [], None),
    "more groups than stocks, a weekly factor": lambda m: (
        "factor", m.factor.iloc[::5], {"group_num": 30},
        [f"group_num 为 30，但回测区间内的日期通常只有 {typical_ranked(m, m.factor.iloc[::5])} "
         "只股票有因子值并可参与分组"], [], None),
    "start on no calendar date": lambda m: (
        "strategy", m.weights, {"start": "20240230"},
        ["start_date '20240230' 不是日历上的日期：它按文本 '20240230' 与数据的日期比较，"
         f"回测区间实际从 {min(d for d in m.dates if d > '20240230')} 开始。"],
        ["起始日期晚于结束日期"], None),
    "end on no calendar date": lambda m: (
        "factor", m.factor, {"end": "2024-02-30"},
        ["end_date '2024-02-30' 不是日历上的日期：它按文本 '20240230' 与数据的日期比较，"
         f"回测区间实际到 {max(d for d in m.dates if d < '20240230')} 结束。"], [], None),
    "unreadable start": lambda m: (
        "strategy", m.weights, {"start": "hello"},
        ["start_date 'hello' 不是可读的日期", "回测区间内没有数据的日期，回测结果为空",
         "YYYYMMDD"], ["起始日期晚于结束日期"], None),
    "repeated stock columns": lambda m: (
        "factor", with_repeats(m.factor, "columns"), {},
        [f"因子宽表有 1 个股票代码各占了不止一列，如 '{m.factor.columns[1]}'", "只保留最后一列"],
        [], m.factor),
    "repeated dates": lambda m: (
        "strategy", with_repeats(m.weights, "index"), {},
        [f"内有 1 个日期各占了不止一行，如 '{m.dates[30]}'", "只保留最后一行"], [], m.weights),
    "infinite factor values": lambda m: (
        "factor", infinite_at(m.factor, INF_CELLS, [np.inf, -np.inf]), {},
        [f"因子宽表在回测区间 {m.start} 至 {m.end} 内有 2 个无穷值（inf 或 -inf），"
         f"如 '{m.factor.columns[4]}' 在 {m.dates[30]}", "按缺失值处理"], [],
        infinite_at(m.factor, INF_CELLS, [np.nan, np.nan])),
}


def assert_same_result(kind, a, b):
    if kind == "factor":
        pd.testing.assert_frame_equal(a.group_daily_return, b.group_daily_return)
        pd.testing.assert_series_equal(a.rank_ic, b.rank_ic)
        assert a.best_group == b.best_group
    else:
        pd.testing.assert_series_equal(a.daily_return, b.daily_return)
        assert a.stats == pytest.approx(b.stats, nan_ok=True)
    pd.testing.assert_frame_equal(a.benchmark_summary, b.benchmark_summary)


@pytest.mark.parametrize("case", list(RUN_CASES))
def test_a_run_taken_other_than_meant_warns_once(market, tmp_path, case):
    kind, table, kwargs, said, unsaid, same_as = RUN_CASES[case](market)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run_case(kind, market, table, tmp_path, **kwargs)
    assert [w.category for w in caught] == [UserWarning], [str(w.message) for w in caught]
    message = str(caught[0].message)
    assert [f for f in said if f not in message] == [], message
    assert [f for f in unsaid if f in message] == [], message
    assert caught[0].filename == __file__
    # the warnings change nothing; a repeated label keeps its last copy, infinity is missing
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quiet = run_case(kind, market, table, tmp_path, **kwargs)
        same = None if same_as is None else run_case(kind, market, same_as, tmp_path, **kwargs)
    assert_same_result(kind, result, quiet)
    if same is not None:
        assert_same_result(kind, result, same)


def row_major(table):
    """The same table with its rows contiguous in memory, as a table filled from one number."""
    out = pd.DataFrame(np.ascontiguousarray(table.to_numpy()), index=table.index,
                       columns=table.columns, copy=False)
    assert out.to_numpy().flags.c_contiguous
    return out


@pytest.mark.parametrize("case", ["weights in percent", "more groups than stocks",
                                  "infinite factor values"])
def test_a_row_major_table_gets_the_same_warning(market, tmp_path, case):
    kind, table, kwargs, *_ = RUN_CASES[case](market)
    said = []
    for layout in (table, row_major(table)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run_case(kind, market, layout, tmp_path, **kwargs)
        said.append([str(w.message) for w in caught])
    assert said[0] == said[1] and len(said[0]) == 1


@pytest.mark.parametrize("kind", ["factor", "strategy"])
def test_the_local_markets_normal_runs_warn_nothing(market, tmp_path, kind):
    table = market.factor if kind == "factor" else market.weights
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = run_case(kind, market, table, tmp_path)
    assert not is_empty(kind, result)


@pytest.mark.parametrize("case", [c for c in RUN_CASES if "no whole lot" not in c])
def test_a_warning_before_the_core_turned_into_an_error_stops_the_call(
        market, factor_core, strategy_core, case):
    kind, table, kwargs, said, _, _ = RUN_CASES[case](market)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=said[0].replace("(", r"\(").replace(")", r"\)")):
            run_case(kind, market, table, "o", **kwargs)
    assert factor_core.calls == [] and strategy_core.calls == []


def test_the_warning_of_a_run_that_bought_nothing_comes_after_the_core(market, tmp_path):
    kind, table, kwargs, said, _, _ = RUN_CASES["no whole lot affordable (groups)"](market)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=said[0]):
            run_case(kind, market, table, tmp_path, **kwargs)
    assert (tmp_path / "f.png").stat().st_size > 0  # the core ran and drew its chart


# --- interrupts during the checks ---------------------------------------------------------------


def raising(error):
    class Benchmark(str):
        """A benchmark code whose lookup in the data's benchmarks raises."""

        def __hash__(self):
            raise error

    class Weights(pd.DataFrame):
        """A table whose values, which only the checks read before the core, raise."""

        @property
        def _constructor(self):
            return Weights

        def to_numpy(self, *args, **kwargs):
            raise error

    return Benchmark, Weights


@pytest.mark.parametrize("place", ["benchmark lookup", "table values"])
@pytest.mark.parametrize("kind", ["factor", "strategy"])
@pytest.mark.parametrize("error,reaches_caller", [
    (KeyboardInterrupt(), True), (SystemExit(3), True), (MemoryError(), True),
    (LookupError("an input the core reports itself"), False),
])
def test_the_checks_pass_over_no_interrupt(data, factor_core, strategy_core, place, kind, error,
                                           reaches_caller):
    benchmark, weights = raising(error)
    table = factor_table() if kind == "factor" else weights_table()
    kwargs = {}
    if place == "benchmark lookup":
        kwargs["benchmark"] = benchmark("000300")
    else:
        table = weights(table)
    if reaches_caller:
        with pytest.raises(type(error)) as info:
            run_backtest(kind, data, table, W0, W1, "o", **kwargs)
        assert info.value is error
        assert factor_core.calls == [] and strategy_core.calls == []
    else:
        run_backtest(kind, data, table, W0, W1, "o", **kwargs)
        assert len(factor_core.calls) + len(strategy_core.calls) == 1


@pytest.fixture(scope="module")
def wide():
    """A data set whose tables hold 2.1 million cells: the checks read them on several threads."""
    dates = [d.strftime("%Y%m%d") for d in pd.bdate_range("2020-01-02", periods=300)]
    codes = [f"{i:06d}" for i in range(7000)]
    data = prepared_map(dates=dates, codes=codes, components=COMPONENT_NAMES[:1])
    return types.SimpleNamespace(data=BacktestData(data=data), dates=dates, codes=codes)


@pytest.mark.parametrize("layout", [lambda t: t, row_major], ids=["column-major", "row-major"])
def test_a_wide_table_read_on_threads_gives_the_whole_tables_figures(
        wide, factor_core, strategy_core, layout):
    d, c = wide.dates, wide.codes
    weights = pd.DataFrame(1.0 / len(c), index=d, columns=c)
    weights.iloc[200] *= 3.0
    factor = factor_table(d, c)
    factor.iloc[250, 6500], factor.iloc[100, 10] = np.inf, -np.inf
    sparse = factor.where(np.broadcast_to(np.arange(len(c)) < 90, factor.shape))  # 45 in the CSI 300
    said = []
    for kind, table, kwargs in [("strategy", weights, {}), ("factor", factor, {}),
                                ("factor", sparse, {"group_num": 50, "universe": "000300"})]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run_backtest(kind, wide.data, layout(table), d[0], d[-1], "o", **kwargs)
        said += [str(w.message) for w in caught]
    assert said == [
        f"策略权重矩阵在回测区间 {d[0]} 至 {d[-1]} 内有 1 个日期的总权重（权重绝对值之和）大于 1，"
        f"最大是 3（{d[200]}）：权重是占 total_money 的比例，百分数或 0/1 标记会把仓位放大成杠杆。"
        "常用的归一化是 w.div(w.abs().sum(axis=1), axis=0)。",
        f"因子宽表在回测区间 {d[0]} 至 {d[-1]} 内有 2 个无穷值（inf 或 -inf），如 '{c[10]}' 在 "
        f"{d[100]}：无穷值按缺失值处理，这只股票那天不参与分组和 rank IC。",
        f"因子宽表在回测区间 {d[0]} 至 {d[-1]} 内有 1 个无穷值（inf 或 -inf），如 '{c[10]}' 在 "
        f"{d[100]}：无穷值按缺失值处理，这只股票那天不参与分组和 rank IC。",
        "group_num 为 50，但回测区间内的日期通常只有 45 只股票有因子值并可参与分组（各日期的中位数）："
        "这样的日期最多 45 个组有股票，其余 5 个组是空的，收益为 0。请把 group_num 设为不超过 45。"]
