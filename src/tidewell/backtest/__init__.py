"""The package itself holds the backtest side of tidewell: the prepared-data store
(``_store``), the builder (``_prepare``), the benchmark package download (``_pkg``), the
backtest service (``_service``), the strategy core and its charts (``_portfolio``), the
factor-group core (``_core``) and its chart (``_group_chart``), and
the result types (``result``).

It is callable rather than a function of the package root, because importing any
module of this package binds the package itself to ``tidewell.backtest``.
"""

import inspect as _inspect
import sys as _sys
import types as _types


class _CallablePackage(_types.ModuleType):
    def __call__(self, factor, data, start_date, end_date, output_dir, plot_filename, *,
                 group_num=20, benchmark="000852", universe=None, rolling_window=0,
                 ascending=False, total_money=1e8, fee=1e-4, rule_fee=5e-4, plot="long"):
        """Factor-group backtest of a date x stock factor table on [start_date, end_date].

        factor: DataFrame, one row per date ("YYYYMMDD" text, an integer or a date), one
        column per stock, named as the loaded data names them (text such as "000001",
        without an exchange suffix). data: ``tidewell.load_backtest_data()``. Both dates
        are included. Each date the stocks are ranked by the factor, largest first
        (smallest with ``ascending=True``), into ``group_num`` groups of equal size
        (``universe``: index codes such as "000300" restrict the stocks); each group holds
        its stocks at equal weights, traded on the next date. ``benchmark``: the primary
        benchmark ("000852", "000300" or "000905"). Returns a ``BacktestResult`` and writes
        the chart ``output_dir/plot_filename.png`` (the folder must exist).

        A ``UserWarning`` says so when the factor's columns or dates do not match the
        data's, the window holds no date of the data, the factor has no finite value in it,
        or the benchmark is not in the data; when a date is no calendar date, the factor
        repeats a column or a date or holds infinite values, ``group_num`` exceeds the
        stocks ranked on a typical date, ``total_money`` is not positive or a fee is
        negative; and when no group ever bought a lot.

        The result's fields and units: ``help("tidewell.backtest.result.BacktestResult")``;
        every argument: ``help(tidewell.backtest._service.BacktestService.backtest)``; the
        grouping: docs/backtests.md ("Factor-group backtest").
        """
        from tidewell import singleton

        return singleton.get_instance().backtest(
            factor, data, start_date, end_date, output_dir, plot_filename, group_num=group_num,
            benchmark=benchmark, universe=universe, rolling_window=rolling_window,
            ascending=ascending, total_money=total_money, fee=fee, rule_fee=rule_fee, plot=plot)


def _call_doc():
    """help(tidewell.backtest) shows the package: it leads with the call."""
    call = _CallablePackage.__call__
    params = list(_inspect.signature(call).parameters.values())[1:]
    signature = _inspect.Signature(params)
    return f"tidewell.backtest{signature}\n\n{_inspect.getdoc(call)}\n\n{__doc__}"


__doc__ = _call_doc()
_sys.modules[__name__].__class__ = _CallablePackage
