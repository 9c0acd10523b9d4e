"""The integer rule of arguments declared as int, on the query and the backtest side:
an exact int passes as it is, any value with an integer, index or float conversion goes
through int() (whose own error passes), and anything else is the argument TypeError."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from tidewell._calendar import CalendarService
from tidewell._download import _StreamReader
from tidewell.backtest import _portfolio as pf
from tidewell.backtest._store import BinaryPreparedDataStoreBase
from tests.service import JsonAnswer


class Plain:
    def __repr__(self):
        return type(self).__name__


class OnlyIndex(Plain):
    def __index__(self):
        return 4


class OnlyInt(Plain):
    def __int__(self):
        return 4


class OnlyFloat(Plain):
    def __float__(self):
        return 4.0


CONVERTED = [
    (4, 4), (True, 1), (4.9, 4), (OnlyIndex(), 4), (OnlyInt(), 4), (np.bool_(True), 1),
    (np.bool_(False), 0), (np.int64(4), 4), (np.float32(4.75), 4), (Decimal("4.9"), 4),
    (Fraction(9, 2), 4),
]
REFUSED = [("4", "str"), (b"4", "bytes"), (None, "NoneType"), ([4], "list"),
           (object(), "object")]
# numbers that int() itself rejects: its error, not the argument TypeError
OWN_ERRORS = [(OnlyFloat(), TypeError), (complex(4, 0), TypeError),
              (float("nan"), ValueError), (float("inf"), OverflowError)]


def _smoothing_window(value):
    matrix = pd.DataFrame({"A": np.arange(10.0) + 1}, index=[f"202401{d:02d}" for d in range(1, 11)])
    out = pf._smooth_strategy_weights(matrix, value)
    return 1 if out is matrix else len(matrix) - len(out) + 1  # windows <= 1 do not smooth


def _chart_window(value, monkeypatch):
    seen = []
    monkeypatch.setattr(pf, "_plot_strategy_performance_unlocked", lambda **kw: seen.append(kw))
    pf.plot_strategy_performance(None, {}, rolling_window=value)
    window = seen[0]["rolling_window"]
    assert type(window) is int
    return window


def _format_digits(value):
    text = pf._format_pct(0.5, value)
    return len(text.rstrip("%").partition(".")[2])


def _store_version(value, tmp_path):
    version = BinaryPreparedDataStoreBase(tmp_path / "s", {}, value, "float64").version
    assert type(version) is int
    return version


def _read_size(value):
    data = _StreamReader(iter([b"abcdefgh"])).read(value)
    return -1 if value is None and data == b"abcdefgh" else len(data)  # None reads to the end


def _calendar_step(value, request):
    service, client = request.getfixturevalue("service"), request.getfixturevalue("client")
    service.answer("GET", "/api/v1/calendar/next", JsonAnswer("2024-01-08"))
    try:
        CalendarService(client).get_next_trading_date("2024-01-05", value)
    except Exception:
        assert service.requests == []  # refused before anything is sent
        raise
    (request_sent,) = service.requests
    return int(request_sent.raw_query.rpartition("n=")[2])


# sites where None has a meaning of its own, and what they report for it
TAKES_NONE = {"stream read size": -1}
# (argument name, how the site reports the integer it used, what it makes of that integer)
SITES = {
    "smoothing rolling_window": ("rolling_window", _smoothing_window, lambda n: max(n, 1)),
    "chart rolling_window": ("rolling_window", _chart_window, lambda n: n),
    "formatter digits": ("digits", _format_digits, lambda n: n),
    "store version": ("version", _store_version, lambda n: n),
    "stream read size": ("n", _read_size, lambda n: n),
    "calendar step": ("n", _calendar_step, lambda n: n),
}


@pytest.fixture(params=list(SITES))
def site(request, monkeypatch, tmp_path):
    name, observe, effect = SITES[request.param]
    extra = {"_chart_window": (monkeypatch,), "_store_version": (tmp_path,),
             "_calendar_step": (request,)}.get(observe.__name__, ())
    return request.param, name, (lambda value: observe(value, *extra)), effect


def _ids(cases):
    return [f"{type(c[0]).__name__}:{c[0]!r}" for c in cases]


@pytest.mark.parametrize("value, expected", CONVERTED, ids=_ids(CONVERTED))
def test_numbers_are_converted_by_int(site, value, expected):
    _, _, call, effect = site
    assert call(value) == effect(expected)


@pytest.mark.parametrize("value, got", REFUSED, ids=_ids(REFUSED))
def test_other_values_are_the_argument_type_error(site, value, got):
    where, name, call, _ = site
    if value is None and where in TAKES_NONE:
        assert call(None) == TAKES_NONE[where]
        return
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"


@pytest.mark.parametrize("value, error", OWN_ERRORS, ids=_ids(OWN_ERRORS))
def test_a_number_int_rejects_raises_its_own_error(site, value, error):
    _, _, call, _ = site
    with pytest.raises(error) as info:
        call(value)
    assert not str(info.value).startswith("Argument ")
