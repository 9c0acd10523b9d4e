"""Factor-group backtest core: grouping, one-pass group trading, rank IC, result and chart."""

import math

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as pf

MONEY = 2e6


def calendar(n):
    return pd.bdate_range("2024-01-02", periods=n).strftime("%Y%m%d")


def awkward_market(n_days=40, n_stocks=23, seed=3, fortran=False, kind=None):
    """Market tables with limit days, suspensions, splits and dividends, plus a factor
    (of `kind`, see factor_kind, in the normal factor's gaps)."""
    rng = np.random.default_rng(seed)
    dates = calendar(n_days)
    codes = [f"{600000 + j:06d}" for j in range(n_stocks)]
    start = rng.uniform(4.0, 60.0, n_stocks)
    closes = start * np.exp(np.cumsum(rng.normal(0.0, 0.03, (n_days + 1, n_stocks)), axis=0))
    close, prev = closes[1:].copy(), closes[:-1].copy()
    buy = prev + (close - prev) * rng.uniform(0.2, 0.8, close.shape)
    sell = prev + (close - prev) * rng.uniform(0.2, 0.8, close.shape)
    suspended = rng.random(close.shape) < 0.06
    for arr in (close, buy, sell):
        arr[suspended] = np.nan
    prev[1:][suspended[:-1]] = np.nan
    limit_up = rng.random(close.shape) < 0.08
    limit_down = rng.random(close.shape) < 0.08
    split = np.full(close.shape, np.nan)
    split[rng.random(close.shape) < 0.02] = 1.5
    dividend = np.full(close.shape, np.nan)
    paid = rng.random(close.shape) < 0.03
    dividend[paid] = rng.uniform(0.05, 0.8, paid.sum())
    valid = np.where(np.isfinite(close), 1.0, np.nan)
    factor = rng.normal(size=close.shape)
    factor[rng.random(close.shape) < 0.1] = np.nan
    factor[rng.random(close.shape) < 0.1] = 0.25  # ties
    factor[5] = np.nan  # a date without any factor value keeps the groups
    forward = pd.DataFrame(rng.normal(size=close.shape)).rank(axis=1).to_numpy()
    if kind is not None:
        factor = np.where(np.isnan(factor), np.nan,
                          factor_kind(kind, np.random.default_rng(seed + 1), close.shape))

    def frame(values):
        values = np.asfortranarray(values) if fortran else np.ascontiguousarray(values)
        return pd.DataFrame(values, index=pd.Index(dates, name="DataDate"), columns=codes)

    tables = {
        "can_buy_stock": frame(~limit_up & ~suspended),
        "cant_sell_stock": frame(limit_down | suspended),
        "split_factor": frame(split), "dividend_factor": frame(dividend),
        "close_price": frame(close), "prev_close": frame(prev),
        "buy_price": frame(buy), "sell_price": frame(sell),
    }
    # A sparse factor: some market dates have no factor row at all.
    factor_frame = frame(factor).drop(index=[dates[i] for i in (9, 10, 21) if i < n_days])
    return factor_frame, frame(valid), frame(forward), tables


