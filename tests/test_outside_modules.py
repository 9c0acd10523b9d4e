"""The package's own Python modules that the compiled modules rely on."""

import datetime as dt
import logging

import numpy as np
import pandas as pd
import pytest

import tidewell
from tidewell import exceptions as exc
from tidewell.dates import DateLike, normalize_date
from tidewell.logger import logger


def test_version():
    assert tidewell.__version__ == "0.1.0"


@pytest.mark.parametrize("value, expected", [
    (20240102, "2024-01-02"),
    (np.int64(20240102), "2024-01-02"),
    ("2024-01-02", "2024-01-02"),
    ("2024-1-2", "2024-01-02"),
    ("20240102", "2024-01-02"),
    (" 2024/01/02 ", "2024-01-02"),
    (dt.date(2024, 1, 2), "2024-01-02"),
    (dt.datetime(2024, 1, 2, 15, 30), "2024-01-02"),
    (pd.Timestamp("2024-01-02 09:30"), "2024-01-02"),
])
def test_normalize_date_forms(value, expected):
    assert normalize_date(value) == expected


@pytest.mark.parametrize("value", [
    None, "", "2024-13-01", "20240230", 2024010, 202401021, "yesterday", True, 2.5, pd.NaT, [20240102],
])
def test_normalize_date_refuses(value):
    with pytest.raises(ValueError) as info:
        normalize_date(value)
    assert "日期" in str(info.value)


def test_date_like_alias_exists():
    assert DateLike is not None


def test_exception_constructor_forms():
    e = exc.TideError("失败", status_code=418, code="TEAPOT")
    assert (str(e), e.status_code, e.code) == ("失败", 418, "TEAPOT")
    assert exc.TideError("plain").status_code is None

    cause = ConnectionError("boom")
    try:
        try:
            raise cause
        except ConnectionError as c:
            raise exc.NetworkError("网络错误", cause=c) from c
    except exc.NetworkError as n:
        assert n.cause is cause and n.__cause__ is cause

    q = exc.QuotaExceededError("额度不足", remaining=5, required=9)
    assert (q.remaining, q.required) == (5, 9)


@pytest.mark.parametrize("cls", [
    exc.NetworkError, exc.AuthError, exc.SignatureError, exc.IpNotAllowedError,
    exc.ApiKeyRevokedError, exc.ApiKeyRateLimitError, exc.QuotaExceededError, exc.SDKVersionError,
])
def test_family(cls):
    assert issubclass(cls, exc.TideError)
    err = cls("消息")
    assert str(err) == "消息"


def test_logger():
    assert logger.name == "tidewell"
    assert any(isinstance(h, logging.NullHandler) for h in logger.handlers)
