"""FactorService: factor queries as posted, long tables from real Arrow streams of the
synthetic market, empty answers, the service's rules, and the factor list."""

import datetime as dt
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import tidewell._factor as factor_mod
from tidewell._factor import FactorService, _to_str_list
from tidewell.exceptions import AuthError, NetworkError, TideError
from tests.conftest import TEST_SECRET
from tests.service import JsonAnswer, StreamAnswer
from tests.service.market import FACTOR_NAMES

STREAM = "/api/v1/factors/stream"
LIST = "/api/v1/factors"
COLUMNS = ["date", "ukey", "value", "factor"]


@pytest.fixture
def factors(market_client):
    return FactorService(market_client)


@pytest.fixture
def plain(service, client):
    """A factor service on a plain local service; the stream answers with no batch."""
    schema = pa.schema([("date", pa.date32()), ("ukey", pa.string()), ("value", pa.float64()),
                        ("factor", pa.string())])
    service.answer("POST", STREAM, StreamAnswer([], schema=schema))
    return FactorService(client)


def window(market, first, last):
    days = market.days
    return (days >= np.datetime64(first)) & (days <= np.datetime64(last))


def test_module_and_class():
    assert factor_mod.__all__ == ["FactorService"]
    assert factor_mod._PUBLIC_FACTOR_META_FIELDS == ("factorname", "startDate", "endDate")
    assert FactorService.__doc__ == "因子数据查询服务。"
    assert FactorService.__mro__ == (FactorService, object)
    from tidewell._download import stream_decode
    assert factor_mod.stream_decode is stream_decode and factor_mod.pd is pd
    assert FactorService(None)._http is None


@pytest.mark.parametrize("value,expected", [
    (None, None), ("Close", ["Close"]), ("", [""]), (["a", "b"], ["a", "b"]),
    (("a", "b"), ["a", "b"]), ((x for x in "ab"), ["a", "b"]), ([], []), ({"k": 1}, ["k"]),
    ([1, None], [1, None]),
])
def test_to_str_list(value, expected):
    assert _to_str_list(value) == expected


def test_to_str_list_returns_a_new_list():
    given = ["a"]
    out = _to_str_list(value=given)
    assert out == given and out is not given
    with pytest.raises(TypeError):
        _to_str_list(5)


# -- what is posted ----------------------------------------------------------------


@pytest.mark.parametrize("args,kwargs,body", [
    ((), dict(factor="alpha1", start_date=20240101), '{"factor":["alpha1"],"start_date":"2024-01-01"}'),
    (("000001", "alpha1"), {}, '{"factor":["alpha1"],"ukeys":["000001"]}'),
    ((("000001", "600036"), ["a", "b"], dt.date(2024, 1, 2), "20240105"), {},
     '{"factor":["a","b"],"ukeys":["000001","600036"],"start_date":"2024-01-02",'
     '"end_date":"2024-01-05"}'),
    ((), dict(factor="", end_date=pd.Timestamp("2024-03-01")), '{"factor":[""],"end_date":"2024-03-01"}'),
    ((), dict(factor=[], ukeys=()), "{}"),
    ((), dict(factor=(), ukeys=[], start_date="2024-01-02"), '{"start_date":"2024-01-02"}'),
    ((), dict(factor=["因子"]), '{"factor":["因子"]}'),
    ((), {}, "{}"),
])
def test_posted_body(plain, service, args, kwargs, body):
    out = plain.get_factors(*args, **kwargs)
    req = service.last_request
    assert (req.method, req.path, req.raw_query) == ("POST", STREAM, "")
    assert req.body == body.encode("utf-8")
    assert req.header("Content-Type") == "application/json"
    assert list(out.columns) == COLUMNS and len(out) == 0


def test_set_is_sent_in_its_iteration_order(plain, service):
    codes = {"000001", "600036", "430047"}
    plain.get_factors(codes, "Close")
    assert json.loads(service.last_request.body)["ukeys"] == list(codes)


@pytest.mark.parametrize("kwargs,error", [
    (dict(factor="Close", start_date=0), ValueError),  # 0 is no date: only None omits the key
    (dict(factor="Close", start_date=""), ValueError),
    (dict(factor=5), TypeError),
    (dict(ukeys=3.5, factor="Close"), TypeError),
])
def test_argument_failures_send_nothing(plain, service, kwargs, error):
    with pytest.raises(error):
        plain.get_factors(**kwargs)
    assert service.requests == []


