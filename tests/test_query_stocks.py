"""StockService: the instrument list as a fixed three-column table, from the market and
from every answer shape the service may give."""

import pandas as pd
import pytest

import tidewell._stock as stock_mod
from tidewell._stock import INSTRUMENT_COLUMNS, StockService, _to_dataframe
from tests.service import JsonAnswer

PATH = "/api/v1/stocks"
COLUMNS = ["ukey", "industry_name", "symbol"]


def test_module_and_class():
    assert stock_mod.__doc__.startswith("股票/合约元信息查询服务。")
    assert StockService.__doc__ == "股票/合约信息查询服务。"
    assert StockService.__mro__ == (StockService, object)
    assert INSTRUMENT_COLUMNS == COLUMNS and type(INSTRUMENT_COLUMNS) is list
    assert StockService.list_stocks.__doc__.startswith("获取全量合约列表。")
    assert ".SZ" in StockService.list_stocks.__doc__


def test_market_instrument_list(market_client, market_service):
    df = StockService(market_client).list_stocks()
    market = market_service.state["market"]
    assert list(df.columns) == COLUMNS
    assert list(df.index) == list(range(len(market.stocks)))
    assert list(df["ukey"]) == [s.short_ukey for s in market.stocks]
    assert df["ukey"].str.fullmatch(r"\d{6}\.(SH|SZ|BJ)").all()
    assert df["ukey"].is_unique and df["symbol"].is_unique
    assert df["industry_name"].notna().all()
    # the documented use: select an exchange by the key's suffix
    sz = df[df["ukey"].str.endswith(".SZ")]
    assert 0 < len(sz) < len(df) and "000001.SZ" in set(sz["ukey"])
    req = market_service.last_request
    assert (req.method, req.path, req.raw_query, req.body) == ("GET", PATH, "", b"")


R1 = {"symbol": "平安银行", "ukey": "000001.SZ", "list_date": "1991-04-03", "industry_name": "银行"}
R2 = {"ukey": "600000.SH", "industry_name": "银行", "symbol": "浦发银行"}


@pytest.mark.parametrize("payload,ukeys", [
    ([R1, R2], ["000001.SZ", "600000.SH"]),
    ({"items": [R2, R1], "total": 2}, ["600000.SH", "000001.SZ"]),
    ({"stocks": [R1]}, ["000001.SZ"]),
    ({"items": [], "stocks": [R1]}, []),
    ({"items": [R2], "stocks": [R1]}, ["600000.SH"]),
    ([], []),
    ({}, []),
])
def test_answer_shapes(service, client, payload, ukeys):
    service.answer("GET", PATH, JsonAnswer(payload))
    df = StockService(client).list_stocks()
    assert list(df.columns) == COLUMNS
    assert list(df["ukey"]) == ukeys
    assert list(df.index) == list(range(len(ukeys)))


def test_members_out_of_order_and_extra_members():
    df = _to_dataframe([R1])
    assert list(df.columns) == COLUMNS
    assert df.iloc[0].tolist() == ["000001.SZ", "银行", "平安银行"]


def test_missing_members():
    absent = _to_dataframe([{"ukey": "a", "symbol": "x"}, {"ukey": "b", "symbol": "y"}])
    assert all(v is pd.NA for v in absent["industry_name"])
    partly = _to_dataframe([{"ukey": "a", "industry_name": "银行"}, {"ukey": "b"}])
    assert partly["industry_name"].isna().tolist() == [False, True]
    assert all(v is pd.NA for v in partly["symbol"])


@pytest.mark.parametrize("items,type_name", [
    (None, "NoneType"), ((R1,), "tuple"), ({"ukey": "a"}, "dict"), ("text", "str"),
])
def test_to_dataframe_takes_a_list_only(items, type_name):
    with pytest.raises(TypeError) as info:
        _to_dataframe(items)
    assert str(info.value) == (
        f"Argument 'items' has incorrect type (expected list, got {type_name})")


def test_list_subclass_is_refused():
    class Records(list):
        pass

    with pytest.raises(TypeError, match="got Records"):
        _to_dataframe(Records([R1]))


@pytest.mark.parametrize("payload,error", [
    ({"items": None}, TypeError), ({"stocks": {"ukey": "a"}}, TypeError), ("text", AttributeError),
    (None, AttributeError),
])
def test_malformed_answers(service, client, payload, error):
    service.answer("GET", PATH, JsonAnswer(payload))
    with pytest.raises(error):
        StockService(client).list_stocks()


def test_takes_no_argument(service, client):
    with pytest.raises(TypeError):
        StockService(client).list_stocks(True)
    assert service.requests == []
