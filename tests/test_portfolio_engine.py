"""The VWAP daily-return engine: whole lots, flags, splits, dividends, shorts, layouts."""

import warnings

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _core
from tidewell.backtest import _portfolio as pf

FEE, RULE = 1e-4, 5e-4
BUY, SELL = 1 + FEE, (1 - FEE) - RULE


def dates(n):
    return [f"202401{d:02d}" for d in range(2, 2 + n)]


def market(n, anchor=True, **given):
    """The nine matrices over n dates for stock "A": given columns as lists.

    Defaults: buying and selling allowed, no split, no dividend, every price
    10.0. With `anchor`, a second stock "Z" with weight 0 on every date keeps
    dates whose "A" weight is missing in the result (a row with no weight at
    all removes the next date).
    """
    index = dates(n)
    cols = ["A", "Z"] if anchor else ["A"]
    defaults = {"weights": np.nan, "can_buy": True, "cant_sell": False, "split": np.nan,
                "dividend": np.nan, "close": 10.0, "prev_close": 10.0, "buy": 10.0,
                "sell": 10.0}
    names = {"weights": "signal_matrix", "can_buy": "can_buy_stock",
             "cant_sell": "cant_sell_stock", "split": "split_factor",
             "dividend": "dividend_factor", "close": "close_price", "prev_close": "prev_close",
             "buy": "buy_price", "sell": "sell_price"}
    out = {}
    for key, default in defaults.items():
        dtype = bool if key in ("can_buy", "cant_sell") else float
        column = given.pop(key, [default] * n)
        data = {"A": np.asarray(column, dtype=dtype)}
        if anchor:
            data["Z"] = np.full(n, 0.0 if key == "weights" else default, dtype=dtype)
        out[names[key]] = pd.DataFrame(data, index=index, columns=cols)
    assert not given, given
    return out


def run(frames, **kwargs):
    return pf.calc_strategy_vwap_daily_return(**frames, **kwargs)


def test_worked_example_two_dates():
    m = market(
        3,
        weights=[0.5, 0.5, np.nan],
        prev_close=[np.nan, 10.0, 10.5],
        buy=[np.nan, 10.2, 10.3],
        close=[np.nan, 10.5, 10.0],
        sell=[np.nan, 10.1, 10.4],
    )
    out = run(m, total_money=1e6)
    assert out.index.tolist() == dates(3)[1:]
    assert out.name is None and out.dtype == np.float64
    # date 1: 250 lots bought at 10.2; date 2: 238.09 lots -> 47600 kept, 2400 sold at 10.4
    day1 = 50000 * (10.5 - 10.2 * BUY)
    day2 = 47600 * (10.0 - 10.5) + 2400 * (10.4 * SELL - 10.5)
    assert out.iloc[0] == pytest.approx(day1 / 1e6, rel=1e-13)
    assert out.iloc[1] == pytest.approx(day2 / 1e6, rel=1e-13)
    assert day1 == pytest.approx(14949.0) and day2 == pytest.approx(-24054.976)


@pytest.mark.parametrize("weight, shares", [(0.0001, 1000), (0.00001, 0), (0.000019, 0),
                                            (0.00002, 200), (-0.0001, -1000), (-0.000001, -200)])
def test_targets_are_whole_lots_rounded_down(weight, shares):
    # bought (or shorted) at 10.0, closing at 11.0: the return shows the share count
    m = market(2, weights=[weight, np.nan], close=[10.0, 11.0])
    out = run(m)
    expected = shares * (11.0 - 10.0 * BUY) if shares > 0 else shares * (11.0 - 10.0) + (
        -shares) * (10.0 * SELL - 10.0)
    assert out.iloc[0] * 1e8 == pytest.approx(expected, abs=1e-6)


def test_short_is_sold_then_held_negative():
    # date 1: 1000 shares sold from nothing at 10.0, the -1000 kept lose as the close
    # rises from 10.0 to 11.0; date 2: the -1000 are kept from 11.0 to 12.0
    m = market(3, weights=[-0.0001, -0.0001, np.nan], prev_close=[10.0, 10.0, 11.0],
               close=[10.0, 11.0, 12.0])
    out = run(m) * 1e8
    assert out.iloc[0] == pytest.approx(1000 * (10.0 * SELL - 10.0) - 1000 * (11.0 - 10.0))
    # date 2: target at previous close 11.0 is floor(-4.54) = -5 lots = -1000 shares again
    assert out.iloc[1] == pytest.approx(-1000 * (12.0 - 11.0))


def test_blocked_buy_is_not_remembered_and_bought_later():
    m = market(3, weights=[0.0001, 0.0001, np.nan], can_buy=[True, False, True],
               close=[10.0, 12.0, 13.0], prev_close=[10.0, 10.0, 10.0],
               buy=[10.0, 10.0, 10.5])
    out = run(m) * 1e8
    assert out.iloc[0] == 0.0
    assert out.iloc[1] == pytest.approx(1000 * (13.0 - 10.5 * BUY))


