"""The VWAP engine on weights cut from a larger store: positions, threads and layouts agree."""

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as pf

MARKET = ["can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor", "close_price",
          "prev_close", "buy_price", "sell_price"]
KEYS = ["prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr",
        "sell_price_arr", "split_arr", "dividend_arr"]


@pytest.fixture(autouse=True)
def default_threads():
    yield
    pf._engine_threads(0)


def store_frames(n_days=40, n_stocks=600, seed=4):
    """One store's market matrices: more stocks than two of the engine's stock chunks,
    missing values, blocked flags, splits, dividends, non-positive prices (infinities are
    the engine tests' own)."""
    rng = np.random.default_rng(seed)
    index = pd.Index([f"{20230101 + i}" for i in range(n_days)])
    cols = pd.Index([f"{600000 + j}" for j in range(n_stocks)])
    shape = (n_days, n_stocks)

    def noisy(lo, hi, p_nan):
        v = rng.uniform(lo, hi, shape)
        v[rng.random(shape) < p_nan] = np.nan
        return pd.DataFrame(v, index=index, columns=cols)

    prev = noisy(1.0, 40.0, 0.05)
    prev.iloc[rng.random(shape) < 0.02] = 0.0
    return {
        "can_buy_stock": pd.DataFrame(rng.random(shape) > 0.1, index=index, columns=cols),
        "cant_sell_stock": pd.DataFrame(rng.random(shape) < 0.1, index=index, columns=cols),
        "split_factor": noisy(0.5, 2.0, 0.9),
        "dividend_factor": noisy(0.0, 1.0, 0.9),
        "close_price": noisy(1.0, 40.0, 0.05),
        "prev_close": prev,
        "buy_price": noisy(1.0, 40.0, 0.05),
        "sell_price": noisy(1.0, 40.0, 0.05),
    }


def weights_for(store, rows, cols, seed=6, empty_rows=()):
    """Weights on some of the store's dates and stocks: 60% missing, some dates without any."""
    rng = np.random.default_rng(seed)
    index = store["close_price"].index[rows]
    columns = store["close_price"].columns[cols]
    w = rng.uniform(-0.001, 0.004, (len(index), len(columns)))
    w[rng.random(w.shape) < 0.6] = np.nan
    w[list(empty_rows)] = np.nan
    return pd.DataFrame(w, index=index, columns=columns)


CASES = {
    # a window of dates over every stock: views, no positions
    "window": dict(rows=slice(3, 37), cols=slice(None)),
    # a window of dates over most stocks, in the store's order: column positions
    "subset of stocks": dict(rows=slice(2, 38), cols=np.r_[0:100, 130:420, 421:600]),
    # every other date without weights: runs of one date between the gaps
    "short runs": dict(rows=slice(0, 40), cols=np.r_[5:600], empty_rows=range(1, 24, 2)),
    # stocks in another order than the store's: positions out of order
    "reordered": dict(rows=slice(1, 39), cols=np.r_[599:-1:-1]),
}


def gathered(original):
    """_build_market_arrays as plain gathered copies, row-major."""
    def build(*args):
        return {k: np.ascontiguousarray(v) for k, v in original(*args).items()}
    return build


