"""tidewell: signed client for an A-share market-data service and a local backtesting engine.

    import tidewell
    tidewell.init(access_key, sign_secret, base_url)
    days = tidewell.get_trading_dates("2024-01-01", "2024-01-31")
    close = tidewell.get_factors(factor="Close", start_date=20240102, end_date=20240105)

    tidewell.prepare_backtest_data()          # download once, then refresh to today
    data = tidewell.load_backtest_data()
    result = tidewell.backtest(factor_table, data, 20230101, 20231231, "out", "my_factor")
    tidewell.close()

Details live beside the code: ``help()`` on the service methods these functions delegate to
(``tidewell._calendar.CalendarService``, ``tidewell._factor.FactorService``,
``tidewell._composite.CompositeService``, ``tidewell._stock.StockService``,
``tidewell._quota.QuotaService``, ``tidewell.backtest._service.BacktestService``) gives every
argument's accepted forms; docs/backtests.md ("Conventions") gives the units and label forms of
the backtest side (weights traded on the next date, per-share splits and dividends, percent versus
fraction statistics, "YYYYMMDD" text labels).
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
        self._backtest_service = None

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

    @property
    def backtest_service(self):
        """The one ``BacktestService`` on this client, created at its first use.

        Created late so that the query side works without loading the builder,
        the package download and the backtest cores.
        """
        if self._backtest_service is None:
            from .backtest._service import BacktestService

            self._backtest_service = BacktestService(self.http)
        return self._backtest_service

    def prepare_backtest_data(self) -> None:
        self.backtest_service.prepare_backtest_data()

    def load_backtest_data(self):
        return self.backtest_service.load_backtest_data()

    def backtest(self, factor, data, start_date, end_date, output_dir, plot_filename, *,
                 group_num=20, benchmark="000852", universe=None, rolling_window=0,
                 ascending=False, total_money=1e8, fee=1e-4, rule_fee=5e-4, plot="long"):
        return self.backtest_service.backtest(
            factor, data, start_date, end_date, output_dir, plot_filename, group_num=group_num,
            benchmark=benchmark, universe=universe, rolling_window=rolling_window,
            ascending=ascending, total_money=total_money, fee=fee, rule_fee=rule_fee, plot=plot)

    def backtest_strategy(self, strategy, data, start_date, end_date, output_dir, plot_filename,
                          *, benchmark="000852", rolling_window=0, total_money=1e8, fee=1e-4,
                          rule_fee=5e-4, plot="large"):
        return self.backtest_service.backtest_strategy(
            strategy, data, start_date, end_date, output_dir, plot_filename, benchmark=benchmark,
            rolling_window=rolling_window, total_money=total_money, fee=fee, rule_fee=rule_fee,
            plot=plot)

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


def prepare_backtest_data() -> None:
    """Download the benchmark data package once, check it and refresh it to today.

    The data set lives in ~/.tidewell/backtest_data/enviroment_data; the refresh
    fetches the last stored dates and any newer ones through the initialised client.
    Details: ``help(tidewell.backtest._service.BacktestService.prepare_backtest_data)``.
    """
    _singleton.get_instance().prepare_backtest_data()


def load_backtest_data():
    """The whole prepared data set in memory (``BacktestData``), for any number of backtests.

    Datasets and units: ``help(tidewell.backtest._service.BacktestService.load_backtest_data)``
    and docs/backtests.md ("Conventions").
    """
    return _singleton.get_instance().load_backtest_data()


def backtest_strategy(strategy, data, start_date, end_date, output_dir, plot_filename, *,
                      benchmark="000852", rolling_window=0, total_money=1e8, fee=1e-4,
                      rule_fee=5e-4, plot="large"):
    """Strategy backtest of a date x stock target-weight table on [start_date, end_date].

    Returns a ``StrategyBacktestResult``; with ``plot`` not None it writes the
    performance chart ``output_dir/plot_filename.png`` and the weekly net-value
    chart beside it. A ``UserWarning`` says so when the weights' columns or dates do
    not match the data's, the window holds no date of the data, the weights have no
    finite value in it, or the benchmark is not in the data; when a date is no calendar
    date, the weights repeat a column or a date, a date's weights add up to more than 1
    in absolute value, ``total_money`` is not positive or a fee is negative; and when no
    lot was ever bought.
    The result's fields and units: ``help("tidewell.backtest.result.StrategyBacktestResult")``;
    arguments: ``help(tidewell.backtest._service.BacktestService.backtest_strategy)``;
    what is traded when: docs/backtests.md ("Conventions").
    """
    return _singleton.get_instance().backtest_strategy(
        strategy, data, start_date, end_date, output_dir, plot_filename, benchmark=benchmark,
        rolling_window=rolling_window, total_money=total_money, fee=fee, rule_fee=rule_fee,
        plot=plot)


# The backtest side's package; calling it runs a factor-group backtest
# (help(tidewell.backtest)).
from . import backtest  # noqa: E402

__all__ = [
    "__version__", "Client", "init", "close", "get_trading_dates", "get_previous_trading_date",
    "get_next_trading_date", "is_trading_date", "get_factors", "list_factors", "get_composite",
    "list_stocks", "get_quota", "prepare_backtest_data", "load_backtest_data", "backtest",
    "backtest_strategy",
]
