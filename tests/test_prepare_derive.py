"""Derived matrices, index-constituent masks and benchmark return series on small
hand-made tables."""

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest._prepare import GroupPreparedDataBuilder as Builder

B = Builder("20240102", "20240105")
D = ["20240102", "20240103", "20240104"]
NAN = np.nan


def m(values, index=D, columns=("000001", "000002")):
    return pd.DataFrame(np.asarray(values, dtype=float), index=list(index), columns=list(columns))


def source(**over):
    close = m([[10, 20], [11, 21], [12, 22]])
    base = {
        "rq_industry_exposure_new": m([[1, 2]] * 3),
        "limit_down": close * 0.9,
        "limit_up": close * 1.1,
        "Close": close,
        "Open": m([[10, 20], [11, 22], [12, 23]]),
        "tick_vwap_price_935_1005": close.copy(),
        "tick_vwap_price_925_1000": close.copy(),
        "split_coefficient_to": m([[NAN, NAN]] * 3),
        "rq_get_dividend": m([[NAN, NAN]] * 3),
        "rq_is_suspended": m([[0, 0]] * 3),
    }
    base.update(over)
    return base


def derive(**over):
    return B._build_from_matrices(source(**over))


def test_keys_order_and_shared_matrices():
    src = source()
    out = B._build_from_matrices(src)
    assert list(out) == ["industry_matrix", "close_price", "open_price", "close_price_valid",
                         "prev_close", "buy_price", "sell_price", "rq_get_split",
                         "rq_get_dividend", "can_buy_stock", "cant_sell_stock",
                         "forward_return_rank_cache"]
    assert out["close_price"] is src["Close"] and out["buy_price"] is src[
        "tick_vwap_price_935_1005"] and out["sell_price"] is src["tick_vwap_price_925_1000"]
    assert out["can_buy_stock"].dtypes.eq(bool).all()
    assert out["cant_sell_stock"].dtypes.eq(bool).all()
    assert out["prev_close"].iloc[0].isna().all()
    assert out["prev_close"].iloc[1].tolist() == [10.0, 20.0]


def test_trade_permissions():
    close = m([[10, 20], [11, 21], [12, 22]])
    buy = close.copy()
    sell = close.copy()
    limit_up = close + 1
    limit_down = close - 1
    limit_up.iloc[1, 0] = buy.iloc[1, 0]      # buy at limit-up: cannot buy
    limit_down.iloc[2, 1] = sell.iloc[2, 1]   # sell at limit-down: cannot sell
    limit_up.iloc[0, 1] = NAN                 # a missing limit blocks nothing
    suspended = m([[1, 0], [0, 0], [0, 0]])   # suspended: neither
    out = derive(limit_up=limit_up, limit_down=limit_down, tick_vwap_price_935_1005=buy,
                 tick_vwap_price_925_1000=sell, rq_is_suspended=suspended)
    assert out["can_buy_stock"].to_numpy().tolist() == [[False, True], [False, True],
                                                         [True, True]]
    assert out["cant_sell_stock"].to_numpy().tolist() == [[True, False], [False, False],
                                                          [False, True]]


def test_suspension_outside_the_price_labels():
    suspended = m([[1, 0], [0, 0], [0, 0]], columns=("000001", "000009"))
    out = derive(rq_is_suspended=suspended)
    assert list(out["can_buy_stock"].columns) == ["000001", "000002", "000009"]
    # outside the buy price's labels: not buyable; not sellable only where suspended
    assert out["can_buy_stock"]["000009"].tolist() == [False] * 3
    assert out["cant_sell_stock"]["000009"].tolist() == [False] * 3
    assert out["cant_sell_stock"]["000001"].tolist() == [True, False, False]


def test_placeholder_suspension_leaves_the_limits_to_decide():
    out = derive(rq_is_suspended=m([[NAN, NAN]] * 3))
    assert out["can_buy_stock"].all().all() and not out["cant_sell_stock"].any().any()


def test_split_and_dividend():
    close = m([[10, NAN], [11, 21], [12, 22]])
    split = m([[13, 13], [13, 13], [NAN, NAN], [13, NAN]],
              index=["20240101", "20240102", "20240103", "20240108"])
    dividend = m([[5, 5], [5, 5], [NAN, NAN], [5, 5]],
                 index=["20240101", "20240102", "20240103", "20240108"])
    out = derive(Close=close, split_coefficient_to=split, rq_get_dividend=dividend)
    s = out["rq_get_split"]
    assert list(s.index) == ["20240102", "20240103", "20240104", "20240108"]
    assert s.loc["20240102"].tolist()[0] == pytest.approx(1.3)
    assert np.isnan(s.loc["20240102", "000002"])  # no close that day
    assert s.loc["20240108"].isna().all()
    d = out["rq_get_dividend"]
    assert list(d.index) == ["20240101", "20240102", "20240103", "20240104"]
    assert d.loc["20240102", "000001"] == pytest.approx(0.45)
    assert np.isnan(d.loc["20240102", "000002"]) and d.loc["20240101"].isna().all()


def test_forward_return_ranks():
    open_ = m([[1, 1, 1], [10, 10, 10], [11, 11, 13], [1, 1, 1]],
              index=D + ["20240105"], columns=("a", "b", "c"))
    close = m([[1, 1, 1]] * 4, index=D + ["20240105"], columns=("a", "b", "c"))
    out = derive(Open=open_, Close=close)
    rank = out["forward_return_rank_cache"]
    assert rank.iloc[0].tolist() == [1.5, 1.5, 3.0]
    assert rank.iloc[2:].isna().all().all()
    zero = open_.copy()
    zero.iloc[1, 2] = 0.0  # infinite forward return is left out of the ranking
    rank = derive(Open=zero, Close=close)["forward_return_rank_cache"]
    assert rank.iloc[0, :2].tolist() == [1.5, 1.5] and np.isnan(rank.iloc[0, 2])


