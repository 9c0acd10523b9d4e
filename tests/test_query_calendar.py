"""CalendarService: the trading calendar over the signed client, query strings as sent,
every answer shape the service may give, and the errors on the way."""

import datetime as dt
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import tidewell._calendar as cal_mod
from tidewell._calendar import CalendarService, _to_date
from tidewell.exceptions import TideError
from tests.service import JsonAnswer

D = dt.date
PREFIX = "/api/v1/calendar"


@pytest.fixture
def cal(market_client):
    return CalendarService(market_client)


@pytest.fixture
def plain(service, client):
    """A calendar service on a plain local service whose answers the test sets."""
    return CalendarService(client)


def test_module_and_class():
    assert cal_mod.__doc__ == "交易日历查询服务（仅 A 股）。"
    assert CalendarService.__doc__ == "交易日历查询服务。"
    assert CalendarService.__mro__ == (CalendarService, object)
    assert cal_mod.API_PREFIX == "/api/v1"
    assert cal_mod.date is dt.date
    from tidewell.dates import normalize_date
    assert cal_mod.normalize_date is normalize_date
    svc = CalendarService("any object")
    assert svc._http == "any object"
    # the fixed opening lines, then what a caller must know
    assert CalendarService.get_trading_dates.__doc__.startswith("获取区间内所有交易日（含起止两端）。\n")
    assert CalendarService.is_trading_date.__doc__.startswith("判断给定日期是否为交易日。\n")
    import inspect
    assert str(inspect.signature(svc.get_previous_trading_date)) == "(current_date, n=1)"


# -- against the market ----------------------------------------------------------


def test_trading_dates_skip_weekends_and_holidays(cal, market_service):
    days = cal.get_trading_dates("2024-02-01", "2024-02-29")
    assert days == sorted(days) and len(set(days)) == len(days)
    assert all(type(d) is dt.date and d.weekday() < 5 for d in days)
    assert days[0] == D(2024, 2, 1) and days[-1] == D(2024, 2, 29)
    # the Spring Festival week (new year on Saturday 2024-02-10) is closed
    for closed in (D(2024, 2, 9), D(2024, 2, 12), D(2024, 2, 15)):
        assert closed not in days
    assert D(2024, 2, 8) in days
    req = market_service.last_request
    assert (req.method, req.path) == ("GET", PREFIX + "/trading-dates")
    assert req.raw_query == "end_date=2024-02-29&start_date=2024-02-01"


@pytest.mark.parametrize("start", [
    20240201, "20240201", "2024-02-01", D(2024, 2, 1), dt.datetime(2024, 2, 1, 15, 30),
    pd.Timestamp("2024-02-01"), np.int64(20240201),
])
def test_every_date_form_reaches_the_service_the_same(cal, market_service, start):
    days = cal.get_trading_dates(start, D(2024, 2, 7))
    assert days == [D(2024, 2, d) for d in (1, 2, 5, 6, 7)]
    assert market_service.last_request.query == {"start_date": "2024-02-01",
                                                 "end_date": "2024-02-07"}


def test_stepping_and_membership_agree_with_the_range(cal, market_service):
    days = cal.get_trading_dates(20240101, 20240331)
    for i in (3, 20, 40):
        assert cal.get_next_trading_date(days[i]) == days[i + 1]
        assert cal.get_previous_trading_date(days[i], 3) == days[i - 3]
        assert cal.get_next_trading_date(days[i], n=2) == days[i + 2]
    # from a closed day: the neighbours on either side
    assert cal.get_previous_trading_date("2024-02-12") == D(2024, 2, 8)
    assert cal.get_next_trading_date("2024-02-12") == days[days.index(D(2024, 2, 8)) + 1]
    assert cal.is_trading_date(20240208) is True
    assert cal.is_trading_date("2024-02-12") is False  # holiday
    assert cal.is_trading_date(D(2024, 2, 17)) is False  # Saturday
    assert market_service.last_request.raw_query == "date=2024-02-17"


def test_stepping_with_zero_is_refused_by_the_service(cal):
    with pytest.raises(TideError) as info:
        cal.get_previous_trading_date("2024-02-08", 0)
    assert info.value.status_code == 400 and info.value.code == "INVALID_PARAMS"
    assert "n" in str(info.value)


# -- what is sent --------------------------------------------------------------


@pytest.mark.parametrize("method,path", [("get_previous_trading_date", "/previous"),
                                         ("get_next_trading_date", "/next")])
@pytest.mark.parametrize("n,sent", [
    ((), "1"), ((3,), "3"), ((3.7,), "3"), ((True,), "1"), ((-2,), "-2"),
    ((Decimal("5.9"),), "5"), ((np.int32(4),), "4"),
])
def test_step_query(plain, service, method, path, n, sent):
    service.answer("GET", PREFIX + path, JsonAnswer("2024-01-02"))
    assert getattr(plain, method)(20240105, *n) == D(2024, 1, 2)
    req = service.last_request
    assert req.path == PREFIX + path
    assert req.raw_query == f"date=2024-01-05&n={sent}"