def layouts(frames):
    yield "pandas", frames
    yield "row-major", {k: pd.DataFrame(np.ascontiguousarray(v.to_numpy()), index=v.index,
                                        columns=v.columns, copy=False) for k, v in frames.items()}
    # every other column of a doubled array: neither dates nor stocks adjacent
    yield "strided", {k: pd.DataFrame(np.repeat(v.to_numpy(), 2, axis=1)[:, ::2], index=v.index,
                                      columns=v.columns, copy=False) for k, v in frames.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_same_bits_for_every_thread_count_layout_and_path(case, monkeypatch):
    store = store_frames()
    spec = dict(CASES[case])
    signal = weights_for(store, spec.pop("rows"), spec.pop("cols"), **spec)
    frames = {"signal_matrix": signal, **store}
    pf._engine_threads(1)
    expected = pf.calc_strategy_vwap_daily_return(**frames, total_money=1e6)
    assert len(expected) > 10 and np.isfinite(expected.to_numpy()).all()
    results = {}
    for name, frames_in_layout in layouts(frames):
        for threads in (1, 2, 3, 8):
            pf._engine_threads(threads)
            out = pf.calc_strategy_vwap_daily_return(**frames_in_layout, total_money=1e6)
            assert out.index.equals(expected.index)
            results[name, threads] = out.to_numpy().tobytes()
    monkeypatch.setattr(pf, "_build_market_arrays", gathered(_core._build_market_arrays))
    for threads in (1, 8):
        pf._engine_threads(threads)
        out = pf.calc_strategy_vwap_daily_return(**frames, total_money=1e6)
        results["gathered", threads] = out.to_numpy().tobytes()
    assert set(results.values()) == {expected.to_numpy().tobytes()}, [
        k for k, v in results.items() if v != expected.to_numpy().tobytes()]


def test_market_arrays_of_a_store_window_are_its_own_memory():
    store = store_frames()
    signal = weights_for(store, slice(5, 30), np.r_[0:50, 60:600])
    pnl_index = signal.index[[0, 1, 2, 5, 6, 9]]  # dates with gaps between them
    market = _core._build_market_arrays(pnl_index, signal.columns, *(store[k] for k in MARKET))
    assert list(market) == KEYS
    frames = {"prev_close_arr": "prev_close", "can_buy_arr": "can_buy_stock",
              "cant_sell_arr": "cant_sell_stock", "close_arr": "close_price",
              "buy_price_arr": "buy_price", "sell_price_arr": "sell_price",
              "split_arr": "split_factor", "dividend_arr": "dividend_factor"}
    for key in KEYS:
        values, rows, cols = market._source(key)
        assert rows is not None and cols is not None
        assert rows.tolist() == [5, 6, 7, 10, 11, 14]
        assert np.shares_memory(values, store[frames[key]].to_numpy())
        # the gathered array, when asked for, is the same cells
        np.testing.assert_array_equal(market[key], values[np.ix_(rows, cols)])


def test_absent_labels_are_gathered_with_fill():
    store = store_frames(n_days=12, n_stocks=30)
    dates = pd.Index(list(store["close_price"].index[[2, 4]]) + ["20991231"])
    stocks = pd.Index(["600003", "999999", "600001"])
    market = _core._build_market_arrays(dates, stocks, *(store[k] for k in MARKET))
    values, rows, cols = market._source("close_arr")
    assert rows is None and cols is None and values.shape == (3, 3)
    close = store["close_price"]
    np.testing.assert_array_equal(values[:2, [0, 2]], close.iloc[[2, 4], [3, 1]].to_numpy())
    assert np.isnan(values[2]).all() and np.isnan(values[:, 1]).all()
    flags, _, _ = market._source("can_buy_arr")
    assert flags.dtype == bool and not flags[2].any() and not flags[:, 1].any()


def test_engine_reads_weights_that_the_store_lacks_as_missing_market_data():
    store = store_frames(n_days=20, n_stocks=40)
    signal = weights_for(store, slice(2, 18), slice(None))
    extra = signal.assign(**{"999999": 0.002})  # a stock the store does not have
    with_extra = pf.calc_strategy_vwap_daily_return(signal_matrix=extra, **store)
    without = pf.calc_strategy_vwap_daily_return(signal_matrix=signal, **store)
    # no previous close: no target, so no trade and no amount for the extra stock
    assert with_extra.to_numpy().tobytes() == without.to_numpy().tobytes()


def test_whole_run_is_the_same_for_every_thread_count():
    store = store_frames(n_days=60, n_stocks=700)
    signal = weights_for(store, slice(0, 60), np.r_[0:650], empty_rows=[10, 11, 30])
    bm = pd.Series(np.linspace(-0.01, 0.01, 60), index=store["close_price"].index)
    runs = []
    for threads in (1, 2, 8):
        pf._engine_threads(threads)
        res = pf.run_strategy_backtest_core(signal, *(store[k] for k in MARKET),
                                            benchmark_dict={"000852": bm},
                                            plot_image_kind=None)
        runs.append((res.daily_return.to_numpy().tobytes(),
                     np.array(list(res.stats.values())).tobytes(),
                     res.benchmark_summary.iloc[:, 1:].to_numpy(dtype=float).tobytes()))
    assert runs[0] == runs[1] == runs[2]
    assert len(res.daily_return) > 40


@pytest.mark.parametrize("value, error", [(-1, ValueError), ("2", TypeError)])
def test_thread_count_control_refuses_bad_values(value, error):
    with pytest.raises(error):
        pf._engine_threads(value)
    assert pf._engine_threads() >= 1