def factor_kind(kind, rng, shape):
    """Factor values of a kind users rank, some shaped so that most of a row's
    values share one narrow slice of the row's range."""
    k, n = shape
    one_per_row = (np.arange(k), rng.integers(0, n, k))
    if kind == "one extreme per date":
        values = rng.normal(size=shape)
        values[one_per_row] = 1e12
    elif kind == "log-normal sigma 3":
        values = np.exp(3.0 * rng.normal(size=shape))
    elif kind == "price-earnings-like":
        values = rng.uniform(5.0, 60.0, shape)
        wild = rng.random(shape) < 0.01
        values[wild] = rng.choice([-1.0, 1.0], wild.sum()) * rng.uniform(1e3, 5e4, wild.sum())
    elif kind == "bunched within 1e-10":
        values = 1.0 + rng.random(shape) * 1e-10
    elif kind == "subnormal steps":  # a range too narrow to be scaled
        values = rng.integers(-50, 50, shape) * 5e-324
    elif kind == "few distinct values":
        values = rng.integers(0, 10, shape).astype(float)
    elif kind == "all equal":
        values = np.full(shape, 3.5)
    elif kind == "90% missing":
        values = np.where(rng.random(shape) < 0.9, np.nan, rng.normal(size=shape))
    elif kind == "both signs near the largest double":  # the range overflows
        values = rng.normal(size=shape)
        values[:, :2] = [1.7e308, -1.7e308]
        values[::3, 2] = -1.0e308
    elif kind == "giant, distinct rest, specials":
        # All but one finite value in a sliver of the range, distinct, among
        # NaN, +-inf and both zeros.
        values = rng.normal(size=shape)
        values[one_per_row] = 1e12
        special = rng.random(shape)
        values[special < 0.15] = 0.0
        values[special < 0.10] = -0.0
        values[special < 0.06] = np.inf
        values[special < 0.04] = -np.inf
        values[special < 0.02] = np.nan
    elif kind == "giant, tied rest, specials":
        # The same sliver holding long runs of exact ties, -0.0 among 0.0;
        # the giant above the rest on some dates, below on others.
        values = rng.integers(-2, 3, shape).astype(float)
        values[rng.random(shape) < 0.5] *= -1.0  # -0.0 and 0.0 in one run of ties
        values[one_per_row] = np.where(np.arange(k) % 2 == 0, 1e12, -1e12)
        special = rng.random(shape)
        values[special < 0.06] = np.inf
        values[special < 0.04] = -np.inf
        values[special < 0.02] = np.nan
    else:
        raise ValueError(kind)
    return values


FACTOR_KINDS = ["one extreme per date", "log-normal sigma 3", "price-earnings-like",
                "bunched within 1e-10", "subnormal steps", "few distinct values", "all equal",
                "90% missing", "both signs near the largest double",
                "giant, distinct rest, specials", "giant, tied rest, specials"]


def pandas_rank_ic(factor, valid, forward):
    """Spearman correlation of the finite factor in the universe with the finite
    forward values, date by date, with pandas."""
    forward = forward.reindex_like(factor)
    f = factor.where(np.isfinite(factor) & valid.reindex_like(factor).notna()
                     & np.isfinite(forward))
    r = forward.where(f.notna())
    return f.rank(axis=1).corrwith(r.rank(axis=1), axis=1)


def assert_rank_ic_close(ic, expected):
    assert ic.index.equals(expected.index)
    for date, value in ic.items():
        if np.isnan(expected[date]):
            assert np.isnan(value)
        else:
            assert value == pytest.approx(expected[date], rel=1e-12, abs=1e-15)


def core(factor, valid, tables, **kwargs):
    args = dict(factor_matrix=factor, industry_matrix=None, close_price_valid=valid,
                benchmark_dict=None, forward_return_rank_cache=None, open_price=None,
                plot_save_path=None, total_money=MONEY, **tables)
    args.update(kwargs)
    return _core.run_alpha_vwap_backtest_core(**args)


def reference_weights(factor, valid, dates, group_num, ascending):
    """Each group's weight matrix on the calendar, built with pandas alone."""
    f = factor.loc[factor.index.isin(dates)]
    v = valid.reindex(index=f.index, columns=f.columns)
    ok = np.isfinite(f) & v.notna() & (v != 0)
    rank = f.where(ok).rank(axis=1, method="first", ascending=ascending) - 1
    n = ok.sum(axis=1)
    rank, n = rank[n > 0], n[n > 0]
    group = np.floor(rank.mul(group_num).div(n, axis=0))
    out = []
    for g in range(group_num):
        member = (group == g).astype(float)
        size = member.sum(axis=1)
        w = member.div(size.where(size > 0), axis=0).fillna(0.0)
        cal = dates[dates.get_loc(w.index[0]):]
        out.append(w.reindex(cal).ffill())
    return out


