"""The query endpoints of the local service, answered from the synthetic market.

    svc = LocalService(keys={"test-key": "test-secret"})
    install(svc)                      # the default market, today as the last day
    install(svc, get_market(n_stocks=50), quota={"daily_quota_bytes": 10_000})

The service's own rules are enforced here, as the real service does:
factor lists of 1 to 20 known names, at most 100 stock codes of six digits
with an optional ".SZ", ".SH" or ".BJ", a required start date, dates as
"YYYY-MM-DD", "YYYYMMDD" or an integer YYYYMMDD; a violation is a 400
"INVALID_PARAMS" with a message that says what is wrong. Every stream answer
spends its size from the key's allowance and is refused with 402
"QUOTA_EXCEEDED" (with `remaining` and `required`) when it does not fit.
"""

from __future__ import annotations

import math
import re
from datetime import date
from typing import Any, Optional

from .market import (
    CALENDAR_FIRST,
    CALENDAR_LAST,
    FACTOR_NAMES,
    INDEX_FIELDS,
    Market,
    QuotaBook,
    QuotaExhausted,
    QuotaLedger,
    get_market,
    is_trading_day,
    shift_trading_day,
    trading_days,
)
from .server import JsonAnswer, LocalService, Request, ServiceError, StreamAnswer, error_body

PREFIX = "/api/v1"
MAX_FACTORS = 20
MAX_UKEYS = 100
_UKEY_RE = re.compile(r"\d{6}(\.(SZ|SH|BJ))?")
_INDEX_RE = re.compile(r"\d{6}\.[A-Z]{2,5}")
_ISO_RE = re.compile(r"(\d{4})-(\d{2})-(\d{2})")
_COMPACT_RE = re.compile(r"(\d{4})(\d{2})(\d{2})")


def _bad(message: str) -> ServiceError:
    return ServiceError(400, error_body("INVALID_PARAMS", message))


def parse_date(value: Any, name: str) -> date:
    """A date of a query or body: "YYYY-MM-DD", "YYYYMMDD" or an integer YYYYMMDD."""
    m = None
    if isinstance(value, str):
        m = _ISO_RE.fullmatch(value) or _COMPACT_RE.fullmatch(value)
    elif isinstance(value, int) and not isinstance(value, bool):
        m = _COMPACT_RE.fullmatch(str(value))
    if m is not None:
        try:
            return date(int(m[1]), int(m[2]), int(m[3]))
        except ValueError:
            pass
    raise _bad(f"{name} 日期格式错误: {value!r} (应为 YYYY-MM-DD、YYYYMMDD 或整数 YYYYMMDD)")


def _in_calendar(day: date, name: str) -> date:
    if not (CALENDAR_FIRST <= day <= CALENDAR_LAST):
        raise _bad(f"{name} 超出交易日历范围 ({CALENDAR_FIRST} ~ {CALENDAR_LAST}): {day}")
    return day


def _query_date(req: Request, name: str) -> date:
    if name not in req.query or req.query[name] == "":
        raise _bad(f"缺少参数 {name}")
    return _in_calendar(parse_date(req.query[name], name), name)


def _body(req: Request) -> dict:
    body = req.json
    if not isinstance(body, dict):
        raise _bad("请求体必须是 JSON 对象")
    return body


def _name_list(body: dict, key: str, *, required: bool, limit: Optional[int]) -> Optional[list]:
    value = body.get(key)
    if value is None or value == []:
        if required:
            raise _bad(f"{key} 不能为空")
        return None
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise _bad(f"{key} 必须是字符串列表")
    if limit is not None and len(value) > limit:
        raise _bad(f"{key} 数量不能超过 {limit} 个 (收到 {len(value)} 个)")
    return value


def _window(body: dict, *, start_required: bool, today: date) -> tuple:
    start = body.get("start_date")
    if start is None:
        if start_required:
            raise _bad("start_date 不能为空")
        first = None
    else:
        first = parse_date(start, "start_date")
    end = body.get("end_date")
    last = today if end is None else parse_date(end, "end_date")
    return first, last


