"""tidewell: signed client for an A-share market-data service and a local backtesting engine."""

__version__ = "0.1.0"