@pytest.mark.parametrize("ascending", [False, True])
@pytest.mark.parametrize("group_num, fortran", [(3, False), (5, True), (7, False)])
def test_each_group_trades_exactly_like_its_own_weight_matrix(group_num, fortran, ascending):
    factor, valid, _, tables = awkward_market(fortran=fortran)
    res = core(factor, valid, tables, group_num=group_num, ascending=ascending)
    dates = tables["close_price"].index
    weights = reference_weights(factor, valid, dates, group_num, ascending)
    daily = res.group_daily_return
    assert list(daily.columns) == list(range(1, group_num + 1))
    for g, w in enumerate(weights, start=1):
        expected = pf.calc_strategy_vwap_daily_return(
            signal_matrix=w, total_money=MONEY, **tables)
        assert daily.index.equals(expected.index)
        # Same rule, same summation order: identical to the last bit.
        np.testing.assert_array_equal(daily[g].to_numpy(), expected.to_numpy())
        assert daily[g].abs().sum() > 0
    pd.testing.assert_frame_equal(res.group_cumulative_return, daily.cumsum())
    final = res.group_cumulative_return.iloc[-1]
    assert res.best_group == int(final.idxmax()) and final[res.best_group] == final.max()


@pytest.fixture
def default_threads():
    yield
    pf._engine_threads(0)


def test_groups_shared_among_threads_trade_like_their_weight_matrices(default_threads):
    # Big enough for the ranking and the trading to be split among threads, and
    # for many of the engine's stock chunks.
    factor, valid, forward, tables = awkward_market(n_days=60, n_stocks=4001, seed=5)
    res = core(factor, valid, tables, group_num=9, forward_return_rank_cache=forward)
    weights = reference_weights(factor, valid, tables["close_price"].index, 9, False)
    for g, w in enumerate(weights, start=1):
        expected = pf.calc_strategy_vwap_daily_return(signal_matrix=w, total_money=MONEY,
                                                      **tables)
        np.testing.assert_array_equal(res.group_daily_return[g].to_numpy(), expected.to_numpy())
    date = factor.index[7]
    pairs = pd.DataFrame({"f": factor.loc[date].where(valid.loc[date].notna()),
                          "r": forward.loc[date]}).dropna().rank()
    assert res.rank_ic[date] == pytest.approx(pairs["f"].corr(pairs["r"]), rel=1e-12)


@pytest.mark.parametrize("fortran", [False, True])
def test_group_results_are_the_same_for_every_thread_count(fortran, default_threads):
    factor, valid, forward, tables = awkward_market(n_days=60, n_stocks=4001, seed=5,
                                                    fortran=fortran)
    runs = {}
    for threads in (1, 2, 0):  # 0: all the machine's threads
        pf._engine_threads(threads)
        res = core(factor, valid, tables, group_num=9, forward_return_rank_cache=forward)
        runs[threads] = (res.group_daily_return.to_numpy().tobytes(),
                         res.group_daily_return.index.tolist(), res.rank_ic.to_numpy().tobytes())
    assert runs[1] == runs[2] == runs[0]
    assert len(runs[1][1]) > 50


def bits(values):
    """The float64 values' bytes: equal only if every bit is, the sign of 0 included."""
    return np.ascontiguousarray(values, dtype=np.float64).tobytes()


@pytest.mark.parametrize("fortran", [False, True])
def test_long_blocks_of_dates_on_one_thread_trade_like_the_weight_matrices(fortran,
                                                                          default_threads):
    # Big enough for one thread to read each stock's dates in blocks of the
    # longest length, the last one cut short and not a whole number of steps
    # of 16 dates.
    factor, valid, _, tables = awkward_market(n_days=600, n_stocks=2500, seed=14,
                                              fortran=fortran)
    pf._engine_threads(1)
    res = core(factor, valid, tables, group_num=3)
    weights = reference_weights(factor, valid, tables["close_price"].index, 3, False)
    for g, w in enumerate(weights, start=1):
        expected = pf.calc_strategy_vwap_daily_return(signal_matrix=w, total_money=MONEY,
                                                      **tables)
        assert bits(res.group_daily_return[g]) == bits(expected)
        assert (res.group_daily_return[g] != 0).sum() > 500