class MarketEndpoints:
    """The handlers; one instance per service, holding its market and allowance ledger."""

    def __init__(self, market: Market, ledger: QuotaLedger, *, date_type: str = "date32",
                 batch_rows: Optional[int] = None, today: Optional[date] = None) -> None:
        self.market = market
        self.ledger = ledger
        self.date_type = date_type
        self.batch_rows = batch_rows
        self._today = today

    @property
    def today(self) -> date:
        return self._today if self._today is not None else date.today()

    # -- calendar -------------------------------------------------------------

    def trading_dates(self, req: Request) -> JsonAnswer:
        first = _query_date(req, "start_date")
        last = _query_date(req, "end_date")
        items = [d.isoformat() for d in trading_days(first, last)]
        return JsonAnswer({"items": items, "total": len(items)})

    def _step(self, req: Request, sign: int) -> JsonAnswer:
        day = _query_date(req, "date")
        text = req.query.get("n", "1")
        if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
            raise _bad(f"n 必须是正整数: {text!r}")
        found = shift_trading_day(day, sign * int(text))
        if found is None:
            raise _bad("结果超出交易日历范围")
        return JsonAnswer({"date": found.isoformat()})

    def previous(self, req: Request) -> JsonAnswer:
        return self._step(req, -1)

    def next(self, req: Request) -> JsonAnswer:
        return self._step(req, +1)

    def is_trading(self, req: Request) -> JsonAnswer:
        return JsonAnswer({"is_trading": is_trading_day(_query_date(req, "date"))})

    # -- lists ----------------------------------------------------------------

    def factors(self, req: Request) -> JsonAnswer:
        items = self.market.factor_meta()
        return JsonAnswer({"items": items, "total": len(items)})

    def stocks(self, req: Request) -> JsonAnswer:
        items = self.market.instruments()
        return JsonAnswer({"items": items, "total": len(items)})

    def quota(self, req: Request) -> JsonAnswer:
        return JsonAnswer(self.ledger.book(req.api_key).snapshot())

    # -- streams --------------------------------------------------------------

    def _stream(self, req: Request, table) -> StreamAnswer:
        size = int(table.nbytes) if table.num_rows else 0
        try:
            self.ledger.book(req.api_key).spend(size)
        except QuotaExhausted as e:
            raise ServiceError(402, error_body(
                "QUOTA_EXCEEDED",
                f"数据配额不足: 本次需要 {e.required} 字节, 剩余 {e.remaining} 字节",
                remaining=e.remaining, required=e.required))
        rows = self.batch_rows
        if rows is None:  # several batches per answer, none of them tiny or huge
            rows = min(max(math.ceil(table.num_rows / 4), 256), 65536)
        return StreamAnswer(table, batch_rows=rows, estimated_bytes=size)

    def factor_stream(self, req: Request) -> StreamAnswer:
        body = _body(req)
        names = _name_list(body, "factor", required=True, limit=MAX_FACTORS)
        unknown = [n for n in names if n not in self.market.factors]
        if unknown:
            raise _bad("未知因子: " + ", ".join(repr(n) for n in unknown))
        ukeys = _name_list(body, "ukeys", required=False, limit=MAX_UKEYS)
        if ukeys is not None:
            bad = [u for u in ukeys if not _UKEY_RE.fullmatch(u)]
            if bad:
                raise _bad("ukeys 格式错误 (应为六位数字, 可带 .SZ/.SH/.BJ 后缀): "
                           + ", ".join(repr(u) for u in bad))
        first, last = _window(body, start_required=True, today=self.today)
        table = self.market.factor_table(names, first, last, ukeys, self.date_type)
        return self._stream(req, table)

    def composite_stream(self, req: Request) -> StreamAnswer:
        body = _body(req)
        codes = _name_list(body, "ukeys", required=True, limit=MAX_UKEYS)
        bad = [c for c in codes if not _INDEX_RE.fullmatch(c)]
        if bad:
            raise _bad("ukeys 格式错误 (应为带交易所后缀的指数代码, 如 000300.XSHG): "
                       + ", ".join(repr(c) for c in bad))
        fields = _name_list(body, "fields", required=False, limit=None)
        if fields is not None:
            unknown = [f for f in fields if f not in INDEX_FIELDS]
            if unknown:
                raise _bad("未知字段: " + ", ".join(repr(f) for f in unknown)
                           + " (可选: " + ", ".join(INDEX_FIELDS) + ")")
        first, last = _window(body, start_required=False, today=self.today)
        table = self.market.index_table(codes, fields, first, last, self.date_type)
        return self._stream(req, table)


def install(svc: LocalService, market: Optional[Market] = None, *,
            quota: Optional[dict] = None, quota_books: Optional[dict] = None,
            date_type: str = "date32", batch_rows: Optional[int] = None,
            today: Optional[date] = None) -> MarketEndpoints:
    """Serve the query endpoints on `svc` from `market` (the shared default market when None).

    `quota` holds the defaults of every key's allowance (see `QuotaBook`), `quota_books`
    books of given keys; `date_type` is "date32" or "text" for the `date` column of the
    streams; `today` fixes the service's current day (the default end date).
    """
    if market is None:
        market = get_market()
    books = {k: (v if isinstance(v, QuotaBook) else QuotaBook(**v))
             for k, v in (quota_books or {}).items()}
    ledger = QuotaLedger(books, **(quota or {}))
    ep = MarketEndpoints(market, ledger, date_type=date_type, batch_rows=batch_rows, today=today)
    svc.state["market"] = market
    svc.state["quota"] = ledger
    svc.state["endpoints"] = ep
    svc.add_route("GET", PREFIX + "/calendar/trading-dates", ep.trading_dates)
    svc.add_route("GET", PREFIX + "/calendar/previous", ep.previous)
    svc.add_route("GET", PREFIX + "/calendar/next", ep.next)
    svc.add_route("GET", PREFIX + "/calendar/is-trading-date", ep.is_trading)
    svc.add_route("GET", PREFIX + "/factors", ep.factors)
    svc.add_route("GET", PREFIX + "/stocks", ep.stocks)
    svc.add_route("GET", PREFIX + "/quota", ep.quota)
    svc.add_route("POST", PREFIX + "/factors/stream", ep.factor_stream)
    svc.add_route("POST", PREFIX + "/composite/stream", ep.composite_stream)
    return ep


__all__ = ["FACTOR_NAMES", "MarketEndpoints", "install", "parse_date"]
