"""Weight smoothing, the performance frame and the strategy statistics."""

import math

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _portfolio as pf

NAN = float("nan")
COMPUTED_ORDER = ["annual_return", "long_sharp", "max_dd", "benchmark_annual_return",
                  "benchmark_sharp", "extra_annual_return", "extra_sharp", "extra_max_dd",
                  "return_corr", "win_rate", "excess_win_rate", "holding_count", "turnover"]
MISSING_ORDER = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp",
                 "extra_max_dd", "benchmark_annual_return", "benchmark_sharp", "return_corr",
                 "win_rate", "excess_win_rate", "holding_count", "turnover"]
FRAME_COLUMNS = ["daily_return", "composite_return", "long", "close_net_value", "max_drowdown",
                 "extra_return", "extra_max_drowdown", "extra_daily_return"]


def days(n):
    return [f"2024{m:02d}{d:02d}" for m in range(1, 13) for d in range(1, 29)][:n]


# ------------------------------------------------------------------- smoothing


@pytest.fixture
def weights():
    return pd.DataFrame({"A": [0.2, np.nan, 0.4, 0.0, 0.6, 0.2, 0.1, np.nan, 0.3, 0.5],
                         "B": [-0.1] * 10}, index=days(10))


@pytest.mark.parametrize("window", [0, 1, -3, True, np.int64(1), 1.9])
def test_no_smoothing_returns_the_matrix_itself(weights, window):
    assert pf._smooth_strategy_weights(weights, window) is weights


@pytest.mark.parametrize("window, used", [(3, 3), (2.9, 2), (np.int32(4), 4), (np.float64(5.5), 5)])
def test_trailing_mean_of_the_window(weights, window, used):
    out = pf._smooth_strategy_weights(weights, window)
    assert list(out.index) == days(10)[used - 1:]
    filled = weights.fillna(0.0).to_numpy()
    for pos, label in enumerate(out.index):
        row = pos + used - 1
        mean = filled[row - used + 1:row + 1].mean(axis=0)
        for j, col in enumerate(out.columns):
            if mean[j] == 0:
                assert math.isnan(out.loc[label, col])
            else:
                assert out.loc[label, col] == pytest.approx(mean[j], rel=1e-12)


def test_smoothing_edge_cases():
    idx = days(6)
    m = pd.DataFrame({"flat": [0.25] * 6, "late": [np.nan, np.nan, 0.3, 0.3, 0.3, 0.3],
                      "none": [np.nan, 0.0, np.nan, 0.0, np.nan, np.nan]}, index=idx)
    out = pf._smooth_strategy_weights(m, 3)
    assert list(out.index) == idx[2:]
    assert out["flat"].tolist() == pytest.approx([0.25] * 4)
    assert out["late"].tolist() == pytest.approx([0.1, 0.2, 0.3, 0.3])
    # a window of zeros and missing values is reported missing, and the row stays
    assert out["none"].isna().all()
    longer = pf._smooth_strategy_weights(m, 7)
    assert longer.empty and list(longer.columns) == list(m.columns)


@pytest.mark.parametrize("value, got", [("5", "str"), (None, "NoneType"), ([3], "list")])
def test_smoothing_window_type_error(weights, value, got):
    with pytest.raises(TypeError) as info:
        pf._smooth_strategy_weights(weights, value)
    assert str(info.value) == (
        f"Argument 'rolling_window' has incorrect type (expected int, got {got})")


def test_smoothing_window_conversion_errors(weights):
    with pytest.raises(ValueError):
        pf._smooth_strategy_weights(weights, float("nan"))
    with pytest.raises(OverflowError):
        pf._smooth_strategy_weights(weights, float("inf"))


# ------------------------------------------------------------ performance frame


def joined(daily, composite, close=None, order="bench"):
    data = {"daily_return": daily}
    if order == "bench":
        if close is not None:
            data["close"] = close
        data["composite_return"] = composite
    else:
        data["composite_return"] = composite
        if close is not None:
            data["close"] = close
    return pd.DataFrame(data, index=days(len(daily)))


def test_net_values_and_drawdowns():
    total = pf._build_total_backtesting_frame(
        joined([0.01, 0.02, -0.01], [0.0, 0.01, 0.0], [1.0, 1.01, 1.01]))
    assert list(total.columns) == ["daily_return", "close", "composite_return",
                                   "extra_daily_return", "long", "close_net_value",
                                   "max_drowdown", "extra_return", "extra_max_drowdown"]
    assert total["long"].tolist() == pytest.approx([1.0, 1.03 / 1.01, 1.02 / 1.01])
    assert total["max_drowdown"].tolist() == pytest.approx([0.0, 0.0, 1.02 / 1.01 - 1.03 / 1.01])
    assert total["extra_daily_return"].tolist() == pytest.approx([0.01, 0.01, -0.01])
    assert total["extra_return"].tolist() == pytest.approx([0.0, 0.01, 0.0])
    assert total["extra_max_drowdown"].tolist() == pytest.approx([0.0, 0.0, -0.01])
    assert total["close_net_value"].tolist() == pytest.approx([1.0, 1.01, 1.01])