def awkward_case(case, fortran=False):
    """A market and factor where the ranking or the trading of groups takes an
    unusual turn: the factor, universe, forward ranks and tables, and the
    core's options."""
    options = dict(group_num=4, total_money=MONEY, ascending=False)
    if case in FACTOR_KINDS:
        # Rows of a few hundred stocks: long runs of values in one narrow slice.
        factor, valid, forward, tables = awkward_market(n_days=30, n_stocks=400, seed=23,
                                                        fortran=fortran, kind=case)
        options.update(group_num=6, ascending=case == "giant, tied rest, specials")
    elif case == "sticky sells":
        # Half the stock-dates may be bought but not sold: a stock leaving
        # its group stays held, often by several groups at once.
        factor, valid, forward, tables = awkward_market(n_days=30, n_stocks=300, seed=8,
                                                        fortran=fortran)
        rng = np.random.default_rng(8)
        blocked = tables["cant_sell_stock"].to_numpy() | (rng.random(valid.shape) < 0.5)
        tables["cant_sell_stock"] = tables["cant_sell_stock"].copy(deep=True)
        tables["cant_sell_stock"].iloc[:, :] = blocked
        options.update(group_num=7)
    elif case == "groups in one chunk":
        # The factor orders the stocks by column, flipped on some dates: each
        # group's stocks lie in one or two of the engine's chunks of stocks.
        factor, valid, forward, tables = awkward_market(n_days=30, n_stocks=700, seed=9,
                                                        fortran=fortran)
        order = np.tile(np.arange(700.0), (len(factor), 1))
        order[::4] *= -1.0
        factor = pd.DataFrame(order, index=factor.index, columns=factor.columns)
        options.update(group_num=5)
    elif case == "few stocks some dates":
        # On some dates the universe holds fewer stocks than there are groups.
        factor, valid, forward, tables = awkward_market(n_days=30, n_stocks=300, seed=10,
                                                        fortran=fortran)
        valid = valid.copy()
        valid.iloc[3::5, 2:] = np.nan
        options.update(group_num=6)
    elif case == "targets past 2^53 shares":
        # Prices near 0 make targets too large for whole numbers of shares to
        # add up exactly; they fall just before the dates where three threads
        # start their spans of dates (each starts from holdings worked out
        # from the date before, checked against the span before).
        factor, valid, forward, tables = awkward_market(n_days=40, n_stocks=300, seed=21,
                                                        fortran=fortran)
        tables = {key: frame.copy() for key, frame in tables.items()}
        for date in (15, 31):
            tables["prev_close"].iloc[date] *= 1e-13
            tables["can_buy_stock"].iloc[date + 1] = True
            tables["cant_sell_stock"].iloc[date + 1] = False
    else:
        # Negative capital: negative targets, sold short from nothing.
        factor, valid, forward, tables = awkward_market(n_days=30, n_stocks=300, seed=11,
                                                        fortran=fortran)
        options.update(total_money=-MONEY)
    return factor, valid, forward, tables, options


@pytest.mark.parametrize("fortran", [False, True])
@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("case", ["sticky sells", "groups in one chunk", "few stocks some dates",
                                  "targets past 2^53 shares", "negative money", *FACTOR_KINDS])
def test_each_group_trades_like_its_weight_matrix_in_unusual_cases(case, threads, fortran,
                                                                  default_threads):
    factor, valid, forward, tables, options = awkward_case(case, fortran)
    pf._engine_threads(threads)
    res = core(factor, valid, tables, forward_return_rank_cache=forward, **options)
    weights = reference_weights(factor, valid, tables["close_price"].index,
                                options["group_num"], options["ascending"])
    traded = 0
    for g, w in enumerate(weights, start=1):
        expected = pf.calc_strategy_vwap_daily_return(
            signal_matrix=w, total_money=options["total_money"], **tables)
        assert res.group_daily_return.index.equals(expected.index)
        assert bits(res.group_daily_return[g]) == bits(expected)
        traded += int((res.group_daily_return[g] != 0).sum())
    assert traded > 0
    assert_rank_ic_close(res.rank_ic, pandas_rank_ic(factor, valid, forward))
    # The rank IC too is the same to the bit on one thread with dates as rows.
    pf._engine_threads(1)
    factor, valid, forward, tables, options = awkward_case(case)
    one = core(factor, valid, tables, forward_return_rank_cache=forward, **options)
    assert bits(res.rank_ic) == bits(one.rank_ic)