def test_blocked_sell_keeps_the_whole_holding():
    m = market(4, weights=[0.0001, np.nan, np.nan, np.nan], cant_sell=[False, False, True, False],
               prev_close=[10.0, 10.0, 11.0, 12.0], close=[10.0, 11.0, 12.0, 12.5],
               buy=[10.0, 10.0, 10.0, 10.0], sell=[10.0, 10.0, 11.5, 12.4])
    out = run(m) * 1e8
    # date 1 bought at 10.0 (close 11.0); date 2 weight missing but selling blocked:
    # 1000 shares kept from 11.0 to 12.0; date 3 sold at 12.4 against 12.0
    assert out.tolist() == pytest.approx([1000 * (11.0 - 10.0 * BUY), 1000 * (12.0 - 11.0),
                                          1000 * (12.4 * SELL - 12.0)])


def test_split_on_a_held_stock():
    # 1000 shares held into a 2-for-1 split: previous close 20.0, close 10.5 -> +1000.
    # The count stays 1000, so the next date (same weight, previous close 10.5)
    # finds a target of 1800 shares and buys the 800 gap.
    m = market(4, weights=[0.0002, 0.0002, 0.0002, np.nan], split=[np.nan, np.nan, 2.0, np.nan],
               prev_close=[20.0, 20.0, 20.0, 10.5], close=[20.0, 20.0, 10.5, 11.0],
               buy=[20.0, 20.0, 20.0, 10.6])
    out = run(m) * 1e8
    assert out.iloc[1] == pytest.approx(1000 * (2 * 10.5 - 20.0))
    assert out.iloc[2] == pytest.approx(1000 * (11.0 - 10.5) + 800 * (11.0 - 10.6 * BUY))


def test_dividends_on_kept_and_sold_shares_not_on_bought():
    # date 2: 1000 kept, dividend 0.5 -> +500; date 3: all 1000 sold with a dividend 0.5 -> +500;
    # date 1: bought 1000 on a dividend date -> no dividend
    m = market(4, weights=[0.0001, 0.0001, np.nan, np.nan], dividend=[np.nan, 0.5, 0.5, 0.5],
               buy=[10.0, 10.0, 10.0, 10.0])
    out = run(m) * 1e8
    assert out.iloc[0] == pytest.approx(1000 * (10.0 - 10.0 * BUY))
    assert out.iloc[1] == pytest.approx(500.0)
    assert out.iloc[2] == pytest.approx(1000 * (10.0 * SELL - 10.0) + 500.0)


@pytest.mark.parametrize("prev", [np.nan, 0.0, -1.0, np.inf])
def test_unusable_previous_close_sells_the_holding(prev):
    m = market(4, weights=[0.0001, 0.0001, np.nan, np.nan], prev_close=[10.0, 10.0, prev, 10.0],
               sell=[10.0, 10.0, 9.0, 10.0], close=[10.0, 10.0, 9.5, 20.0])
    out = run(m) * 1e8
    # the 1000 shares are sold at 9.0 against the previous close; a missing amount
    # counts 0 and an infinite one the largest double
    amount = np.nan_to_num(9.0 * SELL - prev, nan=0.0)
    assert out.iloc[1] == pytest.approx(1000 * float(amount))
    # nothing is held afterwards: the next date earns nothing although the close doubles
    assert out.iloc[2] == 0.0


def test_missing_buy_price_adds_shares_with_zero_amount():
    m = market(3, weights=[0.0001, 0.0001, np.nan], buy=[np.nan, np.nan, 10.0],
               close=[10.0, 10.0, 11.0], prev_close=[10.0, 10.0, 10.0])
    out = run(m) * 1e8
    assert out.iloc[0] == 0.0
    assert out.iloc[1] == pytest.approx(1000 * (11.0 - 10.0))  # the 1000 shares are held


def test_row_without_weights_drops_the_next_date_and_keeps_holdings():
    m = market(5, anchor=False, weights=[0.0001, np.nan, 0.0001, 0.0001, np.nan],
               close=[10.0, 10.0, 11.0, 12.0, 13.0], prev_close=[10.0, 10.0, 10.0, 10.0, 12.0])
    out = run(m) * 1e8
    d = dates(5)
    assert out.index.tolist() == [d[1], d[3], d[4]]
    # the date after the empty row is skipped; the 1000 shares bought before it are
    # kept and earn only their own date's move (10.0 to 12.0), not the skipped one's
    assert out.loc[d[3]] == pytest.approx(1000 * (12.0 - 10.0))