def test_flat_benchmark_frame():
    total = pf._build_total_backtesting_frame(
        joined([0.01, -0.02], [0.0, 0.0], [1.0, 1.0], order="flat"))
    assert list(total.columns[:3]) == ["daily_return", "composite_return", "close"]
    assert total["close_net_value"].tolist() == [1.0, 1.0]
    assert total["extra_daily_return"].tolist() == total["daily_return"].tolist()


@pytest.mark.parametrize("close, expected", [
    ([1.05, 1.071], [1.0, 1.071 / 1.05]),        # rebased to its first value
    ([0.0, 1.02], [1.0 + 0.01, 1.0 + 0.01 + 0.02]),  # first value 0: running sum, not rebased
])
def test_benchmark_net_value(close, expected):
    total = pf._build_total_backtesting_frame(joined([0.0, 0.0], [0.01, 0.02], close))
    assert total["close_net_value"].tolist() == pytest.approx(expected)


def test_missing_close_column_is_derived_after_long():
    total = pf._build_total_backtesting_frame(
        pd.DataFrame({"daily_return": [0.01, 0.0], "composite_return": [0.02, 0.01]},
                     index=days(2)))
    assert list(total.columns) == ["daily_return", "composite_return", "extra_daily_return",
                                   "long", "close", "close_net_value", "max_drowdown",
                                   "extra_return", "extra_max_drowdown"]
    assert total["close"].tolist() == pytest.approx([1.02, 1.03])
    assert total["close_net_value"].tolist() == pytest.approx([1.0, 1.03 / 1.02])


def test_incomplete_rows_are_dropped_before_the_running_sums():
    src = joined([0.01, np.nan, 0.02, 0.03], [0.0, 0.0, np.nan, 0.0], [1.0, 1.0, 1.0, np.nan])
    src.loc[days(4)[3], "close"] = np.nan
    frame = joined([0.01, 0.5, 0.02, -0.01, 0.04], [0.0] * 5, [1.0, 1.0, np.nan, 1.0, 1.0])
    total = pf._build_total_backtesting_frame(frame)
    assert list(total.index) == [days(5)[i] for i in (0, 1, 3, 4)]
    assert total["long"].tolist() == pytest.approx(
        [1.0, 1.51 / 1.01, 1.50 / 1.01, 1.54 / 1.01])
    all_missing = pf._build_total_backtesting_frame(src.iloc[[1]])
    assert all_missing.empty and list(all_missing.columns) == list(src.columns)


def test_one_row_frame_and_unchanged_input():
    src = joined([0.03], [0.01], [1.2])
    before = src.copy()
    total = pf._build_total_backtesting_frame(src)
    pd.testing.assert_frame_equal(src, before)
    row = total.iloc[0]
    assert (row["long"], row["close_net_value"], row["max_drowdown"], row["extra_return"],
            row["extra_max_drowdown"]) == (1.0, 1.0, 0.0, 0.0, 0.0)


def test_frame_without_needed_column_raises_key_error():
    with pytest.raises(KeyError, match="composite_return"):
        pf._build_total_backtesting_frame(pd.DataFrame({"daily_return": [0.1]}, index=days(1)))


# ----------------------------------------------------------------- statistics


def perf(daily, composite):
    return pf._build_total_backtesting_frame(
        joined(daily, composite, list(1.0 + np.cumsum(composite))))


def sharpe(values):
    values = np.asarray(values, dtype=float)
    return values.mean() / values.std(ddof=1) * math.sqrt(252)