@pytest.mark.parametrize("n_days", [7, 17, 40])
def test_spans_of_dates_give_the_same_bits_for_any_thread_count(n_days, default_threads):
    # Dates are cut into spans traded apart (whole blocks of dates, a few per
    # thread): short and uneven calendars put their edges everywhere.
    factor, valid, forward, tables = awkward_market(n_days=n_days, n_stocks=600, seed=12)
    runs = []
    for threads in (1, 2, 3, 5, 8):
        pf._engine_threads(threads)
        res = core(factor, valid, tables, group_num=5, forward_return_rank_cache=forward)
        runs.append((bits(res.group_daily_return), bits(res.rank_ic)))
    assert all(run == runs[0] for run in runs)
    weights = reference_weights(factor, valid, tables["close_price"].index, 5, False)
    expected = pf.calc_strategy_vwap_daily_return(signal_matrix=weights[2], total_money=MONEY,
                                                  **tables)
    assert bits(res.group_daily_return[3]) == bits(expected)


@pytest.mark.parametrize("kind", ["ranks", "tied ranks", "raw", "large", "missing",
                                  "one extreme per date", "log-normal sigma 3",
                                  "giant, tied rest, specials"])
def test_rank_ic_whatever_the_forward_values(kind):
    # Ranks are read by counting, other values by sorting: the same IC.
    factor, valid, raw, tables = awkward_market(n_stocks=300, seed=13)
    raw = pd.DataFrame(np.random.default_rng(13).normal(size=raw.shape), index=raw.index,
                       columns=raw.columns)
    if kind in ("tied ranks", "giant, tied rest, specials"):
        raw = raw.round(0)  # -0.0 among the 0.0
    if kind == "missing":
        raw = raw.mask(np.random.default_rng(14).random(raw.shape) < 0.2)
    if kind == "giant, tied rest, specials":
        special = np.random.default_rng(15).random(raw.shape)
        raw = raw.mask(special < 0.06, np.inf).mask(special < 0.04, -np.inf).mask(special < 0.02)
    ranks = raw.rank(axis=1)
    finite = raw.where(np.isfinite(raw))
    # The largest finite values of each date made giant: the same order.
    giant = raw.mask(finite.eq(finite.max(axis=1), axis=0), 1e12)
    forward = {"ranks": ranks, "tied ranks": ranks, "raw": raw, "large": ranks * 1e9,
               "missing": ranks, "one extreme per date": giant,
               "log-normal sigma 3": np.exp(3.0 * raw), "giant, tied rest, specials": giant}[kind]
    res = core(factor, valid, tables, group_num=3, forward_return_rank_cache=forward)
    assert_rank_ic_close(res.rank_ic, pandas_rank_ic(factor, valid, forward))
    # The IC depends only on the order of the forward values among the pairs.
    same = core(factor, valid, tables, group_num=3, forward_return_rank_cache=raw)
    assert bits(res.rank_ic) == bits(same.rank_ic)
    assert res.rank_ic.notna().sum() > 30


