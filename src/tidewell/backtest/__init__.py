"""Backtest side of tidewell: the prepared-data store, the builder and the backtests.

The package is also callable: ``tidewell.backtest(factor, data, ...)`` runs a
factor-group backtest through the front end. A function of that name on the
package root could not stay there, because importing any module of this
package binds the package itself to ``tidewell.backtest``.
"""

import sys as _sys
import types as _types


class _CallablePackage(_types.ModuleType):
    def __call__(self, *args, **kwargs):
        from tidewell import _factor_backtest

        return _factor_backtest(*args, **kwargs)


_sys.modules[__name__].__class__ = _CallablePackage
