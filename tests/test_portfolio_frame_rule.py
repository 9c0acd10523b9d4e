"""The performance frame of the joined table agrees exactly with the table rule."""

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