def test_array_layout_does_not_change_a_bit():
    rng = np.random.default_rng(9)
    k, n = 30, 41
    closes = 10 * np.exp(np.cumsum(rng.normal(0, 0.03, (k + 1, n)), axis=0))
    market = {"prev_close_arr": closes[:-1], "close_arr": closes[1:],
              "buy_price_arr": closes[1:] * 1.001, "sell_price_arr": closes[1:] * 0.999,
              "split_arr": np.where(rng.random((k, n)) < 0.05, 1.3, np.nan),
              "dividend_arr": np.where(rng.random((k, n)) < 0.05, 0.2, np.nan),
              "can_buy_arr": rng.random((k, n)) > 0.1, "cant_sell_arr": rng.random((k, n)) < 0.1}
    args = dict(factor=rng.normal(size=(k, n)), valid=np.ones((k, n)),
                forward=rng.normal(size=(k, n)), positions=np.arange(k), group_num=4,
                ascending=False, total_money=1e6, fee=1e-4, rule_fee=5e-4)

    def widened(a):  # the same values read with a stride of two columns
        wide = np.zeros((a.shape[0], 2 * a.shape[1]), dtype=a.dtype)
        wide[:, ::2] = a
        return wide[:, ::2]

    layouts = {"C": np.ascontiguousarray, "F": np.asfortranarray, "strided": widened}
    results = {}
    for name, lay in layouts.items():
        out = pf._factor_group_returns(
            market={key: lay(v) for key, v in market.items()},
            **{key: lay(v) if key in ("factor", "valid", "forward") else v
               for key, v in args.items()})
        results[name] = out
    for name in ("F", "strided"):
        for key in ("daily_cash", "rank_ic", "groups", "sizes"):
            np.testing.assert_array_equal(results[name][key], results["C"][key])
    assert np.abs(results["C"]["daily_cash"]).sum() > 0


def raw_groups(factor_rows, valid_rows=None, group_num=3, ascending=False, forward=None):
    f = np.atleast_2d(np.asarray(factor_rows, dtype=float))
    v = np.ones_like(f) if valid_rows is None else np.atleast_2d(np.asarray(valid_rows, float))
    k, n = f.shape
    market = {key: np.full((k, n), 10.0) for key in (
        "prev_close_arr", "close_arr", "buy_price_arr", "sell_price_arr", "split_arr",
        "dividend_arr")}
    market["can_buy_arr"] = np.ones((k, n), bool)
    market["cant_sell_arr"] = np.zeros((k, n), bool)
    fwd = None if forward is None else np.atleast_2d(np.asarray(forward, dtype=float))
    return pf._factor_group_returns(
        factor=f, valid=v, forward=fwd, positions=np.arange(k), market=market,
        group_num=group_num, ascending=ascending, total_money=1e6, fee=1e-4, rule_fee=5e-4)


nan, inf = np.nan, np.inf


@pytest.mark.parametrize("factor, valid, group_num, ascending, groups", [
    # ties keep the column order, whichever the direction
    ([1, 1, 1, 1], None, 2, False, [1, 1, 2, 2]),
    ([1, 1, 1, 1], None, 2, True, [1, 1, 2, 2]),
    ([5, 1, 4, 2, 3], None, 5, False, [1, 5, 2, 4, 3]),
    ([5, 1, 4, 2, 3], None, 5, True, [5, 1, 4, 2, 3]),
    ([2, 9, 2, 1], None, 2, False, [1, 1, 2, 2]),
    # missing and infinite factors and stocks outside the universe take no group
    ([3, nan, 1, inf, 2, -inf], None, 3, False, [1, 0, 3, 0, 2, 0]),
    ([3, 4, 1, 2], [1, nan, 0, 1], 2, False, [1, 0, 0, 2]),
    # fewer stocks than groups: spread out, some groups empty
    ([3, 2, 1], None, 5, False, [1, 2, 4]),
    ([7], None, 4, True, [1]),
    # sizes differ by one at most, the larger groups first
    ([7, 6, 5, 4, 3, 2, 1], None, 3, False, [1, 1, 1, 2, 2, 3, 3]),
    ([nan, nan], None, 2, False, [0, 0]),
])
def test_grouping_rule(factor, valid, group_num, ascending, groups):
    out = raw_groups(factor, valid, group_num, ascending)
    assert out["groups"][0].tolist() == groups
    sizes = [groups.count(g) for g in range(1, group_num + 1)]
    assert out["sizes"][0].tolist() == sizes
    assert out["members"][0] == sum(sizes)


