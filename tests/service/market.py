"""A synthetic A-share market, deterministic from a seed.

It stands in for the real service's data: a trading calendar (weekdays minus
the exchange holidays), a few hundred stocks on the Shanghai, Shenzhen and
Beijing exchanges with names and industries, daily factor values under the
exact names the prepared-data builder asks for, index constituents, daily bars
of the main indices, and the per-key data allowance.

Prices are random walks (market, industry and own moves) with exchange price
limits, some days at a limit, suspensions, splits and cash dividends, so that
the derived matrices of a backtest have something real to chew on. Values of a
date depend on the seed and the window's first date only, never on its last
date, so a market that ends today gives the same history as one that ends
last month.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from datetime import date, timedelta
from functools import lru_cache
from typing import Iterable, Optional

import numpy as np
import pyarrow as pa

# ---------------------------------------------------------------------------
# Calendar

CALENDAR_FIRST = date(2005, 1, 1)
CALENDAR_LAST = date(2035, 12, 31)

# First day of the lunar new year; the exchanges close from its eve for a week.
_LUNAR_NEW_YEAR = {
    2005: (2, 9), 2006: (1, 29), 2007: (2, 18), 2008: (2, 7), 2009: (1, 26), 2010: (2, 14),
    2011: (2, 3), 2012: (1, 23), 2013: (2, 10), 2014: (1, 31), 2015: (2, 19), 2016: (2, 8),
    2017: (1, 28), 2018: (2, 16), 2019: (2, 5), 2020: (1, 25), 2021: (2, 12), 2022: (2, 1),
    2023: (1, 22), 2024: (2, 10), 2025: (1, 29), 2026: (2, 17), 2027: (2, 6), 2028: (1, 26),
    2029: (2, 13), 2030: (2, 3), 2031: (1, 23), 2032: (2, 11), 2033: (1, 31), 2034: (2, 19),
    2035: (2, 8),
}


def holidays(year: int) -> set:
    """Exchange holidays of one year (weekdays only matter; weekends are closed anyway)."""
    out = {date(year, 1, 1)}
    m, d = _LUNAR_NEW_YEAR[year]
    eve = date(year, m, d) - timedelta(days=1)
    out.update(eve + timedelta(days=k) for k in range(7))
    out.update({date(year, 4, 4), date(year, 4, 5)})  # Qingming
    out.update(date(year, 5, k) for k in range(1, 4))  # Labour Day
    out.update(date(year, 10, k) for k in range(1, 8))  # National Day
    return out


@lru_cache(maxsize=None)
def _calendar_array() -> np.ndarray:
    closed = set()
    for y in range(CALENDAR_FIRST.year, CALENDAR_LAST.year + 1):
        closed |= holidays(y)
    days = []
    d = CALENDAR_FIRST
    while d <= CALENDAR_LAST:
        if d.weekday() < 5 and d not in closed:
            days.append(d)
        d += timedelta(days=1)
    arr = np.array(days, dtype="datetime64[D]")
    arr.flags.writeable = False
    return arr


def trading_days(first: date, last: date) -> list:
    """The trading days from `first` to `last`, both included, ascending."""
    cal = _calendar_array()
    lo = np.searchsorted(cal, np.datetime64(first, "D"), side="left")
    hi = np.searchsorted(cal, np.datetime64(last, "D"), side="right")
    return [d.item() for d in cal[lo:hi]]


def is_trading_day(day: date) -> bool:
    cal = _calendar_array()
    i = np.searchsorted(cal, np.datetime64(day, "D"))
    return bool(i < len(cal) and cal[i] == np.datetime64(day, "D"))


def shift_trading_day(day: date, n: int) -> Optional[date]:
    """The n-th trading day after `day` (n > 0) or before it (n < 0), `day` itself not counted."""
    cal = _calendar_array()
    key = np.datetime64(day, "D")
    if n > 0:
        i = np.searchsorted(cal, key, side="right") + n - 1
    else:
        i = np.searchsorted(cal, key, side="left") + n
    if i < 0 or i >= len(cal):
        return None
    return cal[i].item()


# ---------------------------------------------------------------------------
# Instruments

INDUSTRIES = [
    "农林牧渔", "基础化工", "钢铁", "有色金属", "电子", "家用电器", "食品饮料", "纺织服饰",
    "轻工制造", "医药生物", "公用事业", "交通运输", "房地产", "商贸零售", "社会服务", "综合",
    "建筑材料", "建筑装饰", "电力设备", "国防军工", "计算机", "传媒", "通信", "银行",
    "非银金融", "汽车", "机械设备", "煤炭", "石油石化", "环保", "美容护理",
]
_INDUSTRY_WORDS = [
    "农业", "化工", "钢铁", "矿业", "电子", "电器", "食品", "服饰", "家居", "医药", "电力",
    "物流", "地产", "商业", "旅游", "控股", "建材", "建设", "新能源", "防务", "软件", "传媒",
    "通信", "银行", "证券", "汽车", "机械", "煤业", "石化", "环境", "美妆",
]
_NAME_HEADS = [
    "华", "中", "东", "国", "新", "金", "天", "长", "宏", "恒", "海", "瑞", "正", "信", "安",
    "永", "嘉", "凯", "鼎", "盛", "兴", "明", "博", "泰", "远", "通", "利", "佳", "晨", "光",
]
_NAME_TAILS = [
    "方", "原", "达", "川", "源", "宇", "辰", "洲", "阳", "峰", "成", "汇", "德", "和", "丰",
    "元", "科", "联", "创", "航", "星", "润", "能", "康", "祥", "茂", "业", "文", "林", "景",
]

# board, exchange, code ranges [lo, hi), daily limit, share of the market
_BOARDS = [
    ("主板", "XSHG", [(600000, 606000)], 0.10, 0.37),
    ("科创板", "XSHG", [(688000, 689000)], 0.20, 0.08),
    ("主板", "XSHE", [(1, 4000)], 0.10, 0.30),
    ("创业板", "XSHE", [(300000, 302000)], 0.20, 0.20),
    ("北交所", "BJSE", [(430000, 431000), (830000, 840000), (870000, 874000)], 0.30, 0.05),
]
# Codes that tests and documentation examples refer to.
_KNOWN_CODES = {"600000": 0, "600036": 0, "000001": 2, "430047": 4}

_SHORT_SUFFIX = {"XSHG": "SH", "XSHE": "SZ", "BJSE": "BJ"}


@dataclass(frozen=True)
class Stock:
    code: str  # six digits
    exchange: str  # "XSHG", "XSHE" or "BJSE"
    board: str
    name: str
    industry: int  # position in INDUSTRIES, 0-based
    list_date: date
    limit: float  # daily price limit as a fraction

    @property
    def ukey(self) -> str:
        """The key the factor answers carry, such as "600000.XSHG"."""
        return f"{self.code}.{self.exchange}"

    @property
    def short_ukey(self) -> str:
        """The key of the instrument list and of factor queries, such as "600000.SH"."""
        return f"{self.code}.{_SHORT_SUFFIX[self.exchange]}"

    @property
    def industry_name(self) -> str:
        return INDUSTRIES[self.industry]

    @property
    def industry_code(self) -> float:
        return float(self.industry + 1)


# ---------------------------------------------------------------------------
# Factor and index names

PRICE_FACTORS = ["Close", "Open", "limit_up", "limit_down",
                 "tick_vwap_price_935_1005", "tick_vwap_price_925_1000"]
EVENT_FACTORS = ["split_coefficient_to", "rq_get_dividend", "rq_is_suspended",
                 "rq_industry_exposure_new"]
COMPONENT_FACTORS = {
    # factor name: constituents as a slice of the cap ranking (fractions of the eligible stocks)
    "rq_index_components_new_000300.XSHG": (0.00, 0.10),
    "rq_index_components_new_000905.XSHG": (0.10, 0.27),
    "rq_index_components_new_000852.XSHG": (0.27, 0.55),
    "rq_index_components_new_399303.XSHE": (0.35, 0.90),
    "rq_index_components_new_932000.INDX": (0.55, 0.90),
}
ALPHA_FACTORS = ["momentum_20d", "reversal_5d", "volatility_20d", "log_mktcap", "next_day_alpha"]
FACTOR_NAMES = PRICE_FACTORS + EVENT_FACTORS + list(COMPONENT_FACTORS) + ALPHA_FACTORS

_FACTOR_INFO = {
    "Close": ("行情", "收盘价(元)"),
    "Open": ("行情", "开盘价(元)"),
    "limit_up": ("行情", "涨停价(元)"),
    "limit_down": ("行情", "跌停价(元)"),
    "tick_vwap_price_935_1005": ("行情", "9:35-10:05 成交均价(元)"),
    "tick_vwap_price_925_1000": ("行情", "9:25-10:00 成交均价(元)"),
    "split_coefficient_to": ("公司行为", "送转后股数(每 10 股)"),
    "rq_get_dividend": ("公司行为", "每 10 股派现(元, 税前)"),
    "rq_is_suspended": ("公司行为", "停牌标记(1 停牌, 0 交易)"),
    "rq_industry_exposure_new": ("行业", "一级行业编号"),
    "momentum_20d": ("alpha", "20 日累计收益"),
    "reversal_5d": ("alpha", "5 日收益取负"),
    "volatility_20d": ("alpha", "20 日年化波动率"),
    "log_mktcap": ("alpha", "总市值对数"),
    "next_day_alpha": ("alpha", "次日开盘到隔日开盘收益的弱预测信号(合成, 日 rank IC 约 6%)"),
}
for _name in COMPONENT_FACTORS:
    _FACTOR_INFO[_name] = ("指数成分", "成分股标记(1 为成分股)")

# index code: (name, base level, constituents: a component factor or an exchange)
INDEXES = {
    "000300.XSHG": ("沪深300", 3800.0, "rq_index_components_new_000300.XSHG"),
    "000905.XSHG": ("中证500", 5800.0, "rq_index_components_new_000905.XSHG"),
    "000852.XSHG": ("中证1000", 6200.0, "rq_index_components_new_000852.XSHG"),
    "000001.XSHG": ("上证指数", 3100.0, "XSHG"),
    "399001.XSHE": ("深证成指", 10000.0, "XSHE"),
}
INDEX_FIELDS = ["open", "high", "low", "close", "volume", "amount", "daily_return"]

FACTOR_SCHEMA = pa.schema([("date", pa.date32()), ("ukey", pa.string()),
                           ("value", pa.float64()), ("factor", pa.string())])

_BURN_IN = 30  # trading days simulated before the first exposed date (alpha warm-up)
# Trading days simulated after the last exposed date: next_day_alpha of the last date looks
# at the opens of the two days after it. Nothing of a day depends on later days, so these
# are the days a longer market shows.
_LOOK_AHEAD = 2
# Weight of the signal in next_day_alpha against noise of unit variance.
_NEXT_DAY_ALPHA_WEIGHT = 0.06


def _round2(x: np.ndarray) -> np.ndarray:
    """Round half up to the cent, as exchange prices are."""
    return np.floor(np.asarray(x) * 100.0 + 0.5 + 1e-7) / 100.0


# ---------------------------------------------------------------------------
# The market


class Market:
    """Every daily value of the synthetic market between `start` and `end`."""

    def __init__(self, seed: int = 20240101, start: date = date(2024, 1, 1),
                 end: Optional[date] = None, n_stocks: int = 300) -> None:
        if end is None:
            end = date.today()
        if not (CALENDAR_FIRST <= start <= end <= CALENDAR_LAST):
            raise ValueError("market window outside the calendar")
        if n_stocks < 20:
            raise ValueError("n_stocks must be at least 20")
        self.seed = seed
        self.start = start
        self.end = end
        cal = _calendar_array()
        first = int(np.searchsorted(cal, np.datetime64(start, "D"), side="left"))
        last = int(np.searchsorted(cal, np.datetime64(end, "D"), side="right"))
        if last <= first:
            raise ValueError("the market window holds no trading day")
        sim_first = max(first - _BURN_IN, 0)
        self._burn = first - sim_first
        sim_days = cal[sim_first:last]
        self.days = sim_days[self._burn:].copy()  # datetime64[D], ascending
        self.days.flags.writeable = False
        self.stocks = self._make_stocks(n_stocks, sim_days)
        self._code_index = {s.code: i for i, s in enumerate(self.stocks)}
        self.ukeys = np.array([s.ukey for s in self.stocks], dtype=object)
        self.factors: dict = {}
        self.index_bars: dict = {}
        self._simulate(cal[sim_first:last + _LOOK_AHEAD])

    # -- set-up -------------------------------------------------------------

    def _rng(self, stream: int) -> np.random.Generator:
        return np.random.default_rng([self.seed, stream])

    def _make_stocks(self, n: int, sim_days: np.ndarray) -> list:
        rng = self._rng(0)
        shares = np.array([b[4] for b in _BOARDS])
        counts = np.floor(shares / shares.sum() * n).astype(int)
        counts[0] += n - counts.sum()
        codes: list = []
        boards: list = []
        for bi, (_, _, ranges, _, _) in enumerate(_BOARDS):
            known = [c for c, b in _KNOWN_CODES.items() if b == bi]
            pool = sorted({c for lo, hi in ranges for c in range(lo, hi)} - {int(k) for k in known})
            picked = rng.choice(pool, size=counts[bi] - len(known), replace=False)
            for c in known + [f"{int(c):06d}" for c in picked]:
                codes.append(c)
                boards.append(bi)
        order = np.argsort(np.array(codes))
        n_listing = max(1, n // 12)  # stocks that list inside the window
        listing_at = set(rng.choice(np.arange(n), size=n_listing, replace=False).tolist())
        used_names: set = set()
        stocks = []
        for pos, i in enumerate(order):
            board, exchange, _, limit, _ = _BOARDS[boards[i]]
            industry = int(rng.integers(len(INDUSTRIES)))
            while True:
                name = (_NAME_HEADS[rng.integers(len(_NAME_HEADS))]
                        + _NAME_TAILS[rng.integers(len(_NAME_TAILS))]
                        + _INDUSTRY_WORDS[industry])
                if name not in used_names:
                    used_names.add(name)
                    break
            if pos in listing_at and codes[i] not in _KNOWN_CODES and len(sim_days) > self._burn + 2:
                k = int(rng.integers(self._burn + 1, len(sim_days)))
                list_date = sim_days[k].item()
            else:
                list_date = sim_days[0].item() - timedelta(days=int(rng.integers(200, 7000)))
            stocks.append(Stock(codes[i], exchange, board, name, industry, list_date, limit))
        return stocks

    # -- the random walk ------------------------------------------------------

    def _simulate(self, sim_days: np.ndarray) -> None:
        T, N = len(sim_days), len(self.stocks)
        rs = self._rng(1)
        beta = rs.uniform(0.6, 1.4, N)
        vol = rs.uniform(0.012, 0.028, N)
        shares = np.exp(rs.normal(1.5, 1.0, N))  # hundred million shares
        price0 = np.clip(np.exp(rs.normal(np.log(15.0), 0.7, N)), 2.0, 300.0)
        ind = np.array([s.industry for s in self.stocks])
        limit = np.array([s.limit for s in self.stocks])
        is_bj = np.array([s.exchange == "BJSE" for s in self.stocks])
        exch = np.array([s.exchange for s in self.stocks])

        # one generator per quantity: a day's draws never depend on the window's end
        mkt = self._rng(2).normal(0.0002, 0.011, T)
        ind_ret = self._rng(3).normal(0.0, 0.007, (T, len(INDUSTRIES)))
        own = self._rng(4).standard_normal((T, N))
        gap = self._rng(5).standard_normal((T, N))
        u_limit = self._rng(6).random((T, N))
        u_susp = self._rng(7).random((T, N))
        susp_len = self._rng(8).integers(1, 9, (T, N))
        u_div = self._rng(9).random((T, N))
        div_yield = self._rng(10).uniform(0.004, 0.03, (T, N))
        u_split = self._rng(11).random((T, N))
        split_to = self._rng(12).choice([12.0, 13.0, 14.0, 15.0, 16.0, 18.0, 20.0], (T, N))
        vwap_noise = self._rng(13).standard_normal((T, N, 2))
        ipo_price = np.clip(np.exp(self._rng(14).normal(np.log(20.0), 0.5, N)), 5.0, 120.0)

        list_idx = np.full(N, -1)
        for j, s in enumerate(self.stocks):
            if s.list_date >= sim_days[0].item():
                list_idx[j] = int(np.searchsorted(sim_days, np.datetime64(s.list_date, "D")))

        shape = (T, N)
        close = np.full(shape, np.nan)
        open_ = np.full(shape, np.nan)
        lim_up = np.full(shape, np.nan)
        lim_dn = np.full(shape, np.nan)
        vwap_buy = np.full(shape, np.nan)
        vwap_sell = np.full(shape, np.nan)
        split_f = np.full(shape, np.nan)
        div_f = np.full(shape, np.nan)
        susp_f = np.full(shape, np.nan)
        industry_f = np.full(shape, np.nan)
        total_ret = np.full(shape, np.nan)  # holding return of the day, splits and dividends in
        price_ret = np.full(shape, np.nan)  # close over the ex-rights reference: what indices track
        cap = np.full(shape, np.nan)

        prev = price0.copy()
        susp_left = np.zeros(N, dtype=int)
        div_year = np.full(N, -1)
        years = np.array([d.item().year for d in sim_days])
        months = np.array([d.item().month for d in sim_days])
        for t in range(T):
            listed = (list_idx <= t)
            new = list_idx == t
            prev[new] = ipo_price[new]
            starts = listed & (susp_left == 0) & (u_susp[t] < 0.0015) & ~new
            susp_left[starts] = susp_len[t][starts]
            suspended = listed & (susp_left > 0)
            susp_left[suspended] -= 1
            trading = listed & ~suspended

            season = months[t] in (6, 7)
            div_today = trading & ~new & season & (u_div[t] < 0.03) & (div_year != years[t])
            div_ps = np.where(div_today, np.maximum(_round2(prev * div_yield[t]), 0.01), 0.0)
            div_year[div_today] = years[t]
            split_today = trading & ~new & ~div_today & (u_split[t] < 0.0004)
            ratio = np.where(split_today, split_to[t] / 10.0, 1.0)

            ref = (prev - div_ps) / ratio
            up = _round2(ref * (1.0 + limit))
            dn = _round2(ref * (1.0 - limit))
            r = beta * mkt[t] + ind_ret[t, ind] + vol * own[t]
            hit_up = u_limit[t] < 0.0035
            hit_dn = u_limit[t] > 0.9965
            r = np.where(hit_up, limit, np.where(hit_dn, -limit, r))
            c = np.clip(_round2(ref * (1.0 + r)), dn, up)
            g = 0.35 * r + 0.006 * gap[t]
            o = np.clip(_round2(ref * (1.0 + g)), dn, up)
            # a board sealed from the open: one price all day
            sealed = (u_limit[t] < 0.0015) | (u_limit[t] > 0.9992)
            o = np.where(sealed, c, o)
            drift = 0.25 * (c / o - 1.0)
            vb = np.clip(np.round(o * (1.0 + drift + 0.003 * vwap_noise[t, :, 0]), 4), dn, up)
            vs = np.clip(np.round(o * (1.0 + 0.8 * drift + 0.003 * vwap_noise[t, :, 1]), 4), dn, up)
            vb = np.where(sealed, c, vb)
            vs = np.where(sealed, c, vs)
            # a suspended stock keeps its last close and does not trade
            c = np.where(suspended, prev, c)
            o = np.where(suspended, prev, o)

            close[t, listed] = c[listed]
            open_[t, listed] = o[listed]
            lim_up[t, listed] = up[listed]
            lim_dn[t, listed] = dn[listed]
            vwap_buy[t, trading] = vb[trading]
            vwap_sell[t, trading] = vs[trading]
            split_f[t, split_today] = split_to[t][split_today]
            div_f[t, div_today] = np.round(div_ps[div_today] * 10.0, 4)
            susp_f[t, listed] = suspended[listed].astype(float)
            industry_f[t, listed] = ind[listed] + 1.0
            tr = np.where(new, c / ipo_price - 1.0, (ratio * c + div_ps) / prev - 1.0)
            total_ret[t, listed] = tr[listed]
            price_ret[t, listed] = (c / ref - 1.0)[listed]
            cap[t, listed] = c[listed] * shares[listed] * 1e8
            prev = np.where(listed, c, prev)

        # constituents: the cap ranking of the Shanghai and Shenzhen stocks, rebalanced on the
        # first trading days of June and December (and on the first simulated day)
        rebalance = np.zeros(T, dtype=bool)
        rebalance[0] = True
        for t in range(1, T):
            if months[t] in (6, 12) and months[t - 1] != months[t]:
                rebalance[t] = True
        members = {name: np.zeros(shape, dtype=bool) for name in COMPONENT_FACTORS}
        current = {name: np.zeros(N, dtype=bool) for name in COMPONENT_FACTORS}
        for t in range(T):
            if rebalance[t]:
                ranked_cap = cap[t - 1] if t > 0 else cap[0]
                eligible = ~is_bj & ~np.isnan(ranked_cap)
                idx = np.flatnonzero(eligible)
                order = idx[np.argsort(-ranked_cap[idx], kind="stable")]
                m = len(order)
                for name, (lo, hi) in COMPONENT_FACTORS.items():
                    sel = np.zeros(N, dtype=bool)
                    sel[order[int(round(lo * m)):int(round(hi * m))]] = True
                    current[name] = sel
            listed_t = ~np.isnan(close[t])
            for name in COMPONENT_FACTORS:
                members[name][t] = current[name] & listed_t

        # index bars: cap-weighted price returns of the constituents
        # (the indices share one stream, so each draws for the shown days only)
        ri = self._rng(15)
        t_bars = self._burn + len(self.days)
        for code, (_, base, basis) in INDEXES.items():
            mask = members[basis] if basis in members else np.broadcast_to(exch == basis, shape)
            level = np.empty(t_bars)
            opens = np.empty(t_bars)
            highs = np.empty(t_bars)
            lows = np.empty(t_bars)
            rets = np.empty(t_bars)
            vols = np.empty(t_bars)
            prev_level = base
            noise = ri.standard_normal((t_bars, 3))
            for t in range(t_bars):
                w_cap = cap[t - 1] if t > 0 else cap[t]
                ok = mask[t] & ~np.isnan(w_cap) & ~np.isnan(price_ret[t])
                if ok.any():
                    w = w_cap[ok] / w_cap[ok].sum()
                    ret = float(np.dot(w, price_ret[t, ok]))
                    gap_ret = float(np.dot(w, np.nan_to_num(open_[t, ok] / close[t - 1, ok] - 1.0))) \
                        if t > 0 else 0.0
                else:
                    ret, gap_ret = 0.0, 0.0
                lv = round(prev_level * (1.0 + ret), 4)
                op = round(prev_level * (1.0 + gap_ret), 4)
                hi = round(max(op, lv) * (1.0 + abs(noise[t, 0]) * 0.004), 4)
                lo = round(min(op, lv) * (1.0 - abs(noise[t, 1]) * 0.004), 4)
                rets[t] = lv / prev_level - 1.0
                level[t], opens[t], highs[t], lows[t] = lv, op, hi, lo
                vols[t] = float(np.round(np.exp(noise[t, 2] * 0.25) * 1.2e10 * max(ok.sum(), 1) / N))
                prev_level = lv
            shown = slice(self._burn, self._burn + len(self.days))
            self.index_bars[code] = {
                "open": opens[shown], "high": highs[shown], "low": lows[shown],
                "close": level[shown], "volume": vols[shown],
                "amount": np.round(vols[shown] * level[shown] / 300.0, 2),
                "daily_return": rets[shown],
            }

        # alpha factors from the holding returns
        log_gross = np.log1p(total_ret)
        cum = np.nancumsum(np.nan_to_num(log_gross), axis=0)

        def window_sum(k: int) -> np.ndarray:
            out = np.full(shape, np.nan)
            if T < k:
                return out
            out[k - 1:] = cum[k - 1:] - np.vstack([np.zeros((1, N)), cum[:-k]])
            return out

        def window_count(k: int) -> np.ndarray:
            have = np.cumsum(~np.isnan(total_ret), axis=0)
            out = np.zeros(shape)
            if T < k:
                return out
            out[k - 1:] = have[k - 1:] - np.vstack([np.zeros((1, N)), have[:-k]])
            return out

        full20 = window_count(20) == 20
        full5 = window_count(5) == 5
        momentum = np.where(full20, np.expm1(window_sum(20)), np.nan)
        reversal = np.where(full5, -np.expm1(window_sum(5)), np.nan)
        sq = np.nancumsum(np.nan_to_num(total_ret) ** 2, axis=0)
        s1 = np.nancumsum(np.nan_to_num(total_ret), axis=0)
        volat = np.full(shape, np.nan)
        if T >= 20:
            pad = np.zeros((1, N))
            s1w = s1[19:] - np.vstack([pad, s1[:-20]])
            sqw = sq[19:] - np.vstack([pad, sq[:-20]])
            var = np.maximum((sqw - s1w ** 2 / 20.0) / 19.0, 0.0)
            volat[19:] = np.sqrt(var * 252.0)
        volat = np.where(full20, volat, np.nan)
        with np.errstate(divide="ignore", invalid="ignore"):
            log_cap = np.log(cap)

        raw = {
            "Close": close, "Open": open_, "limit_up": lim_up, "limit_down": lim_dn,
            "tick_vwap_price_935_1005": vwap_buy, "tick_vwap_price_925_1000": vwap_sell,
            "split_coefficient_to": split_f, "rq_get_dividend": div_f,
            "rq_is_suspended": susp_f, "rq_industry_exposure_new": industry_f,
            "momentum_20d": np.round(momentum, 6), "reversal_5d": np.round(reversal, 6),
            "volatility_20d": np.round(volat, 6), "log_mktcap": np.round(log_cap, 6),
            "next_day_alpha": np.round(self._next_day_alpha(open_), 6),
        }
        for name in COMPONENT_FACTORS:
            raw[name] = np.where(members[name], 1.0, np.nan)
        shown = slice(self._burn, self._burn + len(self.days))
        for name in FACTOR_NAMES:
            m = np.ascontiguousarray(raw[name][shown])
            m.flags.writeable = False
            self.factors[name] = m

    def _next_day_alpha(self, open_: np.ndarray) -> np.ndarray:
        """A factor that knows a little of the future: a weak, honest-looking signal.

        The value of stock j on day t is w * s + e: s is the standardised cross-sectional
        rank (uniform, mean 0, variance 1) of the stock's return from the open of day
        t + 1 to the open of day t + 2 (the return a factor of day t earns when traded at
        the next day's prices, and what the backtest's rank IC measures), 0 where that
        return is unknown; e is standard normal noise from a stream of its own, and w is
        _NEXT_DAY_ALPHA_WEIGHT. Its daily rank IC against that return is about 6 %. It
        is defined wherever the stock has an open on day t.
        """
        T, N = open_.shape
        with np.errstate(divide="ignore", invalid="ignore"):
            ahead = np.full((T, N), np.nan)
            ahead[:-2] = open_[2:] / open_[1:-1] - 1.0
        known = np.isfinite(ahead)
        ranks = np.argsort(np.argsort(np.where(known, ahead, np.inf), axis=1), axis=1)
        n = known.sum(axis=1, keepdims=True)
        with np.errstate(divide="ignore", invalid="ignore"):
            score = ((ranks + 0.5) / n - 0.5) * np.sqrt(12.0)
        score = np.where(known, score, 0.0)
        noise = self._rng(16).standard_normal((T, N))
        return np.where(np.isnan(open_), np.nan, _NEXT_DAY_ALPHA_WEIGHT * score + noise)

    # -- queries --------------------------------------------------------------

    @property
    def first_day(self) -> date:
        return self.days[0].item()

    @property
    def last_day(self) -> date:
        return self.days[-1].item()

    def day_range(self, first: Optional[date], last: Optional[date]) -> slice:
        lo = 0 if first is None else int(np.searchsorted(self.days, np.datetime64(first, "D"), "left"))
        hi = len(self.days) if last is None else int(
            np.searchsorted(self.days, np.datetime64(last, "D"), "right"))
        return slice(lo, max(lo, hi))

    def stock_positions(self, keys: Optional[Iterable[str]]) -> np.ndarray:
        """Column positions of the given keys ("000001" or "000001.SZ"); None = the whole market.

        Keys that name no stock of the market are left out; the order is the market's.
        """
        if keys is None:
            return np.arange(len(self.stocks))
        wanted = set()
        for key in keys:
            code, _, suffix = key.partition(".")
            j = self._code_index.get(code)
            if j is None:
                continue
            if suffix and _SHORT_SUFFIX[self.stocks[j].exchange] != suffix:
                continue
            wanted.add(j)
        return np.array(sorted(wanted), dtype=np.int64)

    def factor_table(self, names: list, first: Optional[date], last: Optional[date],
                     keys: Optional[Iterable[str]] = None, date_type: str = "date32") -> pa.Table:
        """Long table (date, ukey, value, factor): factor by factor, then date, then stock."""
        rows = self.day_range(first, last)
        cols = self.stock_positions(keys)
        ukey_dict = pa.array(self.ukeys.tolist(), type=pa.string())
        parts = []
        for name in names:
            block = self.factors[name][rows][:, cols]
            ri, ci = np.nonzero(~np.isnan(block))
            if len(ri) == 0:
                continue
            dates = pa.array(self.days[rows][ri], type=pa.date32())
            ukeys = pa.DictionaryArray.from_arrays(
                pa.array(cols[ci].astype(np.int32)), ukey_dict).dictionary_decode()
            parts.append(pa.table([dates, ukeys, pa.array(block[ri, ci], type=pa.float64()),
                                   pa.repeat(name, len(ri))], schema=FACTOR_SCHEMA))
        table = pa.concat_tables(parts) if parts else FACTOR_SCHEMA.empty_table()
        return _with_date_type(table, date_type)

    def index_table(self, codes: list, fields: Optional[list], first: Optional[date],
                    last: Optional[date], date_type: str = "date32") -> pa.Table:
        """Wide table (date, ukey, fields...): date by date, the codes in the order asked."""
        fields = list(fields) if fields else list(INDEX_FIELDS)
        rows = self.day_range(first, last)
        known = [c for c in codes if c in self.index_bars]
        n_days = rows.stop - rows.start
        di = np.repeat(np.arange(rows.start, rows.stop), len(known))
        ci = np.tile(np.arange(len(known)), n_days)
        columns = [pa.array(self.days[di], type=pa.date32()),
                   pa.array([known[i] for i in ci], type=pa.string())]
        names = ["date", "ukey"]
        for f in fields:
            if known:
                grid = np.stack([self.index_bars[c][f] for c in known], axis=1)[rows]
                values = grid.ravel()
            else:
                values = np.empty(0)
            columns.append(pa.array(values, type=pa.float64()))
            names.append(f)
        table = pa.table(columns, names=names)
        return _with_date_type(table, date_type)

    def factor_meta(self) -> list:
        """The factor list: every factor covers the market's whole window."""
        out = []
        for name in FACTOR_NAMES:
            category, description = _FACTOR_INFO[name]
            out.append({
                "factorname": name,
                "startDate": self.first_day.isoformat(),
                "endDate": self.last_day.isoformat(),
                "category": category,
                "description": description,
                "frequency": "1d",
            })
        return out

    def instruments(self) -> list:
        return [{
            "ukey": s.short_ukey,
            "symbol": s.name,
            "industry_name": s.industry_name,
            "exchange": s.exchange,
            "board": s.board,
            "list_date": s.list_date.isoformat(),
        } for s in self.stocks]


