"""Strategy VWAP engine at full-market size, side by side with its references.

    PYTHONPATH=src .venv/bin/python bench/portfolio_engine.py [--days N] [--stocks M]

Prints, measured in the same run:

* on a realistic input (weights over a window of a store's dates and most of
  its stocks, 60% of the cells missing, 2% of the dates without any weight;
  market frames straight from the store), in both layouts: the public
  `calc_strategy_vwap_daily_return` against the kernel alone on what the call
  hands it (goal <= 1.2), the kernel against one pass of plain C++ that only
  reads the nine arrays of the run's shape (goal <= 1.5), the public call
  against the numpy version of the rule below (goal >= 15x faster), and the
  results with 1, 2 and all threads (bit-identical);
* `run_strategy_backtest_core` without charts on that input against the public
  engine call (goal <= 1.5);
* on dense random weights (2,500 dates x 5,000 stocks, random-walk prices):
  the engine against the numpy rule, the kernel against the one-pass read, the
  daily returns' largest difference from the numpy ones, and a whole
  `run_strategy_backtest_core` with the time spent in each step (timed by
  wrapping the module attributes the run calls through).

The kernel and the one-pass read are compiled here, into bench/out/, from the
package's own engine source with the package's compiler flags. Calls compared
are timed alternately, best of several, so that a busy machine weighs on both.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import os
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as portfolio

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
REF_SOURCE = ROOT / "bench" / "portfolio_engine_ref.cpp"
ENGINE_SOURCE = ROOT / "native" / "backtest" / "portfolio" / "engine.cpp"
ENGINE_HEADER = ROOT / "native" / "backtest" / "portfolio" / "engine.hpp"
LANES_HEADER = ROOT / "native" / "backtest" / "portfolio" / "lanes.hpp"
# The package's flags (CMakeLists.txt: Release, warnings, no FMA contraction, no fast-math).
CXX_FLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra",
             "-ffp-contract=off", "-fno-fast-math", "-flto=auto", "-pthread"]

TOTAL_MONEY, FEE, RULE_FEE, LOT = 1e8, 1e-4, 5e-4, 200


# --------------------------------------------------------------------------- data

def make_market(n_days: int, n_stocks: int, seed: int = 7) -> dict[str, pd.DataFrame]:
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=n_days + 1).strftime("%Y%m%d")
    codes = [f"{600000 + j:06d}" for j in range(n_stocks)]
    start = np.exp(rng.uniform(np.log(3.0), np.log(200.0), n_stocks))
    steps = rng.normal(0.0003, 0.022, (n_days + 1, n_stocks)).clip(-0.1, 0.1)
    closes = start * np.exp(np.cumsum(steps, axis=0))
    close = closes[1:]
    prev = closes[:-1].copy()
    vwap = prev + (close - prev) * rng.uniform(0.2, 0.8, close.shape)
    buy = vwap * (1 + rng.normal(0, 0.002, close.shape))
    sell = vwap * (1 + rng.normal(0, 0.002, close.shape))
    suspended = rng.random(close.shape) < 0.01
    for arr in (close, prev, buy, sell):
        arr[suspended] = np.nan
    split = np.ones(close.shape)
    split[rng.random(close.shape) < 2e-4] = 2.0
    dividend = np.full(close.shape, np.nan)
    paid = rng.random(close.shape) < 1e-3
    dividend[paid] = rng.uniform(0.05, 1.0, paid.sum())
    can_buy = (rng.random(close.shape) > 0.03) & ~suspended
    cant_sell = (rng.random(close.shape) < 0.03) | suspended
    weights = rng.random(close.shape)
    weights /= weights.sum(axis=1, keepdims=True)
    index = pd.Index(dates[1:])

    def frame(values):
        return pd.DataFrame(values, index=index, columns=codes)

    return {
        "signal_matrix": frame(weights), "can_buy_stock": frame(can_buy),
        "cant_sell_stock": frame(cant_sell), "split_factor": frame(split),
        "dividend_factor": frame(dividend), "close_price": frame(close),
        "prev_close": frame(prev), "buy_price": frame(buy), "sell_price": frame(sell),
    }


def make_realistic(n_days: int, n_stocks: int, seed: int = 5) -> dict[str, pd.DataFrame]:
    """Weights as a user has them, market frames as a prepared store gives them.

    The market matrices are one store's, over 100 more dates and 200 more
    stocks than the weights; the weights are a window of its dates over most of
    its stocks (in the store's order), with 60% of the cells missing and 2% of
    the dates without any weight (a holiday in the signal, a skipped day).
    """
    store = make_market(n_days + 100, n_stocks + 200, seed=seed)
    rng = np.random.default_rng(seed)
    dates = store["close_price"].index[60:60 + n_days]
    codes = store["close_price"].columns[np.sort(rng.choice(n_stocks + 200, n_stocks,
                                                            replace=False))]
    weights = rng.random((n_days, n_stocks))
    weights[rng.random(weights.shape) < 0.6] = np.nan
    weights[rng.random(n_days) < 0.02] = np.nan
    weights /= np.nansum(weights, axis=1, keepdims=True).clip(1e-9)
    out = {"signal_matrix": pd.DataFrame(weights, index=dates, columns=codes)}
    out.update((k, v) for k, v in store.items() if k != "signal_matrix")
    return out


# ---------------------------------------------------------------------- references

def numpy_reference(signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                    close_price, prev_close, buy_price, sell_price, total_money=1e8, fee=1e-4,
                    rule_fee=5e-4, lot_size=200):
    """The same rule written with numpy, one vectorised step per date."""
    signal = signal_matrix.shift(1).dropna(how="all")
    if signal.empty:
        return pd.Series(dtype="float64")
    market = _core._build_market_arrays(signal.index, signal.columns, can_buy_stock,
                                        cant_sell_stock, split_factor, dividend_factor,
                                        close_price, prev_close, buy_price, sell_price)
    # Row-wise access below: lay every array out by date first.
    c = {k: np.ascontiguousarray(v) for k, v in market.items()}
    signal_arr = np.ascontiguousarray(signal.to_numpy(dtype=float, copy=False))
    pc = c["prev_close_arr"]
    with np.errstate(invalid="ignore", divide="ignore"):
        raw_target = (total_money * signal_arr) / (pc * lot_size)
    valid = np.isfinite(signal_arr) & np.isfinite(pc) & (pc > 0)
    target = np.where(valid, np.floor(raw_target) * lot_size, 0.0)
    n_days, n_stocks = target.shape
    real_target = np.zeros(n_stocks)
    daily_cash = np.zeros(n_days)
    buy_mult = 1 + fee
    sell_mult = (1 - fee) - rule_fee
    for i in range(n_days):
        diff = target[i] - real_target
        real_buy = np.where((diff > 0) & c["can_buy_arr"][i], diff, 0.0)
        sell = np.where((diff < 0) & ~c["cant_sell_arr"][i], -diff, 0.0)
        hold = real_target - sell
        real_target = hold + real_buy
        close_row = c["close_arr"][i]
        prev_row = pc[i]
        split_row = c["split_arr"][i]
        split_eff = np.where(np.isnan(split_row), 1.0, split_row)
        dividend_eff = np.nan_to_num(c["dividend_arr"][i], nan=0.0)
        buy_coeff = np.nan_to_num(close_row - c["buy_price_arr"][i] * buy_mult, nan=0.0)
        hold_coeff = np.nan_to_num(split_eff * close_row - prev_row, nan=0.0)
        sell_coeff = np.nan_to_num((split_eff * c["sell_price_arr"][i]) * sell_mult - prev_row,
                                   nan=0.0)
        daily_cash[i] = (real_buy @ buy_coeff + hold @ hold_coeff + hold @ dividend_eff
                         + sell @ sell_coeff + sell @ dividend_eff)
    return pd.Series(daily_cash / total_money, index=signal.index)


def build_reference_module():
    """Compile bench/portfolio_engine_ref.cpp with engine.cpp into bench/out/."""
    import pybind11

    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = OUT / f"_portfolio_bench_ref{suffix}"
    sources = [REF_SOURCE, ENGINE_SOURCE, ENGINE_HEADER, LANES_HEADER]
    if not target.exists() or target.stat().st_mtime < max(p.stat().st_mtime for p in sources):
        OUT.mkdir(parents=True, exist_ok=True)
        cmd = [os.environ.get("CXX", "c++"), *CXX_FLAGS, "-shared",
               f"-I{ROOT / 'native'}", f"-I{pybind11.get_include()}",
               f"-I{sysconfig.get_paths()['include']}", str(REF_SOURCE), str(ENGINE_SOURCE),
               "-o", str(target)]
        if sys.platform == "darwin":
            cmd[1:1] = ["-undefined", "dynamic_lookup"]
        print("compiling the bench references:", " ".join(cmd[:1] + CXX_FLAGS), flush=True)
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            raise SystemExit("could not compile the bench references")
    spec = importlib.util.spec_from_file_location("_portfolio_bench_ref", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# -------------------------------------------------------------------------- timing

def best_of(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def best_pair(fa, fb, repeat):
    """Best times of two calls measured alternately, so that a busy machine weighs
    on both alike; with the last results."""
    best_a = best_b = float("inf")
    out_a = out_b = None
    for _ in range(repeat):
        for which in (0, 1):
            gc.collect()
            t0 = time.perf_counter()
            if which == 0:
                out_a = fa()
                best_a = min(best_a, time.perf_counter() - t0)
            else:
                out_b = fb()
                best_b = min(best_b, time.perf_counter() - t0)
    return best_a, out_a, best_b, out_b


def line(label, ours, ref, ref_label):
    print(f"  {label:<44s} {ours * 1e3:9.1f} ms   {ref_label} {ref * 1e3:9.1f} ms   "
          f"ratio {ref / ours:6.2f}x")


class StepTimer:
    """Wraps module attributes that the run calls at call time and sums their time."""

    def __init__(self, module, names):
        self.module, self.names = module, names
        self.spent = dict.fromkeys(names, 0.0)
        self.saved = {}

    def __enter__(self):
        for name in self.names:
            original = getattr(self.module, name)
            self.saved[name] = original

            def timed(*args, __f=original, __n=name, **kwargs):
                t0 = time.perf_counter()
                try:
                    return __f(*args, **kwargs)
                finally:
                    self.spent[__n] += time.perf_counter() - t0

            setattr(self.module, name, timed)
        return self

    def __exit__(self, *exc):
        for name, original in self.saved.items():
            setattr(self.module, name, original)


def bench_engine(frames, ref_module, repeat, layout):
    args = dict(frames)
    ours, engine_out = best_of(lambda: portfolio.calc_strategy_vwap_daily_return(
        **args, total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE), repeat)
    numpy_time, numpy_out = best_of(lambda: numpy_reference(
        **args, total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE), max(1, repeat - 1))
    assert engine_out.index.equals(numpy_out.index)
    diff = float(np.max(np.abs(engine_out.to_numpy() - numpy_out.to_numpy())))

    # Ready arrays for the kernel and the one-pass read: the market arrays of the
    # run and the weights of the previous date, all in the frames' own layout.
    signal = frames["signal_matrix"]
    market = _core._build_market_arrays(signal.index[1:], signal.columns,
                                        *(frames[k] for k in list(frames)[1:]))
    w = signal.to_numpy(dtype=float, copy=False)[:-1]
    arrays = (w, market["prev_close_arr"], market["can_buy_arr"], market["cant_sell_arr"],
              market["close_arr"], market["buy_price_arr"], market["sell_price_arr"],
              market["split_arr"], market["dividend_arr"])
    sources = [(a, None, None) for a in arrays[1:]]
    kernel_time, cash = best_of(lambda: ref_module.kernel(w, None, sources, TOTAL_MONEY, FEE,
                                                          RULE_FEE, float(LOT), 0), repeat + 2)
    one_pass_time, _ = best_of(lambda: ref_module.one_pass(*arrays), repeat + 2)
    kernel_diff = float(np.max(np.abs(cash / TOTAL_MONEY - engine_out.to_numpy())))

    print(f"\n[{layout} layout] engine vs references")
    line("engine, from DataFrames", ours, numpy_time, "numpy per-day")
    line("one-pass read of the 9 arrays vs engine kernel", kernel_time, one_pass_time,
         "one-pass  ")
    print(f"  kernel / one-pass read          {kernel_time / one_pass_time:6.2f}x (goal <= 1.5x)")
    print(f"  engine call / one-pass read     {ours / one_pass_time:6.2f}x")
    print(f"  engine speed-up over numpy      {numpy_time / ours:6.2f}x (goal >= 3x)")
    print(f"  max |engine - numpy| daily return   {diff:.3e} (goal <= 1e-12)")
    print(f"  max |kernel - engine| daily return  {kernel_diff:.3e}")
    return {"engine": ours, "numpy": numpy_time, "kernel": kernel_time,
            "one_pass": one_pass_time, "diff": diff}


def bench_run(frames, repeat, rolling_window):
    rng = np.random.default_rng(11)
    dates = frames["close_price"].index
    benchmarks = {code: pd.Series(rng.normal(0.0003, 0.012, len(dates)), index=dates,
                                  name="composite_return")
                  for code in ("000852", "000300", "000905")}
    names = ["_build_market_arrays", "_smooth_strategy_weights",
             "calc_strategy_vwap_daily_return", "_build_total_backtesting_frame",
             "calc_strategy_stats"]
    best = None
    for _ in range(repeat):
        gc.collect()
        with StepTimer(portfolio, names) as timer:
            t0 = time.perf_counter()
            result = portfolio.run_strategy_backtest_core(
                strategy_matrix=frames["signal_matrix"],
                **{k: v for k, v in frames.items() if k != "signal_matrix"},
                benchmark_dict=benchmarks, benchmark_names="000852",
                rolling_window=rolling_window, plot_image_kind=None)
            total = time.perf_counter() - t0
        if best is None or total < best[0]:
            best = (total, dict(timer.spent), result)
    total, spent, result = best
    engine_only = spent["calc_strategy_vwap_daily_return"] - spent["_build_market_arrays"]
    steps = [("market arrays (_build_market_arrays)", spent["_build_market_arrays"]),
             ("smoothing", spent["_smooth_strategy_weights"]),
             ("engine (without market arrays)", engine_only),
             ("performance frame", spent["_build_total_backtesting_frame"]),
             ("statistics (both calls)", spent["calc_strategy_stats"])]
    rest = total - sum(t for _, t in steps)
    print(f"\nrun_strategy_backtest_core, rolling_window={rolling_window}, no charts: "
          f"{total * 1e3:.1f} ms")
    for label, t in steps + [("alignment, cut, benchmark join and summary", rest)]:
        print(f"  {label:<44s} {t * 1e3:9.1f} ms  {100 * t / total:5.1f} %")
    print(f"  days returned {len(result.daily_return)}, annual_return "
          f"{result.stats['annual_return']:.3f}, holding_count {result.stats['holding_count']:.1f}")


MARKET_KEYS = ("prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr",
               "sell_price_arr", "split_arr", "dividend_arr")


def bench_realistic(frames, ref_module, repeat, layout):
    """The public call on the realistic input against the kernel alone, the
    one-pass read and the numpy rule; the results with 1, 2 and all threads."""
    args = dict(frames, total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE)
    # What the public call hands the kernel: the weights read in place through
    # the rows of the dates that trade, the market matrices through positions.
    signal = frames["signal_matrix"]
    w = signal.to_numpy(dtype=float, copy=False)
    has = ~np.isnan(w[:-1]).all(axis=1)
    signal_rows = np.flatnonzero(has)
    pnl_index = signal.index[signal_rows + 1]
    market = _core._build_market_arrays(pnl_index, signal.columns,
                                        *(frames[k] for k in list(frames)[1:]))
    sources = [market._source(k) for k in MARKET_KEYS]
    public_time, public_out, kernel_time, cash = best_pair(
        lambda: portfolio.calc_strategy_vwap_daily_return(**args),
        lambda: ref_module.kernel(w, signal_rows, sources, TOTAL_MONEY, FEE, RULE_FEE,
                                  float(LOT), 0), repeat + 3)
    assert (cash / TOTAL_MONEY).tobytes() == public_out.to_numpy().tobytes()
    # The one-pass read of the nine arrays of the run's shape, in the layout.
    order = "F" if layout.startswith("pandas") else "C"
    arrays = [np.asarray(w[signal_rows], order=order)]
    arrays += [np.asarray(market[k], order=order) for k in MARKET_KEYS]
    kernel_read_time, _, one_pass_time, _ = best_pair(
        lambda: ref_module.kernel(w, signal_rows, sources, TOTAL_MONEY, FEE, RULE_FEE,
                                  float(LOT), 0),
        lambda: ref_module.one_pass(*arrays), repeat + 3)
    del arrays
    numpy_time, numpy_out = best_of(lambda: numpy_reference(**args), 1)
    diff = float(np.max(np.abs(public_out.to_numpy() - numpy_out.to_numpy())))

    saved = portfolio._engine_threads()
    by_threads = {}
    try:
        for n in (1, 2, saved):
            portfolio._engine_threads(n)
            t, out = best_of(lambda: portfolio.calc_strategy_vwap_daily_return(**args), repeat)
            by_threads[n] = (t, out.to_numpy().tobytes())
    finally:
        portfolio._engine_threads(0)
    identical = len({b for _, b in by_threads.values()}) == 1

    print(f"\n[{layout} layout] realistic input: {len(public_out)} trading dates x "
          f"{signal.shape[1]} stocks")
    line("public call vs kernel alone", public_time, kernel_time, "kernel    ")
    line("kernel vs one-pass read of the 9 arrays", kernel_read_time, one_pass_time,
         "one-pass  ")
    line("public call vs numpy rule", public_time, numpy_time, "numpy rule")
    print(f"  public call / kernel            {public_time / kernel_time:6.2f}x (goal <= 1.2x)")
    print(f"  kernel / one-pass read          {kernel_read_time / one_pass_time:6.2f}x "
          "(goal <= 1.5x)")
    print(f"  numpy rule / public call        {numpy_time / public_time:6.2f}x (goal >= 15x)")
    print(f"  max |public - numpy| daily return   {diff:.3e}")
    print("  threads " + ", ".join(f"{n}: {t * 1e3:.1f} ms" for n, (t, _) in by_threads.items())
          + f"; results bit-identical: {'yes' if identical else 'NO'}")
    return {"public": public_time, "kernel": kernel_time, "kernel_read": kernel_read_time,
            "one_pass": one_pass_time, "numpy": numpy_time, "identical": identical}


def bench_realistic_run(frames, repeat):
    """run_strategy_backtest_core without charts against the public engine call."""
    rng = np.random.default_rng(11)
    dates = frames["close_price"].index
    benchmarks = {code: pd.Series(rng.normal(0.0003, 0.012, len(dates)), index=dates,
                                  name="composite_return")
                  for code in ("000852", "000300", "000905")}
    run_time, _, public_time, _ = best_pair(
        lambda: portfolio.run_strategy_backtest_core(
            strategy_matrix=frames["signal_matrix"],
            **{k: v for k, v in frames.items() if k != "signal_matrix"},
            benchmark_dict=benchmarks, benchmark_names="000852", plot_image_kind=None),
        lambda: portfolio.calc_strategy_vwap_daily_return(
            **frames, total_money=TOTAL_MONEY, fee=FEE, rule_fee=RULE_FEE), repeat + 3)
    print("\n[pandas (stock-major) layout] realistic input, whole run")
    line("run without charts vs public engine call", run_time, public_time, "engine    ")
    print(f"  run / public engine call        {run_time / public_time:6.2f}x (goal <= 1.5x)")
    return {"run": run_time, "public": public_time}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()

    ref_module = build_reference_module()
    print(f"engine threads: {portfolio._engine_threads()}")
    print(f"realistic data: {opts.days} dates x {opts.stocks} stocks of a store of "
          f"{opts.days + 100} x {opts.stocks + 200}", flush=True)
    frames = make_realistic(opts.days, opts.stocks)
    real = {"stock-major": bench_realistic(frames, ref_module, opts.repeat,
                                           "pandas (stock-major)")}
    run_real = bench_realistic_run(frames, opts.repeat)
    row_major = {k: pd.DataFrame(np.ascontiguousarray(v.to_numpy()), index=v.index,
                                 columns=v.columns, copy=False) for k, v in frames.items()}
    real["row-major"] = bench_realistic(row_major, ref_module, opts.repeat,
                                        "row-major (date-major)")
    del row_major, frames
    gc.collect()

    print(f"\ndata: {opts.days} dates x {opts.stocks} stocks, dense random weights", flush=True)
    frames = make_market(opts.days, opts.stocks)
    # pandas keeps each block stock-major; a matrix read from a row-major file
    # is date-major. The engine reads both in place.
    results = {"stock-major": bench_engine(frames, ref_module, opts.repeat,
                                           "pandas (stock-major)")}
    row_major = {k: pd.DataFrame(np.ascontiguousarray(v.to_numpy()), index=v.index,
                                 columns=v.columns, copy=False) for k, v in frames.items()}
    results["row-major"] = bench_engine(row_major, ref_module, opts.repeat,
                                        "row-major (date-major)")
    del row_major
    bench_run(frames, opts.repeat, 0)
    bench_run(frames, max(1, opts.repeat - 1), 5)
    print("\ngoals on the realistic input")
    sm, rm = real["stock-major"], real["row-major"]
    checks = [
        ("public call / kernel <= 1.2 (stock-major)", sm["public"] / sm["kernel"] <= 1.2),
        ("public call / kernel <= 1.2 (row-major)", rm["public"] / rm["kernel"] <= 1.2),
        ("kernel / one-pass read <= 1.5 (stock-major)", sm["kernel_read"] / sm["one_pass"] <= 1.5),
        ("kernel / one-pass read <= 1.5 (row-major)", rm["kernel_read"] / rm["one_pass"] <= 1.5),
        ("run / public engine call <= 1.5", run_real["run"] / run_real["public"] <= 1.5),
        ("numpy rule / public call >= 15 (stock-major)", sm["numpy"] / sm["public"] >= 15),
        ("numpy rule / public call >= 15 (row-major)", rm["numpy"] / rm["public"] >= 15),
        ("1, 2 and all threads bit-identical", sm["identical"] and rm["identical"]),
    ]
    for name, ok in checks:
        print(f"  {name:<48s} {'met' if ok else 'NOT met'}")
    print("\ngoals on dense weights")
    for layout, r in results.items():
        checks = [("agreement <= 1e-12", r["diff"] <= 1e-12),
                  (">= 3x numpy", r["numpy"] / r["engine"] >= 3),
                  ("kernel <= 1.5x one-pass read", r["kernel"] / r["one_pass"] <= 1.5)]
        print(f"  {layout:<12s} " + ", ".join(f"{name}: {'met' if ok else 'NOT met'}"
                                             for name, ok in checks))


if __name__ == "__main__":
    main()