def test_statistics_by_hand():
    daily = [0.01, -0.02, 0.03, 0.0]
    composite = [0.005, -0.01, 0.0, 0.01]
    signal = pd.DataFrame({"A": [0.5, 0.5], "B": [0.5, np.nan], "C": [np.nan, 0.5]},
                          index=days(2))
    stats = pf.calc_strategy_stats(perf(daily, composite), signal)
    assert list(stats) == COMPUTED_ORDER
    assert all(type(v) is float for v in stats.values())
    years = 4 / 252
    long_end = (1 + sum(daily)) / (1 + daily[0])
    excess = np.subtract(daily, composite)
    assert stats["annual_return"] == pytest.approx((long_end - 1) / years * 100)
    assert stats["benchmark_annual_return"] == pytest.approx(
        ((1 + sum(composite)) / (1 + composite[0]) - 1) / years * 100)
    assert stats["extra_annual_return"] == pytest.approx((excess.sum() - excess[0]) / years * 100)
    assert stats["long_sharp"] == pytest.approx(sharpe(daily))
    assert stats["benchmark_sharp"] == pytest.approx(sharpe(composite))
    assert stats["extra_sharp"] == pytest.approx(sharpe(excess))
    # long: 1, 0.99/1.01, 1.02/1.01, 1.02/1.01 -> deepest fall 0.02/1.01 from the start
    assert stats["max_dd"] == pytest.approx(0.02 / 1.01)
    assert stats["return_corr"] == pytest.approx(np.corrcoef(daily, composite)[0, 1])
    assert stats["win_rate"] == 0.5  # a return of exactly 0 is no win
    assert stats["excess_win_rate"] == 0.5
    assert stats["holding_count"] == 2.0
    assert stats["turnover"] == 0.5


@pytest.mark.parametrize("frame", [
    pd.DataFrame(columns=FRAME_COLUMNS),
    pd.DataFrame({c: [np.nan] for c in FRAME_COLUMNS}, index=days(1)),
    pd.DataFrame(index=days(0)),
])
@pytest.mark.parametrize("signal", [None, pd.DataFrame({"A": [0.1]})])
def test_nothing_to_evaluate_gives_all_missing_in_its_own_order(frame, signal):
    stats = pf.calc_strategy_stats(frame, signal)
    assert list(stats) == MISSING_ORDER
    assert all(isinstance(v, float) and math.isnan(v) for v in stats.values())


def test_one_year_of_rows():
    daily = [0.0] * 251 + [0.10]
    stats = pf.calc_strategy_stats(perf(daily, [0.0] * 252), None)
    assert stats["annual_return"] == pytest.approx(10.0)
    assert math.isnan(stats["holding_count"]) and math.isnan(stats["turnover"])


def test_one_row():
    stats = pf.calc_strategy_stats(perf([0.02], [0.01]), pd.DataFrame({"A": [0.0, np.nan]}).iloc[:1])
    assert stats["annual_return"] == 0.0 and stats["extra_annual_return"] == 0.0
    assert math.isnan(stats["return_corr"]) and math.isnan(stats["long_sharp"])
    assert stats["win_rate"] == 1.0
    assert stats["holding_count"] == 1.0  # a zero weight counts
    assert math.isnan(stats["turnover"])


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # pandas' corr of infinities
def test_infinite_returns_leave_the_finite_figures():
    frame = perf([0.01, 0.02], [0.0, 0.0])
    frame["daily_return"] = [np.inf, np.inf]
    stats = pf.calc_strategy_stats(frame, None)
    assert math.isnan(stats["win_rate"]) and math.isnan(stats["long_sharp"])


def test_weight_figures_use_every_row_in_order():
    signal = pd.DataFrame({"A": [0.2, np.inf, np.nan, 0.2], "B": [0.0, 0.1, 0.3, np.nan]},
                          index=["20240105", "20240101", "20240103", "20240102"])
    stats = pf.calc_strategy_stats(perf([0.01, 0.0], [0.0, 0.0]), signal)
    assert stats["holding_count"] == (2 + 1 + 1 + 1) / 4
    big = np.finfo(float).max
    steps = [abs(big - 0.2) + 0.1, big + 0.2, 0.2 + 0.3]
    with np.errstate(over="ignore"):
        assert stats["turnover"] == pytest.approx(np.mean(steps) / 2.0)
    no_columns = pd.DataFrame(index=days(3))
    stats = pf.calc_strategy_stats(perf([0.01], [0.0]), no_columns)
    assert (stats["holding_count"], stats["turnover"]) == (0.0, 0.0)


def test_statistics_read_safe_sharpe_and_the_constant_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(pf, "safe_sharpe", lambda s, periods: calls.append(periods) or 1.5)
    monkeypatch.setattr(pf, "TRADING_DAYS_PER_YEAR", 126)
    stats = pf.calc_strategy_stats(perf([0.01, 0.02], [0.0, 0.01]), None)
    assert calls == [126, 126, 126]
    assert stats["long_sharp"] == stats["benchmark_sharp"] == stats["extra_sharp"] == 1.5
    assert stats["annual_return"] == pytest.approx((1.03 / 1.01 - 1) / (2 / 126) * 100)


def test_missing_column_and_bad_weights_raise():
    frame = perf([0.01], [0.0]).drop(columns="max_drowdown")
    with pytest.raises(KeyError, match="max_drowdown"):
        pf.calc_strategy_stats(frame, None)
    with pytest.raises(ValueError):
        pf.calc_strategy_stats(perf([0.01], [0.0]), pd.DataFrame({"A": ["x"]}))
