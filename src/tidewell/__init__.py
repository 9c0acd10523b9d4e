"""tidewell: signed client for an A-share market-data service and a local backtesting engine.

    import tidewell
    tidewell.init(access_key, sign_secret, base_url)
    days = tidewell.get_trading_dates("2024-01-01", "2024-01-31")
    close = tidewell.get_factors(factor="Close", start_date=20240102, end_date=20240105)
    tidewell.close()

Details live beside the code: ``help()`` on the service methods these functions delegate to
(``tidewell._calendar.CalendarService``, ``tidewell._factor.FactorService``,
``tidewell._composite.CompositeService``, ``tidewell._stock.StockService``,
``tidewell._quota.QuotaService``) gives every argument's accepted forms; the README's
"Conventions" section gives the units and label forms of the backtest side.
"""

__version__ = "0.1.0"

from . import _http  # noqa: E402,F401  (reads __version__ above at call time)

import threading as _threading  # noqa: E402

from . import singleton as _singleton  # noqa: E402


class Client:
    """One signed ``HttpClient`` and the five query services that share it."""

    def __init__(self, access_key: str, sign_secret: str, base_url: str,
                 timeout: float = 60.0) -> None:
        from ._calendar import CalendarService
        from ._composite import CompositeService
        from ._factor import FactorService
        from ._quota import QuotaService
        from ._stock import StockService

        self.http = _http.HttpClient(access_key, sign_secret, base_url, timeout)
        self.calendar = CalendarService(self.http)
        self.factor = FactorService(self.http)
        self.composite = CompositeService(self.http)
        self.stock = StockService(self.http)
        self.quota = QuotaService(self.http)

    def get_trading_dates(self, start_date, end_date):
        return self.calendar.get_trading_dates(start_date, end_date)

    def get_previous_trading_date(self, current_date, n=1):
        return self.calendar.get_previous_trading_date(current_date, n)

    def get_next_trading_date(self, current_date, n=1):
        return self.calendar.get_next_trading_date(current_date, n)

    def is_trading_date(self, current_date):
        return self.calendar.is_trading_date(current_date)

    def get_factors(self, ukeys=None, factor=None, start_date=None, end_date=None):
        return self.factor.get_factors(ukeys=ukeys, factor=factor, start_date=start_date,
                                       end_date=end_date)

    def list_factors(self):
        return self.factor.list_factors()

    def get_composite(self, ukeys, fields=None, start_date=None, end_date=None):
        return self.composite.get_composite(ukeys=ukeys, fields=fields, start_date=start_date,
                                            end_date=end_date)

    def list_stocks(self):
        return self.stock.list_stocks()

    def get_quota(self):
        return self.quota.get_quota()

    def close(self) -> None:
        self.http.close()


_lock = _threading.Lock()


def init(access_key: str, sign_secret: str, base_url: str, timeout: float = 60.0) -> Client:
    """Create the package's client (replacing and closing an earlier one) and return it.

    ``timeout`` is in seconds (at most 60). Arguments: ``help(tidewell._http.HttpClient)``.
    """
    client = Client(access_key, sign_secret, base_url, timeout)
    with _lock:
        old = _singleton._instance
        _singleton._set_instance(client)
    if old is not None:
        old.close()
    return client


def close() -> None:
    """Close the package's client; calling it again, or before ``init``, does nothing."""
    with _lock:
        old = _singleton._instance
        _singleton._set_instance(None)
    if old is not None:
        old.close()


def get_trading_dates(start_date, end_date):
    """All trading days from ``start_date`` to ``end_date``, both included (list of ``date``).

    Date forms: ``help(tidewell._calendar.CalendarService.get_trading_dates)``.
    """
    return _singleton.get_instance().get_trading_dates(start_date, end_date)


def get_previous_trading_date(current_date, n=1):
    """The n-th trading day before ``current_date``, which is not counted.

    Details: ``help(tidewell._calendar.CalendarService.get_previous_trading_date)``.
    """
    return _singleton.get_instance().get_previous_trading_date(current_date, n)


def get_next_trading_date(current_date, n=1):
    """The n-th trading day after ``current_date``, which is not counted.

    Details: ``help(tidewell._calendar.CalendarService.get_next_trading_date)``.
    """
    return _singleton.get_instance().get_next_trading_date(current_date, n)


def is_trading_date(current_date):
    """Whether ``current_date`` is a trading day.

    Details: ``help(tidewell._calendar.CalendarService.is_trading_date)``.
    """
    return _singleton.get_instance().is_trading_date(current_date)


def get_factors(ukeys=None, factor=None, start_date=None, end_date=None):
    """Factor values as a long table (date, ukey, value, factor).

    Codes, factor names, date forms and limits: ``help(tidewell._factor.FactorService.get_factors)``.
    """
    return _singleton.get_instance().get_factors(ukeys=ukeys, factor=factor,
                                                 start_date=start_date, end_date=end_date)


def list_factors():
    """The factors the service offers (factorname, startDate, endDate).

    Details: ``help(tidewell._factor.FactorService.list_factors)``.
    """
    return _singleton.get_instance().list_factors()


def get_composite(ukeys, fields=None, start_date=None, end_date=None):
    """Daily bars of indexes as a wide table (date, ukey, then the fields).

    Index codes, fields and date forms: ``help(tidewell._composite.CompositeService.get_composite)``.
    """
    return _singleton.get_instance().get_composite(ukeys=ukeys, fields=fields,
                                                   start_date=start_date, end_date=end_date)


def list_stocks():
    """The whole instrument list (ukey, industry_name, symbol).

    Details: ``help(tidewell._stock.StockService.list_stocks)``.
    """
    return _singleton.get_instance().list_stocks()


def get_quota():
    """The data allowance of the calling key, in bytes.

    Fields: ``help(tidewell._quota.Quota)``.
    """
    return _singleton.get_instance().get_quota()


__all__ = [
    "__version__", "Client", "init", "close", "get_trading_dates", "get_previous_trading_date",
    "get_next_trading_date", "is_trading_date", "get_factors", "list_factors", "get_composite",
    "list_stocks", "get_quota",
]
