"""Backtest side of tidewell: the prepared-data store, the builder and the backtests."""