@pytest.mark.parametrize("weights", [[0.5], [np.nan, np.nan, 0.5]])
def test_nothing_to_trade_gives_an_empty_series_without_market_arrays(weights, monkeypatch):
    def refuse(*args):
        raise AssertionError("market arrays built")

    monkeypatch.setattr(pf, "_build_market_arrays", refuse)
    out = run(market(len(weights), anchor=False, weights=weights))
    assert out.empty and out.dtype == np.float64 and out.name is None


def test_market_arrays_come_from_the_module_attribute(monkeypatch):
    seen = []
    original = pf._build_market_arrays

    def spy(*args):
        seen.append(args)
        return original(*args)

    monkeypatch.setattr(pf, "_build_market_arrays", spy)
    m = market(3, weights=[0.1, 0.1, 0.1])
    run(m)
    assert len(seen) == 1 and len(seen[0]) == 10
    assert list(seen[0][0]) == dates(3)[1:] and list(seen[0][1]) == ["A", "Z"]
    assert seen[0][2] is m["can_buy_stock"] and seen[0][9] is m["sell_price"]


def test_market_arrays_problems_reach_the_caller(monkeypatch):
    m = market(3, weights=[0.1, 0.1, 0.1])
    good = _core._build_market_arrays(pd.Index(dates(3)[1:]), pd.Index(["A", "Z"]),
                                      *(m[k] for k in list(m)[1:]))

    monkeypatch.setattr(pf, "_build_market_arrays", lambda *a: {k: v for k, v in good.items()
                                                                  if k != "split_arr"})
    with pytest.raises(KeyError, match="split_arr"):
        run(m)
    monkeypatch.setattr(pf, "_build_market_arrays",
                        lambda *a: {**good, "can_buy_arr": good["can_buy_arr"].astype(float)})
    with pytest.raises(TypeError, match="can_buy_arr"):
        run(m)
    monkeypatch.setattr(pf, "_build_market_arrays",
                        lambda *a: {**good, "close_arr": good["close_arr"][:1]})
    with pytest.raises(ValueError, match="close_arr"):
        run(m)


@pytest.mark.parametrize("lot, shares", [(200, 1000), (200.7, 1000), (True, 1000), (300, 900)])
def test_lot_size_integer_rule(lot, shares):
    m = market(2, weights=[0.0001, np.nan], close=[10.0, 11.0])
    out = run(m, lot_size=lot)
    assert out.iloc[0] * 1e8 == pytest.approx(shares * (11.0 - 10.0 * BUY))


@pytest.mark.parametrize("value, got", [("200", "str"), (None, "NoneType"), ([200], "list")])
def test_lot_size_type_error(value, got):
    with pytest.raises(TypeError) as info:
        run(market(2, weights=[0.1, 0.1]), lot_size=value)
    assert str(info.value) == (
        f"Argument 'lot_size' has incorrect type (expected int, got {got})")


def test_money_and_fees_take_any_real_number():
    m = market(2, weights=[0.0001, np.nan], close=[10.0, 11.0])
    a = run(m, total_money=np.float32(1e8), fee=np.float64(1e-4), rule_fee=0)
    b = run(m, total_money=100_000_000, fee=1e-4, rule_fee=0.0)
    assert a.equals(b)
    with pytest.raises(TypeError):
        run(m, fee="0.001")


def test_zero_capital_gives_nan_returns_with_numpy_warning():
    m = market(3, weights=[0.1, 0.1, 0.1])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = run(m, total_money=0)
    assert out.isna().all() and len(out) == 2
    assert any(issubclass(w.category, RuntimeWarning) for w in caught)


# ---------------------------------------------------------------- against the rule


def rule(frames, total_money=1e8, fee=FEE, rule_fee=RULE, lot_size=200):
    """The rule written out with numpy, one vectorised step per date."""
    signal = frames["signal_matrix"].shift(1).dropna(how="all")
    if signal.empty:
        return pd.Series(dtype="float64")
    mk = _core._build_market_arrays(signal.index, signal.columns,
                                    *(frames[k] for k in list(frames)[1:]))
    w = signal.to_numpy(dtype=float)
    pc = mk["prev_close_arr"]
    with np.errstate(invalid="ignore", divide="ignore"):
        raw = (total_money * w) / (pc * lot_size)
    valid = np.isfinite(w) & np.isfinite(pc) & (pc > 0)
    target = np.where(valid, np.floor(raw) * lot_size, 0.0)
    held = np.zeros(w.shape[1])
    cash = np.zeros(w.shape[0])
    for i in range(w.shape[0]):
        diff = target[i] - held
        buy = np.where((diff > 0) & mk["can_buy_arr"][i], diff, 0.0)
        sell = np.where((diff < 0) & ~mk["cant_sell_arr"][i], -diff, 0.0)
        hold = held - sell
        held = hold + buy
        split = np.where(np.isnan(mk["split_arr"][i]), 1.0, mk["split_arr"][i])
        div = np.nan_to_num(mk["dividend_arr"][i], nan=0.0)
        with np.errstate(invalid="ignore", over="ignore"):
            bc = np.nan_to_num(mk["close_arr"][i] - mk["buy_price_arr"][i] * (1 + fee), nan=0.0)
            hc = np.nan_to_num(split * mk["close_arr"][i] - pc[i], nan=0.0)
            sc = np.nan_to_num((split * mk["sell_price_arr"][i]) * ((1 - fee) - rule_fee) - pc[i],
                               nan=0.0)
            cash[i] = (np.sum(buy * bc) + np.sum(hold * hc) + np.sum(hold * div)
                       + np.sum(sell * sc) + np.sum(sell * div))
    return pd.Series(cash / total_money, index=signal.index)


