"""tidewell: signed client for an A-share market-data service and a local backtesting engine."""

__version__ = "0.1.0"

from . import _http  # noqa: E402,F401  (reads __version__ above at call time)
