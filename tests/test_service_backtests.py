"""The two backtest entries of the service: argument checks and conversions, what they hand
to the cores (by keyword, in order), the universe filter, the factor name and the public
results. The cores are replaced by recorders where the test is about what they receive;
the real cores run in test_service_road.py."""

import dataclasses
import decimal
import types
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tidewell.backtest._portfolio as portfolio
from tidewell.backtest import _service
from tidewell.backtest._service import BacktestService
from tidewell.backtest.result import BacktestData, BacktestResult, StrategyBacktestResult
from tests._service_fixtures import CODES, DATES, factor_table, prepared_map, weights_table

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
        return svc.backtest(table, data, start, end, out, "f", group_num=3, **kwargs)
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