@pytest.mark.parametrize("bad", ["3", None, [1]])
def test_step_count_of_another_type_is_refused_before_sending(plain, service, bad):
    with pytest.raises(TypeError) as info:
        plain.get_next_trading_date("2024-01-05", bad)
    assert str(info.value) == (
        f"Argument 'n' has incorrect type (expected int, got {type(bad).__name__})")
    assert service.requests == []


@pytest.mark.parametrize("call", [
    lambda c: c.get_trading_dates("2024-13-01", "2024-01-02"),
    lambda c: c.get_trading_dates("2024-01-01", None),
    lambda c: c.get_previous_trading_date("not a date"),
    lambda c: c.is_trading_date(None),
])
def test_unreadable_date_stops_before_any_request(plain, service, call):
    with pytest.raises(ValueError):
        call(plain)
    assert service.requests == []


def test_wrong_call_shapes_are_type_errors(plain, service):
    with pytest.raises(TypeError):
        plain.get_trading_dates("2024-01-01")
    with pytest.raises(TypeError):
        plain.is_trading_date("2024-01-01", "2024-01-02")
    with pytest.raises(TypeError):
        plain.get_next_trading_date("2024-01-01", m=2)
    assert service.requests == []


# -- answer shapes --------------------------------------------------------------

TWO = ["2024-01-02", "2024-01-03"]


@pytest.mark.parametrize("payload,expected", [
    (TWO, [D(2024, 1, 2), D(2024, 1, 3)]),
    ({"items": TWO}, [D(2024, 1, 2), D(2024, 1, 3)]),
    ({"items": TWO, "total": 2}, [D(2024, 1, 2), D(2024, 1, 3)]),  # a page
    (list(reversed(TWO)), [D(2024, 1, 3), D(2024, 1, 2)]),  # the service's order is kept
    ([], []),
    ({}, []),
    ({"dates": TWO}, []),
])
def test_trading_date_answers(plain, service, payload, expected):
    service.answer("GET", PREFIX + "/trading-dates", JsonAnswer(payload))
    assert plain.get_trading_dates(20240101, 20240105) == expected


@pytest.mark.parametrize("payload,error,text", [
    ({"items": None}, TypeError, None),
    (["2024-01-02", 20240103], TypeError,
     "Argument 's' has incorrect type (expected str, got int)"),
    (["2024-01-02", "2024/01/03"], ValueError, None),
    ("2024-01-02", AttributeError, None),
])
def test_malformed_trading_date_answers(plain, service, payload, error, text):
    service.answer("GET", PREFIX + "/trading-dates", JsonAnswer(payload))
    with pytest.raises(error) as info:
        plain.get_trading_dates(20240101, 20240105)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("payload,expected", [
    ("2024-01-02", D(2024, 1, 2)),
    ({"date": "2024-01-02"}, D(2024, 1, 2)),
    ({"date": "2024-01-02", "n": 1}, D(2024, 1, 2)),
])
def test_step_answers(plain, service, payload, expected):
    service.answer("GET", PREFIX + "/previous", JsonAnswer(payload))
    assert plain.get_previous_trading_date("2024-01-03") == expected


@pytest.mark.parametrize("payload,error", [
    ({}, KeyError), ({"date": None}, TypeError), (None, TypeError), ("02/01/2024", ValueError),
])
def test_malformed_step_answers(plain, service, payload, error):
    service.answer("GET", PREFIX + "/next", JsonAnswer(payload))
    with pytest.raises(error):
        plain.get_next_trading_date("2024-01-03")


@pytest.mark.parametrize("payload,expected", [
    ({"is_trading": True}, True), ({"is_trading": False}, False), ({"is_trading": 0}, False),
    ({"is_trading": "yes"}, True), ({}, False), (True, True), (False, False), (None, False),
    ([], False), ("", False), (1, True),
])
def test_membership_answers(plain, service, payload, expected):
    service.answer("GET", PREFIX + "/is-trading-date", JsonAnswer(payload))
    assert plain.is_trading_date("2024-01-03") is expected


# -- _to_date ----------------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("value,type_name", [
    (20240102, "int"), (None, "NoneType"), (b"2024-01-02", "bytes"),
    (Text("2024-01-02"), "Text"), (D(2024, 1, 2), "datetime.date"),
])
def test_to_date_takes_exact_text_only(value, type_name):
    with pytest.raises(TypeError) as info:
        _to_date(value)
    assert str(info.value) == f"Argument 's' has incorrect type (expected str, got {type_name})"


def test_to_date():
    assert _to_date("2024-02-29") == D(2024, 2, 29)
    assert _to_date(s="2024-01-02") == D(2024, 1, 2)
    with pytest.raises(ValueError):
        _to_date("2023-02-29")
