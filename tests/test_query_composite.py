"""CompositeService: index daily-bar queries as posted, wide tables from real Arrow
streams, the schema's own empty table, and the service's rules."""

import datetime as dt

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import tidewell._composite as composite_mod
from tidewell._composite import CompositeService, _to_str_list
from tidewell.exceptions import QuotaExceededError, TideError
from tests.service import StreamAnswer
from tests.service.market import INDEX_FIELDS

STREAM = "/api/v1/composite/stream"
BENCHMARKS = ["000852.XSHG", "000300.XSHG", "000905.XSHG"]


@pytest.fixture
def composite(market_client):
    return CompositeService(market_client)


@pytest.fixture
def plain(service, client):
    schema = pa.schema([("date", pa.date32()), ("ukey", pa.string()), ("close", pa.float64())])
    service.answer("POST", STREAM, StreamAnswer([], schema=schema))
    return CompositeService(client)


def test_module_and_class():
    assert not hasattr(composite_mod, "__all__")
    assert CompositeService.__mro__ == (CompositeService, object)
    assert CompositeService.__doc__ and "\n" not in CompositeService.__doc__
    from tidewell.dates import normalize_date
    assert composite_mod.normalize_date is normalize_date
    assert _to_str_list("000300.XSHG") == ["000300.XSHG"] and _to_str_list(None) is None
    assert _to_str_list(("a", "b")) == ["a", "b"]


# -- what is posted ----------------------------------------------------------------


@pytest.mark.parametrize("args,kwargs,body", [
    (("000300.XSHG",), {}, '{"ukeys":["000300.XSHG"]}'),
    ((["000300.XSHG", "000905.XSHG"],), dict(fields="close", start_date="2024-01-01"),
     '{"ukeys":["000300.XSHG","000905.XSHG"],"fields":["close"],"start_date":"2024-01-01"}'),
    (("000300.XSHG", [], 20240102, "20240131"), {},
     '{"ukeys":["000300.XSHG"],"start_date":"2024-01-02","end_date":"2024-01-31"}'),
    (("000300.XSHG",), dict(fields=None, end_date=dt.datetime(2024, 2, 1, 9, 30)),
     '{"ukeys":["000300.XSHG"],"end_date":"2024-02-01"}'),
    ((None,), {}, "{}"),
    (([],), dict(fields=("open", "close")), '{"fields":["open","close"]}'),
])
def test_posted_body(plain, service, args, kwargs, body):
    df = plain.get_composite(*args, **kwargs)
    req = service.last_request
    assert (req.method, req.path, req.raw_query) == ("POST", STREAM, "")
    assert req.body == body.encode("utf-8")
    assert list(df.columns) == ["date", "ukey", "close"] and len(df) == 0


def test_missing_codes_are_a_type_error_before_sending(plain, service):
    with pytest.raises(TypeError):
        plain.get_composite()
    with pytest.raises(TypeError):
        plain.get_composite("000300.XSHG", field="close")
    with pytest.raises(ValueError):
        plain.get_composite("000300.XSHG", start_date="yesterday")
    assert service.requests == []


# -- tables from the market --------------------------------------------------------


def test_benchmark_bars_as_the_builder_asks_for_them(composite, market_service):
    market = market_service.state["market"]
    first, last = market.days[-22], market.days[-1]
    df = composite.get_composite(ukeys=BENCHMARKS, start_date=first.item().strftime("%Y%m%d"),
                                 end_date=last.item().strftime("%Y%m%d"))
    assert list(df.columns) == ["date", "ukey"] + INDEX_FIELDS
    assert list(df.index) == list(range(len(df)))
    n_days = int(((market.days >= first) & (market.days <= last)).sum())
    assert len(df) == 3 * n_days
    for code in BENCHMARKS:
        one = df[df["ukey"] == code]
        assert list(one["date"]) == [d.item() for d in market.days[-22:]]
        close = one["close"].to_numpy()
        # the day's return is the close over the previous close
        np.testing.assert_allclose(one["daily_return"].to_numpy()[1:], close[1:] / close[:-1] - 1,
                                   rtol=0, atol=1e-6)
        assert (one["high"] >= one[["open", "close"]].max(axis=1)).all()
        assert (one["low"] <= one[["open", "close"]].min(axis=1)).all()


def test_fields_select_and_order_the_columns(composite):
    df = composite.get_composite("000300.XSHG", ["close", "open"], "2024-03-01", "2024-03-08")
    assert list(df.columns) == ["date", "ukey", "close", "open"]
    assert set(df["ukey"]) == {"000300.XSHG"} and len(df) == 6


def test_unknown_index_gives_the_schema_table(composite):
    df = composite.get_composite("399999.XSHE", fields="close", start_date=20240102)
    assert list(df.columns) == ["date", "ukey", "close"] and len(df) == 0
    assert df["close"].dtype == np.float64


def test_empty_window_keeps_every_column_and_type(composite):
    df = composite.get_composite(BENCHMARKS, start_date="2034-01-02", end_date="2034-01-31")
    assert list(df.columns) == ["date", "ukey"] + INDEX_FIELDS
    assert len(df) == 0
    assert all(df[f].dtype == np.float64 for f in INDEX_FIELDS)


def test_schema_only_stream(service, client):
    schema = pa.schema([("date", pa.date32()), ("ukey", pa.string()), ("close", pa.float64()),
                        ("volume", pa.int64())])
    service.answer("POST", STREAM, StreamAnswer([], schema=schema))
    df = CompositeService(client).get_composite("000300.XSHG")
    expected = schema.empty_table().to_pandas()
    pd.testing.assert_frame_equal(df, expected)
    assert list(df.columns) == ["date", "ukey", "close", "volume"]
    assert df["volume"].dtype == np.int64


def test_batches_are_joined_in_order_with_a_fresh_index(service, client):
    first = pa.table({"date": ["2024-01-02"] * 3, "ukey": ["a", "b", "c"], "close": [1.0, 2.0, 3.0]})
    second = pa.table({"date": ["2024-01-03"] * 2, "ukey": ["a", "b"], "close": [4.0, 5.0]})
    service.answer("POST", STREAM, StreamAnswer(first.to_batches() + second.to_batches()))
    df = CompositeService(client).get_composite(["a", "b", "c"])
    assert list(df.index) == [0, 1, 2, 3, 4]
    assert list(df["close"]) == [1.0, 2.0, 3.0, 4.0, 5.0]


# -- the service's rules -----------------------------------------------------------


@pytest.mark.parametrize("args,kwargs,words", [
    ((None,), {}, "ukeys"),
    (("000300",), {}, "000300"),
    (("000300.XSHG",), dict(fields=["close", "pe_ratio"]), "pe_ratio"),
    (("000300.XSHG",), dict(start_date=20240102, end_date="2024-13-01"), None),
])
def test_service_refusals(composite, args, kwargs, words):
    if words is None:
        with pytest.raises(ValueError):  # the client's own date check comes first
            composite.get_composite(*args, **kwargs)
        return
    with pytest.raises(TideError) as info:
        composite.get_composite(*args, **kwargs)
    assert info.value.status_code == 400 and info.value.code == "INVALID_PARAMS"
    assert words in str(info.value)


def test_quota_refusal_arrives_before_any_stream_byte(service, client):
    from tests.service.endpoints import install

    install(service, quota={"daily_quota_bytes": 100})
    with pytest.raises(QuotaExceededError) as info:
        CompositeService(client).get_composite(BENCHMARKS, start_date=20240102)
    assert info.value.remaining == 100 and info.value.required > 100