@pytest.mark.parametrize("factor, forward, valid, expected", [
    ([1, 2, 3, 4], [1, 3, 2, 4], None, 0.8),  # 1 - 6 * 2 / (4 * 15)
    ([1, 1, 2, 3], [4, 3, 2, 1], None, -4.5 / math.sqrt(4.5 * 5.0)),  # tied factor ranks
    ([1, 2, 3, 4, 9], [1, 3, 2, 4, 0], [1, 1, 1, 1, nan], 0.8),  # outside the universe
    ([1, 2, nan, 4, 5], [1, 3, 7, 2, nan], None, 0.5),  # pairs need both values
    ([1, 2], [5, nan], None, nan),  # fewer than two pairs
    ([1, 2, 3, 4, 5], [0, 83, 2, 5, 1], None, 0.1),  # whole numbers up to the counted range's top
    ([1, 2, 3, 4, 5], [0, 84, 2, 5, 1], None, 0.1),  # one past it
    ([1, 2, 3, 4, 5], [0, 83, 2, 83, 1], None, 2 / math.sqrt(10 * 9.5)),  # one number twice
    ([1, 2, 3], [2, 2, 2], None, nan),  # no dispersion
])
def test_rank_ic_by_hand(factor, forward, valid, expected):
    for ascending in (False, True):
        ic = raw_groups(factor, valid, 2, ascending, forward=forward)["rank_ic"][0]
        if math.isnan(expected):
            assert math.isnan(ic)
        else:
            assert ic == pytest.approx(expected, rel=1e-14)


def test_rank_ic_matches_pandas_spearman_row_by_row():
    factor, valid, forward, tables = awkward_market()
    res = core(factor, valid, tables, group_num=4, forward_return_rank_cache=forward)
    assert res.rank_ic.name == "rank_ic"
    assert res.rank_ic.index.equals(factor.index)
    assert_rank_ic_close(res.rank_ic, pandas_rank_ic(factor, valid, forward))
    assert res.rank_ic.notna().sum() > 30


def test_universe_restricts_groups_and_ic():
    factor, valid, forward, tables = awkward_market()
    narrowed = valid.copy()
    narrowed.iloc[:, ::2] = np.nan  # half the stocks leave the universe
    full = core(factor, valid, tables, group_num=3, forward_return_rank_cache=forward)
    part = core(factor, narrowed, tables, group_num=3, forward_return_rank_cache=forward)
    weights = reference_weights(factor, narrowed, tables["close_price"].index, 3, False)
    expected = pf.calc_strategy_vwap_daily_return(signal_matrix=weights[0], total_money=MONEY,
                                                  **tables)
    np.testing.assert_array_equal(part.group_daily_return[1].to_numpy(), expected.to_numpy())
    assert not part.group_daily_return.equals(full.group_daily_return)
    assert not part.rank_ic.equals(full.rank_ic)


@pytest.mark.filterwarnings("ignore:图表文字中的字符")  # no CJK font here
def test_result_and_chart(tmp_path):
    factor, valid, forward, tables = awkward_market()
    dates = tables["close_price"].index
    bm = pd.Series(np.linspace(-0.01, 0.01, len(dates)), index=dates)
    path = tmp_path / "alpha.png"
    res = core(factor, valid, tables, group_num=4, forward_return_rank_cache=forward,
               benchmark_dict={"000300": bm[:20], "000852": bm, "999999": bm[:0]},
               benchmark_names="000852", plot_image_kind="long", plot_save_path=str(path),
               factor_name="mom", plot_title="动量", rolling_window=5)
    assert res.factor_name == "mom"
    assert res.plot_paths == {"main": {"primary": str(path)}}
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert list(tmp_path.iterdir()) == [path]
    summary = res.benchmark_summary()
    assert summary["benchmark_name"].tolist() == ["000300", "000852"]
    best = res.group_daily_return[res.best_group]
    row = summary.set_index("benchmark_name").loc["000852"]
    excess = best - bm.loc[best.index]
    assert row["group"] == res.best_group
    assert row["excess_annual_return"] == pytest.approx(excess.mean() * 252, rel=1e-12)
    assert row["excess_sharpe"] == pytest.approx(_core.safe_sharpe(excess), rel=1e-12)
    summary.loc[0, "group"] = -5
    assert res.benchmark_summary()["group"].iloc[0] == res.best_group