@pytest.fixture(scope="module")
def random_market():
    """Awkward random data: missing and infinite values, blocked flags, zero and negative
    prices, splits, dividends, negative weights, rows without weights, 11 stocks
    (not a multiple of the engine's lane count)."""
    rng = np.random.default_rng(3)
    n, k = 90, 11
    cols = [f"S{j}" for j in range(k)]
    index = [f"{20200101 + i}" for i in range(n)]

    def noisy(lo, hi, p_nan, p_inf=0.0):
        v = rng.uniform(lo, hi, (n, k))
        v[rng.random((n, k)) < p_nan] = np.nan
        inf = rng.random((n, k)) < p_inf
        v[inf] = np.where(rng.random(inf.sum()) < 0.5, np.inf, -np.inf)
        return v

    weights = noisy(-0.02, 0.12, 0.25, 0.01)
    weights[[7, 8, 40]] = np.nan
    prev = noisy(0.5, 40, 0.05, 0.01)
    prev[rng.random((n, k)) < 0.03] = 0.0
    prev[rng.random((n, k)) < 0.02] = -3.0

    def frame(v):
        return pd.DataFrame(v, index=index, columns=cols)

    return {
        "signal_matrix": frame(weights),
        "can_buy_stock": frame(rng.random((n, k)) > 0.2),
        "cant_sell_stock": frame(rng.random((n, k)) < 0.2),
        "split_factor": frame(noisy(0.5, 2.0, 0.8, 0.005)),
        "dividend_factor": frame(noisy(0.0, 1.0, 0.8, 0.005)),
        "close_price": frame(noisy(0.5, 40, 0.05, 0.01)),
        "prev_close": frame(prev),
        "buy_price": frame(noisy(0.5, 40, 0.05, 0.01)),
        "sell_price": frame(noisy(0.5, 40, 0.05, 0.01)),
    }


def test_agrees_with_the_rule_on_awkward_data(random_market):
    ours = run(random_market, total_money=1e7)
    ref = rule(random_market, total_money=1e7)
    assert ours.index.equals(ref.index)
    finite = np.isfinite(ref.to_numpy())
    np.testing.assert_array_equal(np.isfinite(ours.to_numpy()), finite)
    np.testing.assert_allclose(ours.to_numpy()[finite], ref.to_numpy()[finite], rtol=1e-12,
                               atol=1e-15)


def test_layout_of_the_inputs_does_not_change_a_bit(random_market):
    # pandas blocks are stock-major; row-major frames and strided views take other paths
    row_major = {k: pd.DataFrame(np.ascontiguousarray(v.to_numpy()), index=v.index,
                                 columns=v.columns, copy=False) for k, v in random_market.items()}
    assert row_major["close_price"].to_numpy().flags["C_CONTIGUOUS"]
    wide = {k: pd.DataFrame(np.repeat(v.to_numpy(), 2, axis=1)[:, ::2], index=v.index,
                            columns=v.columns, copy=False) for k, v in random_market.items()}
    a = run(random_market).to_numpy()
    b = run(row_major).to_numpy()
    c = run(wide).to_numpy()
    assert a.tobytes() == b.tobytes() == c.tobytes()


def test_strided_market_arrays_are_read_in_place(random_market, monkeypatch):
    original = pf._build_market_arrays

    def strided(*args):
        # every other column of a doubled array: neither rows nor columns adjacent
        return {k: np.repeat(v, 2, axis=1)[:, ::2] for k, v in original(*args).items()}

    a = run(random_market).to_numpy()
    monkeypatch.setattr(pf, "_build_market_arrays", strided)
    assert run(random_market).to_numpy().tobytes() == a.tobytes()


def test_inputs_are_not_changed(random_market):
    before = {k: v.copy() for k, v in random_market.items()}
    run(random_market)
    for k, v in random_market.items():
        pd.testing.assert_frame_equal(v, before[k])
