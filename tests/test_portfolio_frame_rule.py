"""The joined table and its performance frame agree exactly with the table rule."""

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _portfolio as pf


def table_rule(joined):
    """The frame's rule in whole-column pandas operations."""
    total = joined.dropna()
    if total.empty:
        return total
    daily, composite = total["daily_return"], total["composite_return"]
    extra = daily - composite
    total["extra_daily_return"] = extra
    nav = daily.cumsum() + 1.0
    long_nav = nav / nav.iloc[0]
    total["long"] = long_nav
    first_close = total["close"].iloc[0]
    total["close_net_value"] = (total["close"] / first_close if first_close != 0
                                else composite.cumsum() + 1.0)
    total["max_drowdown"] = long_nav - long_nav.expanding().max()
    extra_cum = extra.cumsum()
    total["extra_return"] = extra_cum - extra_cum.iloc[0]
    level = total["extra_return"] + 1.0
    total["extra_max_drowdown"] = level - level.expanding().max()
    return total


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("order", [["daily_return", "close", "composite_return"],
                                   ["daily_return", "composite_return", "close"]])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_frame_matches_the_rule_on_awkward_data(seed, order):
    # missing values in every column, infinite returns of both signs, a zero first close
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 60))
    daily = rng.normal(0, 0.02, n)
    composite = rng.normal(0, 0.01, n)
    close = 1 + np.cumsum(composite)
    for values in (daily, composite, close):
        values[rng.random(n) < 0.1] = np.nan
    daily[rng.random(n) < 0.05 * (seed % 3)] = np.inf
    daily[rng.random(n) < 0.05 * (seed % 2)] = -np.inf
    composite[rng.random(n) < 0.03 * (seed % 2)] = np.inf
    if seed % 4 == 0:
        close[0] = 0.0
    index = [f"2024{i:04d}" for i in range(n)]
    joined = pd.DataFrame({"daily_return": daily, "composite_return": composite,
                           "close": close}, index=index)[order]
    ours = pf._build_total_backtesting_frame(joined)
    pd.testing.assert_frame_equal(ours, table_rule(joined.copy()), check_exact=True)


def joined_by_tables(daily_return, entry):
    """The run's join of its daily returns with the primary benchmark, as table operations."""
    df = pd.DataFrame({"daily_return": daily_return})
    bm = entry.astype(float).replace([np.inf, -np.inf], np.nan).fillna(0.0)
    benchmark = pd.DataFrame({"close": bm.cumsum().add(1.0), "composite_return": bm})
    benchmark = benchmark[benchmark.index >= df.index.min()]
    benchmark = benchmark[benchmark.index <= df.index.max()]
    return pd.concat([df, benchmark], axis=1, join="inner")


@pytest.mark.parametrize("names", [(None, None), ("date", "date"), ("date", None),
                                   (None, "trade_date")])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_benchmark_join_matches_the_table_rule(names, seed, monkeypatch):
    rng = np.random.default_rng(seed)
    all_dates = [f"2024{i:04d}" for i in range(80)]
    strategy_dates = pd.Index(all_dates[10:60], name=names[0])
    bm_dates = [d for d in all_dates[int(rng.integers(0, 20)):int(rng.integers(50, 80))]
                if rng.random() > 0.15]
    values = rng.normal(0, 0.01, len(bm_dates))
    values[rng.random(len(values)) < 0.1] = np.nan
    values[rng.random(len(values)) < 0.05] = np.inf
    values[rng.random(len(values)) < 0.05] = -np.inf
    entry = pd.Series(values, index=pd.Index(bm_dates, name=names[1]))
    # a run whose engine gives these returns, so that only the join is looked at
    returns = pd.Series(rng.normal(0, 0.02, len(strategy_dates)), index=strategy_dates)
    monkeypatch.setattr(pf, "calc_strategy_vwap_daily_return", lambda **kw: returns)
    seen = []
    frame = pf._build_total_backtesting_frame

    def spy(joined):
        seen.append(joined)
        return frame(joined)

    monkeypatch.setattr(pf, "_build_total_backtesting_frame", spy)
    weights = pd.DataFrame({"A": 0.1}, index=strategy_dates)
    market = pd.DataFrame({"A": 1.0}, index=strategy_dates)
    pf.run_strategy_backtest_core(weights, market > 0, market < 0, market, market, market,
                                  market, market, market, benchmark_dict={"000852": entry},
                                  plot_image_kind=None)
    expected = joined_by_tables(returns.rename_axis(names[0]), entry)
    pd.testing.assert_frame_equal(seen[0], expected, check_exact=True)
    assert seen[0].index.name == expected.index.name


def summary_by_tables(benchmark_dict, total):
    rows = []
    for name, entry in benchmark_dict.items():
        aligned = entry.reindex(total.index).dropna()
        common = aligned.index
        if len(common) == 0:
            continue
        excess = total["daily_return"].loc[common] - aligned.loc[common]
        cum = excess.cumsum()
        rows.append({"benchmark_name": name,
                     "benchmark_annual_return": aligned.loc[common].mean() * 252,
                     "excess_annual_return": excess.mean() * 252,
                     "excess_sharpe": pf.safe_sharpe(excess, periods=252),
                     "excess_max_dd": (cum - cum.cummax()).min()})
    return pd.DataFrame(rows)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_benchmark_summary_matches_the_table_rule(seed, monkeypatch):
    rng = np.random.default_rng(seed)
    dates = pd.Index([f"2024{i:04d}" for i in range(70)])
    returns = pd.Series(rng.normal(0, 0.02, 70), index=dates)
    monkeypatch.setattr(pf, "calc_strategy_vwap_daily_return", lambda **kw: returns)

    def entry(start, stop, p_gap=0.2, p_nan=0.1, p_inf=0.0):
        picked = [d for d in dates[start:stop] if rng.random() > p_gap]
        values = rng.normal(0, 0.01, len(picked))
        values[rng.random(len(values)) < p_nan] = np.nan
        values[rng.random(len(values)) < p_inf] = np.inf
        return pd.Series(values, index=pd.Index(picked))

    benchmarks = {
        "000852": entry(0, 70),
        "000300": entry(20, 50, p_inf=0.05),
        "elsewhere": pd.Series([0.01], index=["20990101"]),  # no common date: no row
        "000905": entry(5, 65).astype(object),  # not float64: the table operations
        "000016": entry(0, 70, p_gap=0.0, p_nan=0.0).rename("daily_return"),
    }
    weights = pd.DataFrame({"A": 0.1}, index=dates)
    market = pd.DataFrame({"A": 1.0}, index=dates)
    res = pf.run_strategy_backtest_core(weights, market > 0, market < 0, market, market, market,
                                        market, market, market, benchmark_dict=benchmarks,
                                        plot_image_kind=None)
    total = pd.DataFrame({"daily_return": res.daily_return})
    expected = summary_by_tables(benchmarks, total)
    assert list(res.benchmark_summary["benchmark_name"]) == ["000852", "000300", "000905",
                                                             "000016"]
    pd.testing.assert_frame_equal(res.benchmark_summary, expected, check_exact=True)