def test_chart_needs_its_directory(tmp_path):
    factor, valid, _, tables = awkward_market()
    with pytest.raises(FileNotFoundError):
        core(factor, valid, tables, plot_image_kind="long",
             plot_save_path=str(tmp_path / "missing" / "a.png"))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("cut", ["no_rows", "outside", "last_date_only"])
def test_nothing_to_trade_gives_empty_groups_and_no_chart(cut, tmp_path):
    factor, valid, _, tables = awkward_market()
    dates = tables["close_price"].index
    if cut == "no_rows":
        factor = factor.iloc[:0]
    elif cut == "outside":
        factor = factor.set_axis([f"1999{d[4:]}" for d in factor.index])
    else:
        factor = factor.loc[[dates[-1]]]
    res = core(factor, valid, tables, group_num=4, plot_image_kind="long",
               plot_save_path=str(tmp_path / "a.png"))
    assert res.group_daily_return.shape == (0, 4)
    assert res.group_cumulative_return.shape == (0, 4)
    assert math.isnan(res.best_group)
    assert res.plot_paths == {} and not any(tmp_path.iterdir())
    assert res.benchmark_summary().empty


def test_inputs_are_not_changed():
    factor, valid, forward, tables = awkward_market()
    copies = {k: v.copy() for k, v in tables.items()}
    before = (factor.copy(), valid.copy(), forward.copy())
    core(factor, valid, tables, forward_return_rank_cache=forward, group_num=4)
    for k, v in tables.items():
        pd.testing.assert_frame_equal(v, copies[k])
    for a, b in zip((factor, valid, forward), before):
        pd.testing.assert_frame_equal(a, b)


TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"group_num": 1}, ValueError, "group_num 取值范围 [2, 100]"),
    ({"group_num": 101}, ValueError, "group_num 取值范围 [2, 100]"),
    ({"group_num": "3"}, TypeError, TYPE_MSG.format("group_num", "int", "str")),
    ({"rolling_window": None}, TypeError, TYPE_MSG.format("rolling_window", "int", "NoneType")),
    ({"factor_matrix": [[1.0]]}, TypeError, TYPE_MSG.format("factor_matrix", "DataFrame", "list")),
    ({"close_price": None}, TypeError, TYPE_MSG.format("close_price", "DataFrame", "NoneType")),
    ({"benchmark_dict": []}, TypeError, TYPE_MSG.format("benchmark_dict", "dict", "list")),
    ({"factor_name": None}, TypeError, TYPE_MSG.format("factor_name", "str", "NoneType")),
    ({"plot_title": 5}, TypeError, TYPE_MSG.format("plot_title", "str", "int")),
    ({"plot_image_kind": b"long"}, TypeError, TYPE_MSG.format("plot_image_kind", "str", "bytes")),
    ({"total_money": "lots"}, ValueError, "could not convert string to float: 'lots'"),
])
def test_argument_errors(kwargs, error, message):
    factor, valid, _, tables = awkward_market(n_days=8, n_stocks=5)
    args = dict(factor=factor, valid=valid, tables=tables)
    if "factor_matrix" in kwargs:
        args["factor"] = kwargs.pop("factor_matrix")
    if "close_price" in kwargs:
        tables = dict(tables, close_price=kwargs.pop("close_price"))
        args["tables"] = tables
    with pytest.raises(error) as info:
        core(args["factor"], args["valid"], args["tables"], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("value, expected", [(20.9, 20), (np.int64(3), 3), (True, None)])
def test_group_num_takes_any_number(value, expected):
    factor, valid, _, tables = awkward_market(n_days=8, n_stocks=5)
    if expected is None:
        with pytest.raises(ValueError, match=r"group_num 取值范围"):
            core(factor, valid, tables, group_num=value)
        return
    res = core(factor, valid, tables, group_num=value)
    assert list(res.group_daily_return.columns) == list(range(1, expected + 1))