def test_wrong_call_shapes(plain, service):
    with pytest.raises(TypeError):
        plain.get_factors(None, "Close", None, None, None)
    with pytest.raises(TypeError):
        plain.get_factors("000001", ukeys="000001")
    with pytest.raises(TypeError):
        plain.get_factors(factors="Close")
    with pytest.raises(TypeError):
        plain.list_factors(1)
    assert service.requests == []


# -- tables from the market --------------------------------------------------------


def test_whole_market_over_a_week(factors, market_service):
    market = market_service.state["market"]
    last = market.days[-1]
    first = market.days[-5]
    df = factors.get_factors(factor="Close", start_date=first.item(), end_date=last.item())

    assert list(df.columns) == COLUMNS
    assert list(df.index) == list(range(len(df)))
    rows = window(market, first, last)
    expected = market.factors["Close"][rows]
    assert len(df) == int(np.isfinite(expected).sum())
    assert set(df["factor"]) == {"Close"}
    assert sorted(set(df["date"])) == [d.item() for d in market.days[rows]]
    # every value is the market's, stock by stock
    col = {u: j for j, u in enumerate(market.ukeys)}
    day = {d.item(): i for i, d in enumerate(market.days[rows])}
    got = np.full(expected.shape, np.nan)
    got[[day[d] for d in df["date"]], [col[u] for u in df["ukey"]]] = df["value"].to_numpy()
    np.testing.assert_array_equal(got, expected)


def test_many_factors_in_one_request(factors, market_service):
    market = market_service.state["market"]
    names = ["Close", "limit_up", "rq_is_suspended", "rq_index_components_new_000300.XSHG"]
    last = market.days[-1].item()
    df = factors.get_factors(factor=names, start_date=market.days[-3].item(), end_date=last)
    assert list(pd.unique(df["factor"])) == names
    counts = df.groupby("factor").size()
    rows = window(market, market.days[-3], market.days[-1])
    for name in names:
        assert counts[name] == int(np.isfinite(market.factors[name][rows]).sum())
    assert len([r for r in market_service.requests if r.path == STREAM]) == 1


@pytest.mark.parametrize("keys", [["000001"], ["000001.SZ"], "000001", ["000001", "000001.SZ"]])
def test_code_forms_name_the_same_stock(factors, market_service, keys):
    market = market_service.state["market"]
    first, last = market.days[-10].item(), market.days[-1].item()
    df = factors.get_factors(keys, "Open", first, last)
    assert set(df["ukey"]) == {"000001.XSHE"}
    j = list(market.ukeys).index("000001.XSHE")
    expected = market.factors["Open"][window(market, market.days[-10], market.days[-1]), j]
    np.testing.assert_array_equal(df["value"].to_numpy(), expected[np.isfinite(expected)])


def test_code_of_another_exchange_matches_nothing(factors):
    df = factors.get_factors(["000001.SH"], "Close", start_date="2024-01-02")
    assert list(df.columns) == COLUMNS and df.empty


def test_window_without_data_gives_the_empty_table(factors):
    df = factors.get_factors(factor="Close", start_date="2034-01-02", end_date="2034-01-31")
    assert list(df.columns) == COLUMNS
    assert df.shape == (0, 4)


def test_end_date_defaults_to_the_service_day(factors, market_service):
    market = market_service.state["market"]
    df = factors.get_factors(factor="Close", start_date=market.days[-2].item())
    assert max(df["date"]) == market.days[-1].item()


def test_empty_stream_keeps_the_four_columns_whatever_the_schema(service, client):
    schema = pa.schema([("a", pa.int64()), ("b", pa.string())])
    service.answer("POST", STREAM, StreamAnswer([], schema=schema))
    df = FactorService(client).get_factors(factor="x", start_date=20240101)
    assert list(df.columns) == COLUMNS and len(df) == 0


def test_batches_are_joined_in_order_with_a_fresh_index(service, client):
    first = pa.table({"date": ["2024-01-02"] * 3, "ukey": ["a", "b", "c"],
                      "value": [1.0, 2.0, 3.0], "factor": ["f"] * 3})
    second = pa.table({"date": ["2024-01-03"] * 2, "ukey": ["a", "b"], "value": [4.0, 5.0],
                       "factor": ["f"] * 2})
    service.answer("POST", STREAM, StreamAnswer(first.to_batches() + second.to_batches()))
    df = FactorService(client).get_factors(factor="f", start_date=20240101)
    assert list(df.index) == [0, 1, 2, 3, 4]
    assert list(df["value"]) == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert list(df["ukey"]) == ["a", "b", "c", "a", "b"]


def test_text_dates_come_through_as_sent(service, client):
    from tests.service.endpoints import install

    install(service, date_type="text")
    df = FactorService(client).get_factors(factor="Close", start_date="2024-01-02",
                                           end_date="2024-01-03")
    assert set(df["date"]) == {"2024-01-02", "2024-01-03"}