def _with_date_type(table: pa.Table, date_type: str) -> pa.Table:
    if date_type == "date32":
        return table
    if date_type == "text":
        i = table.schema.get_field_index("date")
        return table.set_column(i, "date", table.column("date").cast(pa.string()))
    raise ValueError(f"unknown date_type {date_type!r}")


@lru_cache(maxsize=8)
def get_market(seed: int = 20240101, start: date = date(2024, 1, 1),
               end: Optional[date] = None, n_stocks: int = 300) -> Market:
    """A shared, read-only market (building one takes a moment)."""
    return Market(seed=seed, start=start, end=end if end is not None else date.today(),
                  n_stocks=n_stocks)


# ---------------------------------------------------------------------------
# Data allowance


class QuotaExhausted(Exception):
    def __init__(self, remaining: int, required: int) -> None:
        super().__init__(remaining, required)
        self.remaining = remaining
        self.required = required


class QuotaBook:
    """One key's allowance: a daily base, an extra balance spent after it, bytes used today."""

    def __init__(self, daily_quota_bytes: int = 8 << 30, extra_quota_bytes: int = 0,
                 daily_used_bytes: int = 0, remaining_days: Optional[int] = 365,
                 license_type: str = "standard") -> None:
        self.daily_quota_bytes = int(daily_quota_bytes)
        self.extra_quota_bytes = int(extra_quota_bytes)
        self.daily_used_bytes = int(daily_used_bytes)
        self.remaining_days = remaining_days
        self.license_type = license_type
        self._lock = threading.Lock()

    @property
    def available_bytes(self) -> int:
        return max(self.daily_quota_bytes - self.daily_used_bytes, 0) + self.extra_quota_bytes

    def spend(self, n: int) -> None:
        """Take `n` bytes, the daily base first; refuse the whole request when it does not fit."""
        with self._lock:
            available = self.available_bytes
            if n > available:
                raise QuotaExhausted(available, n)
            from_daily = min(n, max(self.daily_quota_bytes - self.daily_used_bytes, 0))
            self.extra_quota_bytes -= n - from_daily
            self.daily_used_bytes += n

    def snapshot(self) -> dict:
        with self._lock:
            return {
                "daily_quota_bytes": self.daily_quota_bytes,
                "daily_used_bytes": self.daily_used_bytes,
                "extra_quota_bytes": self.extra_quota_bytes,
                "available_bytes": self.available_bytes,
                "remaining_days": self.remaining_days,
                "license_type": self.license_type,
                "quota_date": date.today().isoformat(),
            }


class QuotaLedger:
    """The books of all keys; a key met for the first time gets a book with the defaults."""

    def __init__(self, books: Optional[dict] = None, **defaults) -> None:
        self._books = dict(books or {})
        self._defaults = defaults
        self._lock = threading.Lock()

    def book(self, key: str) -> QuotaBook:
        with self._lock:
            if key not in self._books:
                self._books[key] = QuotaBook(**self._defaults)
            return self._books[key]
