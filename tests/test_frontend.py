"""The package front end: init and close, the module-level query functions, and the
client object that tidewell.singleton hands to the prepared-data builder."""

import datetime as dt

import pytest

import tidewell
from tidewell import singleton
from tidewell.exceptions import TideError
from tests.conftest import TEST_KEY, TEST_SECRET


@pytest.fixture
def tw(market_service):
    """The package initialised on the market service; closed afterwards."""
    client = tidewell.init(TEST_KEY, TEST_SECRET, market_service.base_url, timeout=30.0)
    try:
        yield client
    finally:
        tidewell.close()


@pytest.fixture(autouse=True)
def closed_afterwards():
    yield
    tidewell.close()


CALLS = [
    ("get_trading_dates", ("2024-01-02", "2024-01-05")),
    ("get_previous_trading_date", ("2024-01-05",)),
    ("get_next_trading_date", ("2024-01-05", 2)),
    ("is_trading_date", ("2024-01-05",)),
    ("get_factors", ()),
    ("list_factors", ()),
    ("get_composite", ("000300.XSHG",)),
    ("list_stocks", ()),
    ("get_quota", ()),
]


@pytest.mark.parametrize("name,args", CALLS)
def test_every_call_before_init_names_the_fix(name, args):
    with pytest.raises(TideError) as info:
        getattr(tidewell, name)(*args)
    assert "尚未初始化" in str(info.value) and "tidewell.init" in str(info.value)
    assert info.value.status_code is None


def test_get_instance_before_init_and_after_close(market_service):
    with pytest.raises(TideError, match="尚未初始化"):
        singleton.get_instance()
    client = tidewell.init(TEST_KEY, TEST_SECRET, market_service.base_url)
    assert singleton.get_instance() is client
    tidewell.close()
    with pytest.raises(TideError, match="尚未初始化"):
        singleton.get_instance()
    tidewell.close()  # again: nothing to do


def test_module_functions_reach_the_service(tw, market_service):
    days = tidewell.get_trading_dates(20240102, "2024-01-10")
    assert days[0] == dt.date(2024, 1, 2) and len(days) == 7
    assert tidewell.get_previous_trading_date("2024-01-10") == days[-2]
    assert tidewell.get_next_trading_date(days[0], n=2) == days[2]
    assert tidewell.is_trading_date("2024-01-06") is False
    close = tidewell.get_factors(factor="Close", start_date=days[0], end_date=days[-1])
    assert list(close.columns) == ["date", "ukey", "value", "factor"] and not close.empty
    assert [m["factorname"] for m in tidewell.list_factors()][0] == "Close"
    bars = tidewell.get_composite("000300.XSHG", fields="close", start_date=days[0],
                                  end_date=days[-1])
    assert list(bars.columns) == ["date", "ukey", "close"] and len(bars) == len(days)
    assert len(tidewell.list_stocks()) == len(market_service.state["market"].stocks)
    assert tidewell.get_quota()["daily_used_bytes"] > 0
    assert {r.header("X-Api-Key") for r in market_service.requests} == {TEST_KEY}


def test_builder_calls_on_the_singleton(tw):
    """The keyword calls the prepared-data builder makes, with its date forms."""
    obj = singleton.get_instance()
    table = obj.get_factors(factor=["Close", "rq_index_components_new_932000.INDX"],
                            start_date="2024-01-02", end_date="2024-01-05")
    assert set(table["factor"]) == {"Close", "rq_index_components_new_932000.INDX"}
    assert table["ukey"].str.len().eq(11).all()
    one = obj.get_factors(factor="limit_up", start_date="2024-01-02", end_date="2024-01-02")
    assert set(one["factor"]) == {"limit_up"}
    bars = obj.get_composite(ukeys=["000852.XSHG", "000300.XSHG", "000905.XSHG"],
                             start_date="20240102", end_date="20240105")
    assert {"date", "ukey", "daily_return", "close"} <= set(bars.columns)
    assert list(bars["ukey"].unique()) == ["000852.XSHG", "000300.XSHG", "000905.XSHG"]
    empty = obj.get_composite(ukeys=["000300.XSHG"], start_date="20340102", end_date=None)
    assert empty.empty and "date" in empty.columns


def test_init_again_replaces_and_closes_the_earlier_client(market_service):
    first = tidewell.init(TEST_KEY, TEST_SECRET, market_service.base_url)
    second = tidewell.init(TEST_KEY, TEST_SECRET, market_service.base_url + "/", timeout=120)
    assert singleton.get_instance() is second and second is not first
    assert second.http._base_url == market_service.base_url and second.http._timeout == 60.0
    with pytest.raises(RuntimeError):  # httpx refuses a closed client
        first.get_quota()
    assert tidewell.get_quota()["available_bytes"] > 0


def test_failed_init_keeps_the_current_client(market_service):
    current = tidewell.init(TEST_KEY, TEST_SECRET, market_service.base_url)
    with pytest.raises(ValueError, match="base_url"):
        tidewell.init(TEST_KEY, TEST_SECRET, "")
    with pytest.raises(TypeError, match="access_key"):
        tidewell.init(b"key", TEST_SECRET, market_service.base_url)
    assert singleton.get_instance() is current
    assert tidewell.is_trading_date("2024-01-05") is True


def test_services_share_one_client(tw):
    assert tw.calendar._http is tw.http and tw.factor._http is tw.http
    assert tw.composite._http is tw.http and tw.stock._http is tw.http
    assert tw.quota._http is tw.http


def test_backtest_call_shows_its_own_signature_and_text():
    import inspect
    import pydoc

    from tidewell.backtest._service import BacktestService

    sig = inspect.signature(tidewell.backtest)
    assert str(sig).startswith("(factor, data, start_date, end_date, output_dir, plot_filename, *,")
    # the front end takes what the service takes, with the same defaults
    assert sig == inspect.signature(BacktestService(None).backtest)
    assert inspect.signature(tidewell.backtest_strategy) == inspect.signature(
        BacktestService(None).backtest_strategy)

    text = pydoc.render_doc(tidewell.backtest, renderer=pydoc.plaintext)
    name, rest = text.split("DESCRIPTION", 1)
    assert f"tidewell.backtest - tidewell.backtest{sig}" in " ".join(name.split())
    assert rest.lstrip().startswith("Factor-group backtest of a date x stock factor table")
    assert "UserWarning" in rest and "BacktestResult" in rest
    # still the package's page: its text and its modules
    assert "the result types (``result``)" in rest
    assert "_service" in rest.split("PACKAGE CONTENTS", 1)[1]


def test_backtest_warnings_point_at_the_callers_line(tw, tmp_path):
    import warnings

    from tidewell.backtest.result import BacktestData
    from tests._service_fixtures import DATES, factor_table, prepared_map, weights_table

    data = BacktestData(data=prepared_map())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tidewell.backtest(factor_table(), data, DATES[5], DATES[9], tmp_path, "f",
                          group_num=3, benchmark="hs300")
        tidewell.backtest_strategy(weights_table(), data, DATES[5], DATES[9], tmp_path, "s",
                                   benchmark="hs300", plot=None)
    assert [w.category for w in caught] == [UserWarning, UserWarning]
    assert all("基准 'hs300'" in str(w.message) for w in caught)
    assert [w.filename for w in caught] == [__file__, __file__]