# -- the service's rules -----------------------------------------------------------


@pytest.mark.parametrize("kwargs,words", [
    (dict(factor=[f"f{i}" for i in range(21)], start_date=20240102), "20"),
    (dict(factor="Close"), "start_date"),
    (dict(start_date=20240102), "factor"),
    ({}, "factor"),
    (dict(factor="Close", ukeys=[f"{i:06d}" for i in range(101)], start_date=20240102), "100"),
    (dict(factor="Close", ukeys=["1234567"], start_date=20240102), "1234567"),
    (dict(factor="Close", ukeys=["000001.SS"], start_date=20240102), "000001.SS"),
    (dict(factor="Close", ukeys=["000001.XSHE"], start_date=20240102), "000001.XSHE"),
    (dict(factor=["Close", "no_such_factor"], start_date=20240102), "no_such_factor"),
])
def test_service_refusals(factors, kwargs, words):
    with pytest.raises(TideError) as info:
        factors.get_factors(**kwargs)
    err = info.value
    assert type(err) is TideError
    assert err.status_code == 400 and err.code == "INVALID_PARAMS"
    assert str(err).startswith("服务端错误 (400): ") and words in str(err)


def test_limits_are_inclusive(factors, market_service):
    names = FACTOR_NAMES[:20]
    codes = [s.code for s in market_service.state["market"].stocks[:100]]
    df = factors.get_factors(codes, names, "2024-01-02", "2024-01-02")
    assert set(df["factor"]) <= set(names) and not df.empty


def test_bad_key_and_dead_service(market_service):
    from tidewell._http import HttpClient

    bad = HttpClient("nobody", TEST_SECRET, market_service.base_url)
    with pytest.raises(AuthError):
        FactorService(bad).get_factors(factor="Close", start_date=20240102)
    bad.close()
    url = market_service.base_url
    market_service.stop()
    gone = HttpClient("test-key", TEST_SECRET, url, timeout=5.0)
    with pytest.raises(NetworkError):
        FactorService(gone).get_factors(factor="Close", start_date=20240102)
    gone.close()


def test_malformed_stream_passes_the_reader_error(service, client):
    service.answer("POST", STREAM, StreamAnswer(pa.table({"x": [1]}), malformed="garbage"))
    with pytest.raises(pa.ArrowInvalid):
        FactorService(client).get_factors(factor="x", start_date=20240101)


# -- the factor list ---------------------------------------------------------------


def test_factor_list_of_the_market(factors, market_service):
    metas = factors.list_factors()
    assert [m["factorname"] for m in metas] == FACTOR_NAMES
    market = market_service.state["market"]
    for m in metas:
        assert list(m) == ["factorname", "startDate", "endDate"]
        assert m["endDate"] == market.last_day.isoformat()
    req = market_service.last_request
    assert (req.method, req.path, req.raw_query, req.body) == ("GET", LIST, "", b"")


ITEM = {"factorname": "f", "startDate": "2020-01-02", "endDate": "2024-01-02", "unit": "元"}


@pytest.mark.parametrize("payload,expected", [
    ([ITEM], [{"factorname": "f", "startDate": "2020-01-02", "endDate": "2024-01-02"}]),
    ([{"endDate": "e", "factorname": "f"}], [{"factorname": "f", "endDate": "e"}]),
    ([{"other": 1}], [{}]),
    ({"items": [ITEM], "total": 1}, [{"factorname": "f", "startDate": "2020-01-02",
                                      "endDate": "2024-01-02"}]),
    ({"items": [{"factorname": "a"}], "factors": [{"factorname": "b"}]}, [{"factorname": "a"}]),
    ({"factors": [{"factorname": "b"}]}, [{"factorname": "b"}]),
    ({"items": []}, []),
    ({}, []),
    ([], []),
])
def test_factor_list_shapes(service, client, payload, expected):
    service.answer("GET", LIST, JsonAnswer(payload))
    out = FactorService(client).list_factors()
    assert out == expected
    assert all(list(m) == [k for k in ("factorname", "startDate", "endDate") if k in m]
               for m in out)


@pytest.mark.parametrize("payload,error", [
    (None, AttributeError), ("text", AttributeError), ({"items": None}, TypeError),
    ([1], TypeError), ([None], TypeError),
])
def test_malformed_factor_lists(service, client, payload, error):
    service.answer("GET", LIST, JsonAnswer(payload))
    with pytest.raises(error):
        FactorService(client).list_factors()