def test_missing_source_and_empty_close():
    src = source()
    del src["limit_up"]
    with pytest.raises(KeyError, match="limit_up"):
        B._build_from_matrices(src)
    with pytest.raises(ValueError, match="Close"):
        derive(Close=pd.DataFrame())
    src = source(Close=pd.DataFrame())
    del src["rq_is_suspended"]
    with pytest.raises(KeyError, match="rq_is_suspended"):  # every entry is looked up first
        B._build_from_matrices(src)
    with pytest.raises(TypeError, match="Argument 'source' has incorrect type"):
        B._build_from_matrices([])


# -- index-constituent masks -------------------------------------------------------


def test_mask_values_and_order():
    factor = m([[1, 0.5, -3, 0], [-0.0, NAN, np.inf, -np.inf]], index=["20240103", "20240102"],
               columns=("z", "a", "m", "b"))
    masks = B._component_matrices(["X", "X"], batch={"X": factor})
    mask = masks["X"]
    assert list(mask.index) == ["20240102", "20240103"] and list(mask.columns) == ["z", "a", "m",
                                                                                  "b"]
    assert mask.loc["20240103"].tolist()[:3] == [1.0, 1.0, 1.0]
    assert np.isnan(mask.loc["20240103", "b"]) and mask.loc["20240102"].isna().all()
    zeros = B._component_matrices(["Z"], batch={"Z": factor * 0})["Z"]
    assert zeros.shape == factor.shape and zeros.isna().all().all()
    assert B._component_matrices([]) == {}


# -- benchmark series ----------------------------------------------------------------


def bars(**cols):
    return pd.DataFrame(cols)


def fmt(df, name="000852", code="000852.XSHG"):
    return B._format_benchmark_daily_return(df, name, code)


def test_return_from_close_per_index():
    df = bars(date=["2024-01-03", "2024-01-02", "2024-01-02", "2024-01-04"],
              ukey=["000852.XSHG", "000852.XSHG", "000300.XSHG", "000852.XSHG"],
              close=[110.0, 100.0, 50.0, 121.0])
    before = df.copy()
    s = fmt(df)
    pd.testing.assert_frame_equal(df, before)
    assert s.name == "composite_return" and s.index.name == "DataDate"
    assert list(s.index) == ["20240103", "20240104"]
    assert s.tolist() == pytest.approx([0.1, 0.1])
    assert len(fmt(df, "000905", "000905.XSHG")) == 0
    assert len(fmt(df, "000852", "000852")) == 0


def test_return_columns_and_duplicates():
    df = bars(DataDate=["20240102", "2024-01-03", "bad", "20240103"],
              close=[1.0, 2.0, 3.0, 4.0], **{"return": [0.01, "x", 0.03, 0.04]})
    s = fmt(df)
    # no ukey: every row counts; "return" wins over close; the later row of a date wins
    assert list(s.index) == ["20240102", "20240103"] and s.tolist() == [0.01, 0.04]
    dr = bars(date=pd.to_datetime(["2024-01-02", "2024-01-03"]), daily_return=["n/a", 0.2])
    assert fmt(dr).tolist() == [0.2]


@pytest.mark.parametrize("df,message", [
    (None, "基准日频数据为空: 000852 (000852.XSHG)"),
    (pd.DataFrame(columns=["date", "close"]), "基准日频数据为空: 000852 (000852.XSHG)"),
    (pd.DataFrame({"day": [1], "close": [1.0]}), "000852 基准缺少 DataDate 列"),
    (pd.DataFrame({"date": ["2024-01-02"], "open": [1.0]}), "000852 基准缺少 daily_return/close 列"),
])
def test_benchmark_errors(df, message):
    with pytest.raises(KeyError) as err:
        fmt(df)
    assert err.value.args[0] == message


def test_benchmark_arguments_are_text():
    with pytest.raises(TypeError, match="Argument 'index_code' has incorrect type"):
        B._format_benchmark_daily_return(None, "000852", None)


@pytest.mark.parametrize("seed", [0, 1])
def test_trade_permissions_equal_the_frame_rule(seed):
    rng = np.random.default_rng(seed)
    dates = [f"202401{d:02d}" for d in range(2, 12)]
    cols = [f"{c:06d}" for c in range(8)]

    def rnd(idx, cs, choices):
        return pd.DataFrame(rng.choice(choices, (len(idx), len(cs))), index=idx, columns=cs)

    price = rnd(dates[:8], cols[:6], [1.0, 2.0, NAN])
    limit = rnd(dates[1:], cols[2:], [1.0, 2.0, NAN])
    suspended = rnd(dates[3:], cols[1:], [0.0, 1.0, NAN])
    out = derive(tick_vwap_price_925_1000=price, limit_down=limit,
                 tick_vwap_price_935_1005=price, limit_up=limit, rq_is_suspended=suspended)
    at = (price == limit.reindex(index=price.index, columns=price.columns)).astype(float)
    total = at.add(suspended.where(suspended == 1), fill_value=0)
    pd.testing.assert_frame_equal(out["cant_sell_stock"], total > 0)
    pd.testing.assert_frame_equal(out["can_buy_stock"], total <= 0)
