"""Date arguments of the query services.

Every date a query service sends goes through ``normalize_date`` first, so the
service receives one form ("YYYY-MM-DD") whatever the caller passed, and the
query value that is signed is exactly the one the HTTP library sends.
"""

from __future__ import annotations

import datetime as _dt
import numbers
import re
from typing import Union

DateLike = Union[int, str, _dt.date, _dt.datetime, "pandas.Timestamp"]

_ISO = re.compile(r"^(\d{4})-(\d{1,2})-(\d{1,2})$")
_COMPACT = re.compile(r"^(\d{4})(\d{2})(\d{2})$")
_SLASHED = re.compile(r"^(\d{4})/(\d{1,2})/(\d{1,2})$")


def _from_parts(year: int, month: int, day: int, original: object) -> str:
    try:
        return _dt.date(year, month, day).isoformat()
    except ValueError:
        raise ValueError(f"无效的日期: {original!r}") from None


def normalize_date(value: DateLike) -> str:
    """Return ``value`` as a "YYYY-MM-DD" text.

    Accepts an integer YYYYMMDD, "YYYY-MM-DD", "YYYYMMDD" (or "YYYY/MM/DD")
    texts, ``date``, ``datetime`` and pandas ``Timestamp``. ``None`` and any
    value that is not a readable date raise ``ValueError``.
    """
    if value is None:
        raise ValueError("日期不能为空: 请传入 YYYYMMDD 整数、'YYYY-MM-DD' 文本或日期对象")
    if isinstance(value, _dt.datetime):  # pandas Timestamp is a datetime too
        if value != value:  # NaT
            raise ValueError(f"无效的日期: {value!r}")
        return value.date().isoformat()
    if isinstance(value, _dt.date):
        return value.isoformat()
    if isinstance(value, bool):
        raise ValueError(f"无法识别的日期: {value!r}")
    if isinstance(value, numbers.Integral):
        text = str(int(value))
        m = _COMPACT.match(text)
        if not m:
            raise ValueError(f"无法识别的日期整数(应为 YYYYMMDD): {value!r}")
        return _from_parts(int(m[1]), int(m[2]), int(m[3]), value)
    if isinstance(value, str):
        text = value.strip()
        for pattern in (_ISO, _COMPACT, _SLASHED):
            m = pattern.match(text)
            if m:
                return _from_parts(int(m[1]), int(m[2]), int(m[3]), value)
        raise ValueError(f"无法识别的日期文本(应为 YYYY-MM-DD 或 YYYYMMDD): {value!r}")
    raise ValueError(f"无法识别的日期类型 {type(value).__name__}: {value!r}")


__all__ = ["DateLike", "normalize_date"]
