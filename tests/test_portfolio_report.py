"""Strategy report: formatters, yearly and period figures, the weekly frame,
the chart style and yearly table, and the two chart entry points with their lock."""

import math
import random
import threading
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from tidewell.backtest import _core  # noqa: E402
from tidewell.backtest import _portfolio as pf  # noqa: E402

LOCK = pf._MATPLOTLIB_PLOT_LOCK
REAL_MAIN_BODY = pf._plot_strategy_performance_unlocked
REAL_WEEKLY_BODY = pf._plot_weekly_net_value_unlocked
NAN = float("nan")
INF = float("inf")
TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12, abs=1e-15)


def dates(start, n):
    return list(pd.bdate_range(start, periods=n).strftime("%Y%m%d"))


def perf_frame(daily, bench=None, index=None):
    """A performance frame built by the module from daily strategy and benchmark returns."""
    daily = np.asarray(daily, dtype=float)
    bench = np.zeros_like(daily) if bench is None else np.asarray(bench, dtype=float)
    index = dates("2022-01-03", len(daily)) if index is None else index
    joined = pd.DataFrame(
        {"daily_return": daily, "close": 1.0 + np.cumsum(bench), "composite_return": bench},
        index=index,
    )
    return pf._build_total_backtesting_frame(joined)


def random_frame(n, seed=3, start="2021-01-04"):
    rng = np.random.default_rng(seed)
    bench = rng.normal(0.0003, 0.012, n)
    return perf_frame(bench + rng.normal(0.0004, 0.006, n), bench, dates(start, n))


STATS = {
    "annual_return": 12.5,
    "long_sharp": 1.234,
    "max_dd": 0.1,
    "benchmark_annual_return": 3.0,
    "benchmark_sharp": 0.3,
    "extra_annual_return": 5.0,
    "extra_sharp": NAN,
    "extra_max_dd": 0.05,
    "return_corr": 0.9,
    "win_rate": 0.52,
    "excess_win_rate": 0.51,
    "holding_count": 12.6,
    "turnover": 0.05,
}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@pytest.fixture
def figures(monkeypatch):
    """Every figure the charts close, kept for inspection (they are closed all the same)."""
    closed = []
    real_close = plt.close

    def close(fig=None):
        closed.append(fig)
        real_close(fig)

    monkeypatch.setattr(plt, "close", close)
    return closed


# --- number formatters -------------------------------------------------------


@pytest.mark.parametrize(
    "func, value, digits, text",
    [
        (pf._format_pct, 0.05, 2, "5.00%"),
        (pf._format_pct, -0.1234, 2, "-12.34%"),
        (pf._format_pct, 1, 2, "100.00%"),
        (pf._format_pct, 5, 2, "500.00%"),
        (pf._format_pct, 0.0, 2, "0.00%"),
        (pf._format_pct, -0.00001, 2, "-0.00%"),
        (pf._format_pct, INF, 2, "inf%"),
        (pf._format_pct, -INF, 2, "-inf%"),
        (pf._format_pct, 0.05, 0, "5%"),
        (pf._format_pct, "0.05", 2, "5.00%"),
        (pf._format_pct, True, 2, "100.00%"),
        (pf._format_pct, np.float32(0.25), 2, "25.00%"),
        (pf._format_pct, None, 2, "--"),
        (pf._format_pct, NAN, 2, "--"),
        (pf._format_pct, pd.NaT, 2, "--"),
        (pf._format_pct_points, 5, 2, "5.00%"),
        (pf._format_pct_points, 5.0, 2, "5.00%"),
        (pf._format_pct_points, 12.345, 2, "12.35%"),
        (pf._format_pct_points, INF, 2, "inf%"),
        (pf._format_pct_points, np.nan, 2, "--"),
        (pf._format_num, 1.234, 2, "1.23"),
        (pf._format_num, 0.125, 2, "0.12"),
        (pf._format_num, 1.005, 2, "1.00"),
        (pf._format_num, INF, 2, "inf"),
        (pf._format_num, 2.5, 0, "2"),
        (pf._format_num, 3.5, 0, "4"),
        (pf._format_num, 3.14159, 2.9, "3.14"),
        (pf._format_num, 3.14159, True, "3.1"),
        (pf._format_num, -0.0, 1, "-0.0"),
        (pf._format_num, 12, 3, "12.000"),
        (pf._format_num, pd.NA, 2, "--"),
    ],
)
def test_value_formatters(func, value, digits, text):
    assert func(value, digits=digits) == text
    if digits == 2:
        assert func(value) == text


def test_fixed_point_is_correctly_rounded():
    rng = random.Random(11)
    values = [rng.uniform(-1e6, 1e6) for _ in range(300)]
    values += [rng.uniform(-1, 1) * 10 ** rng.randint(-12, 12) for _ in range(300)]
    values += [k / 8 for k in range(-40, 40)]  # exact binary ties
    for v in values:
        for d in (0, 1, 2, 3, 5, 8, 17):
            assert pf._format_num(v, digits=d) == format(v, f".{d}f")
            assert pf._format_pct_points(v, d) == format(v, f".{d}f") + "%"
            assert pf._format_pct(v, d) == format(v * 100, f".{d}f") + "%"


@pytest.mark.parametrize("func", [pf._format_pct, pf._format_pct_points, pf._format_num])
def test_formatter_digits_checked_before_value(func):
    for value in (1.5, None, NAN):
        with pytest.raises(TypeError) as e:
            func(value, digits="2")
        assert str(e.value) == TYPE_MSG.format("digits", "int", "str")
    with pytest.raises(TypeError, match="'digits'.*got NoneType"):
        func(1.0, None)
    with pytest.raises(ValueError):
        func(1.0, digits=-1)
    with pytest.raises(ValueError):
        func("abc")
    with pytest.raises(TypeError):
        func(object())


@pytest.mark.parametrize(
    "annual, text",
    [
        (None, "--"),
        (pd.Series([], dtype=float), "--"),
        (pd.Series([NAN, NAN], index=[2021, 2022]), "--"),
        (pd.Series([0.0512, NAN, -0.031], index=[2021, 2022, 2023]), "2021: 5.12% | 2023: -3.10%"),
        (pd.Series([0.1], index=[2024]), "2024: 10.00%"),
        (pd.Series([0.1, 0.2], index=[2021.0, 2022.0]), "2021.0: 10.00% | 2022.0: 20.00%"),
        (pd.Series([0.01], index=np.array([2021], dtype=np.int64)), "2021: 1.00%"),
        ({"b": 0.5, "a": None, "c": pd.NA, "d": -1}, "b: 50.00% | d: -100.00%"),
    ],
)
def test_format_annual_excess(annual, text):
    assert pf._format_annual_excess(annual) == text
    assert pf._format_annual_excess(annual_excess=annual) == text


def test_format_annual_excess_needs_length_and_items():
    with pytest.raises(TypeError):
        pf._format_annual_excess(3.0)
    with pytest.raises(AttributeError):
        pf._format_annual_excess([0.1])


def test_formatters_read_siblings_at_call_time(monkeypatch):
    monkeypatch.setattr(pf, "_format_pct", lambda v, digits=2: f"<{v}>")
    assert pf._format_annual_excess(pd.Series([0.5], index=[2020])) == "2020: <0.5>"


# --- period and yearly metrics -----------------------------------------------


@pytest.mark.parametrize(
    "daily, expected",
    [
        ([0.01, -0.02, 0.005], (-0.005, 0.02, -21.0)),
        ([-0.01, 0.02], (0.01, 0.01, 126.0)),
        ([-0.01], (-0.01, 0.01, -252.0)),
        ([0.01], (0.01, 0.0, NAN)),
        ([0.01, 0.02, 0.03], (0.06, 0.0, NAN)),
        ([-1e-12], (-1e-12, 1e-12, NAN)),  # the Calmar test is strictly above 1e-12
        ([0.02, NAN, -0.03], (-0.01, 0.03, -0.005 * 252 / 0.03)),
        ([NAN, NAN], (0.0, NAN, NAN)),
    ],
)
def test_period_return_drawdown_calmar(daily, expected):
    got = pf._period_return_drawdown_calmar(pd.Series(daily, dtype=float))
    assert isinstance(got, tuple) and len(got) == 3
    for g, e in zip(got, expected):
        assert same(g, e), (got, expected)


@pytest.mark.parametrize("empty", [None, pd.Series([], dtype=float)])
def test_period_figures_of_nothing(empty):
    assert all(math.isnan(v) for v in pf._period_return_drawdown_calmar(empty))


def test_period_figures_read_the_year_length_at_call_time(monkeypatch):
    monkeypatch.setattr(pf, "TRADING_DAYS_PER_YEAR", 100)
    assert pf._period_return_drawdown_calmar(pd.Series([-0.01]))[2] == pytest.approx(-100.0)


def daily_table(index, strategy, excess):
    return pd.DataFrame(
        {
            "daily_return": strategy,
            "composite_return": np.full(len(index), 123.0),  # never read
            "extra_daily_return": excess,
        },
        index=pd.DatetimeIndex(index),
    )


def test_yearly_metrics_per_calendar_year():
    idx = ["2021-12-29", "2021-12-30", "2021-12-31", "2022-01-03", "2022-01-04", "2022-01-05"]
    strategy = [0.01, -0.02, 0.005, -0.01, 0.02, INF]
    excess = [0.002, 0.001, -0.004, -0.01, NAN, 0.03]
    ym = pf._calc_yearly_performance_metrics(daily_table(idx, strategy, excess))
    assert list(ym.columns) == [
        "strategy_return", "strategy_sharpe", "strategy_max_dd", "strategy_calmar",
        "excess_return", "excess_sharpe", "excess_max_dd", "excess_calmar",
    ]
    assert ym.index.name == "year" and list(ym.index) == [2021, 2022]
    assert all(type(y) is int for y in ym.index.tolist())
    assert all(dt == np.float64 for dt in ym.dtypes)
    # each year stands alone, on its finite values only
    for year, s, e in [(2021, strategy[:3], excess[:3]), (2022, [-0.01, 0.02], [-0.01, 0.03])]:
        s, e = pd.Series(s), pd.Series(e)
        row = ym.loc[year]
        for prefix, series in (("strategy", s), ("excess", e)):
            ret, dd, calmar = pf._period_return_drawdown_calmar(series)
            assert same(row[f"{prefix}_return"], ret)
            assert same(row[f"{prefix}_max_dd"], dd)
            assert same(row[f"{prefix}_calmar"], calmar)
            assert same(row[f"{prefix}_sharpe"], _core.safe_sharpe(series))
    assert ym.loc[2021, "strategy_return"] == pytest.approx(-0.005)
    assert ym.loc[2021, "strategy_calmar"] == pytest.approx(-21.0)


def test_yearly_metrics_rows_and_gaps():
    idx = ["2019-06-03", "2019-06-04", "2021-03-01", "2021-03-02", "2023-05-05"]
    strategy = [INF, NAN, 0.01, 0.02, NAN]
    excess = [0.01, -0.02, 0.0, 0.01, -INF]
    ym = pf._calc_yearly_performance_metrics(daily_table(idx, strategy, excess))
    # 2023 has no finite value at all, 2020 and 2022 have no rows
    assert list(ym.index) == [2019, 2021]
    row = ym.loc[2019]
    assert math.isnan(row["strategy_return"]) and math.isnan(row["strategy_max_dd"])
    assert same(row["strategy_sharpe"], _core.safe_sharpe(pd.Series([], dtype=float)))
    assert row["excess_return"] == pytest.approx(-0.01)
    assert row["excess_max_dd"] == pytest.approx(0.02)


def test_yearly_metrics_of_nothing_and_bad_index():
    empty = daily_table([], [], [])
    out = pf._calc_yearly_performance_metrics(empty)
    assert out.shape == (0, 0)
    with pytest.raises(AttributeError):
        pf._calc_yearly_performance_metrics(empty.reset_index(drop=True))
    with pytest.raises(KeyError):
        pf._calc_yearly_performance_metrics(
            pd.DataFrame({"daily_return": [0.1]}, index=pd.DatetimeIndex(["2020-01-02"]))
        )


def test_yearly_metrics_use_module_functions_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(pf, "safe_sharpe", lambda s, *a, **k: calls.append((a, k)) or 7.0)
    ym = pf._calc_yearly_performance_metrics(
        daily_table(["2020-01-02", "2020-01-03"], [0.01, 0.02], [0.0, 0.01])
    )
    assert calls == [((), {}), ((), {})]  # the series alone: the function's own periods
    assert ym.loc[2020, "strategy_sharpe"] == 7.0 and ym.loc[2020, "excess_sharpe"] == 7.0


# --- weekly net-value frame --------------------------------------------------


def nav_total(day_values):
    """Minimal performance frame for the weekly frame: {YYYYMMDD: (long, close_nv, extra_return)}."""
    return pd.DataFrame(
        list(day_values.values()),
        index=list(day_values.keys()),
        columns=["long", "close_net_value", "extra_return"],
    )


def test_weekly_frame_takes_the_last_value_of_each_week():
    total = nav_total(
        {
            "20240101": (1.00, 1.00, 0.00),  # Monday
            "20240102": (1.01, 1.02, -0.01),
            "20240103": (1.02, 1.03, -0.01),  # Wednesday: last of the week ending 2024-01-05
            "20240106": (1.05, 1.04, 0.01),  # Saturday: belongs to the week ending 2024-01-12
            "20240122": (1.10, INF, 0.05),  # after an empty week
            "20240123": (INF, 1.08, 0.02),
        }
    )
    weekly = pf._build_weekly_net_value_frame(total)
    assert list(weekly.columns) == ["long", "close_net_value", "extra_return", "extra_net_value"]
    assert list(weekly.index) == list(pd.to_datetime(["2024-01-05", "2024-01-12", "2024-01-26"]))
    assert weekly.loc["2024-01-05"].tolist() == pytest.approx([1.02, 1.03, -0.01, 0.99])
    assert weekly.loc["2024-01-12"].tolist() == pytest.approx([1.05, 1.04, 0.01, 1.01])
    # an infinite value gives way to the latest finite one of the week
    assert weekly.loc["2024-01-26"].tolist() == pytest.approx([1.10, 1.08, 0.02, 1.02])
    assert (weekly["extra_net_value"] == weekly["extra_return"] + 1).all()
    assert "extra_net_value" not in total.columns


def test_weekly_frame_keeps_a_week_with_one_finite_column():
    weekly = pf._build_weekly_net_value_frame(
        nav_total({"20240102": (INF, NAN, 0.02), "20240109": (1.0, 1.0, NAN)})
    )
    assert len(weekly) == 2
    assert math.isnan(weekly["long"].iloc[0]) and weekly["extra_net_value"].iloc[0] == 1.02
    assert math.isnan(weekly["extra_return"].iloc[1]) and math.isnan(weekly["extra_net_value"].iloc[1])


def test_weekly_frame_empty_forms():
    no_rows = pf._build_weekly_net_value_frame(nav_total({}))
    assert no_rows.shape == (0, 0)
    all_inf = pf._build_weekly_net_value_frame(
        nav_total({"20240102": (INF, -INF, INF), "20240103": (INF, INF, -INF)})
    )
    assert all_inf.empty and list(all_inf.columns) == ["long", "close_net_value", "extra_return"]
    with pytest.raises(KeyError):
        pf._build_weekly_net_value_frame(nav_total({"20240102": (1, 1, 0)}).drop(columns="long"))


# --- chart style and yearly metrics table ------------------------------------

FONTS = [
    "Helvetica Neue", "Arial", "PingFang SC", "Noto Sans CJK SC", "Source Han Sans SC",
    "WenQuanYi Micro Hei", "SimHei", "Arial Unicode MS", "DejaVu Sans",
]


def test_chart_style_settings():
    with matplotlib.rc_context():
        plt.rcParams["font.sans-serif"] = ["Foo"]
        assert pf._configure_strategy_plot_style(plt) is None
        pf._configure_strategy_plot_style(plt=plt)
        assert plt.rcParams["font.sans-serif"] == FONTS
        assert plt.rcParams["axes.unicode_minus"] is False
        assert plt.rcParams["axes.titleweight"] == "bold"
        fig, ax = plt.subplots()
        try:
            assert matplotlib.colors.to_hex(fig.get_facecolor()) == "#ffffff"
            assert matplotlib.colors.to_hex(ax.get_facecolor()) == "#fbfbfd"
        finally:
            plt.close(fig)


class _StylelessPyplot:
    """A pyplot stand-in whose style sheet cannot be applied."""

    def __init__(self, error):
        self.rcParams = {}
        self.style = self
        self.error = error

    def use(self, name):
        raise self.error


def test_chart_style_skips_a_missing_sheet():
    fake = _StylelessPyplot(OSError("no such sheet"))
    pf._configure_strategy_plot_style(fake)
    assert fake.rcParams["font.sans-serif"] == FONTS
    assert fake.rcParams["axes.facecolor"] == "#fbfbfd"
    with pytest.raises(KeyboardInterrupt):  # only ordinary errors are swallowed
        pf._configure_strategy_plot_style(_StylelessPyplot(KeyboardInterrupt()))


def yearly_metrics_table(years):
    rows = []
    for i, _ in enumerate(years):
        rows.append([0.05 * (i + 1), 1.234, 0.1, NAN, -0.031, 0.5, 0.02, 2.0])
    cols = [
        "strategy_return", "strategy_sharpe", "strategy_max_dd", "strategy_calmar",
        "excess_return", "excess_sharpe", "excess_max_dd", "excess_calmar",
    ]
    # a column order of its own: cells are read by name
    return pd.DataFrame(rows, index=pd.Index(years, name="year"), columns=cols)[cols[::-1]]


FULL = [
    "Year", "Strategy Return", "Strategy Sharpe", "Strategy Max DD", "Strategy Calmar",
    "Excess Return", "Excess Sharpe", "Excess Max DD", "Excess Calmar",
]
SHORT = ["Year", "Ret", "Sharpe", "MaxDD", "Calmar", "ExRet", "ExSh", "ExDD", "ExCal"]


@pytest.mark.parametrize(
    "compact, labels, widths, fontsize, title_size",
    [
        (False, FULL, [0.08] + [0.115] * 8, 8.4, 11.5),
        (True, SHORT, [0.09, 0.11, 0.11, 0.12, 0.11, 0.12, 0.11, 0.11, 0.12], 7.8, 10.2),
        ("yes", SHORT, [0.09, 0.11, 0.11, 0.12, 0.11, 0.12, 0.11, 0.11, 0.12], 7.8, 10.2),
    ],
)
def test_yearly_metrics_table(compact, labels, widths, fontsize, title_size):
    fig, ax = plt.subplots()
    try:
        ym = yearly_metrics_table([2021.0, 2022, 2023])
        assert pf._draw_yearly_metrics_table(ax, ym, compact=compact) is None
        assert not ax.axison
        table = ax.tables[0]
        cells = table.get_celld()
        assert [cells[0, c].get_text().get_text() for c in range(9)] == labels
        assert [cells[0, c].get_width() for c in range(9)] == pytest.approx(widths)
        assert [cells[1, c].get_text().get_text() for c in range(9)] == [
            "2021", "5.00%", "1.23", "10.00%", "--", "-3.10%", "0.50", "2.00%", "2.00",
        ]
        assert cells[3, 1].get_text().get_text() == "15.00%"
        hex_ = matplotlib.colors.to_hex
        for (row, col), cell in cells.items():
            assert hex_(cell.get_edgecolor()) == "#e2e8f0"
            text = cell.get_text()
            assert text.get_fontsize() == fontsize
            if row == 0:
                assert hex_(cell.get_facecolor()) == "#eef2ff"
                assert text.get_fontweight() == "bold" and hex_(text.get_color()) == "#0f172a"
                continue
            assert hex_(cell.get_facecolor()) == ("#ffffff" if row % 2 else "#f8fafc")
            if 1 <= col <= 4:
                assert hex_(text.get_color()) == "#1d4ed8"
            elif col >= 5:
                assert hex_(text.get_color()) == "#b91c1c"
        assert cells[1, 0].get_text().get_color() == plt.rcParams["text.color"]
        assert ax.get_title() == "Yearly Strategy & Excess Metrics"
        assert ax.title.get_fontsize() == title_size
        assert hex_(ax.title.get_color()) == "#0f172a"
    finally:
        plt.close(fig)


def test_yearly_metrics_table_without_rows_and_bad_calls():
    fig, ax = plt.subplots()
    try:
        pf._draw_yearly_metrics_table(ax, pd.DataFrame())
        assert not ax.axison and not ax.tables and ax.get_title() == ""
        assert [t.get_text() for t in ax.texts] == ["No yearly metric data"]
        with pytest.raises(TypeError):
            pf._draw_yearly_metrics_table(ax, pd.DataFrame(), True)
        with pytest.raises(KeyError):
            pf._draw_yearly_metrics_table(ax, yearly_metrics_table([2021]).drop(columns="excess_calmar"))
    finally:
        plt.close(fig)


# --- chart entry points ------------------------------------------------------


@pytest.fixture
def recorded(monkeypatch):
    """Replace both lock-free counterparts by recorders (entry-point contract only)."""
    calls = []

    def recorder(name):
        def record(**kwargs):
            calls.append((name, kwargs, LOCK._is_owned()))

        return record

    monkeypatch.setattr(pf, "_plot_strategy_performance_unlocked", recorder("main"))
    monkeypatch.setattr(pf, "_plot_weekly_net_value_unlocked", recorder("weekly"))
    return calls


def test_entry_point_defaults_and_maps(recorded):
    total = object()  # not looked at by the entry point
    assert pf.plot_strategy_performance(total, {}) == {"main": "./strategy_backtest.png"}
    assert pf.plot_weekly_net_value(total) == {"weekly_net_value": "./strategy_weekly_net_value.png"}
    (n1, k1, locked1), (n2, k2, locked2) = recorded
    assert n1 == "main" and locked1 and list(k1) == [
        "total", "stats", "strategy_name", "plot_title", "save_path", "image_kind",
        "benchmark_name", "rolling_window",
    ]
    assert k1["total"] is total and k1["stats"] == {} and k1["plot_title"] is None
    assert (k1["strategy_name"], k1["save_path"], k1["image_kind"], k1["benchmark_name"]) == (
        "strategy", "./strategy_backtest.png", "large", "000852",
    )
    assert k1["rolling_window"] == 0 and type(k1["rolling_window"]) is int
    assert n2 == "weekly" and locked2 and list(k2) == [
        "total", "strategy_name", "plot_title", "save_path", "image_kind", "benchmark_name",
    ]
    assert k2["save_path"] == "./strategy_weekly_net_value.png"
    assert not pf._MATPLOTLIB_PLOT_LOCK._is_owned()


def test_entry_point_passes_values_through(recorded, tmp_path):
    path = tmp_path / "p.png"
    stats = {"a": 1}
    out = pf.plot_strategy_performance(
        "T", stats, "s", "title", path, "long", "000300", 5.9
    )
    assert out == {"main": str(path)}
    _, kw, _ = recorded[0]
    assert kw["save_path"] is path and kw["stats"] is stats
    assert kw["rolling_window"] == 5 and type(kw["rolling_window"]) is int
    pf.plot_strategy_performance("T", stats, rolling_window=True)
    pf.plot_strategy_performance("T", stats, rolling_window=-2.5)
    pf.plot_strategy_performance("T", stats, rolling_window=np.int64(7))
    assert [r[1]["rolling_window"] for r in recorded[1:]] == [1, -2, 7]
    out = pf.plot_weekly_net_value("T", save_path=path, image_kind="anything", plot_title=None)
    assert out == {"weekly_net_value": str(path)} and recorded[-1][1]["save_path"] is path


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"stats": OrderedDict()}, "stats", "dict", type(OrderedDict()).__module__ + ".OrderedDict"),
        ({"stats": None}, "stats", "dict", "NoneType"),
        ({"strategy_name": StrSub("x")}, "strategy_name", "str", "StrSub"),
        ({"plot_title": 1}, "plot_title", "str", "int"),
        ({"image_kind": None}, "image_kind", "str", "NoneType"),
        ({"benchmark_name": 852}, "benchmark_name", "str", "int"),
        ({"rolling_window": "5"}, "rolling_window", "int", "str"),
        ({"rolling_window": None}, "rolling_window", "int", "NoneType"),
        # rolling_window is converted before the other checks
        ({"rolling_window": "5", "stats": None}, "rolling_window", "int", "str"),
    ],
)
def test_strategy_entry_point_argument_checks(recorded, kwargs, name, expected, got):
    args = {"total": None, "stats": {}}
    args.update(kwargs)
    for func in (pf.plot_strategy_performance, REAL_MAIN_BODY):
        call = dict(args)
        if func is REAL_MAIN_BODY:
            defaults = dict(strategy_name="s", plot_title=None, save_path="x.png",
                            image_kind="large", benchmark_name="b", rolling_window=0)
            call = {**defaults, **call}
        with pytest.raises(TypeError) as e:
            func(**call)
        assert str(e.value) == TYPE_MSG.format(name, expected, got)
    assert recorded == []
    assert pf._MATPLOTLIB_PLOT_LOCK.acquire(blocking=False)
    pf._MATPLOTLIB_PLOT_LOCK.release()


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"strategy_name": None}, "strategy_name"),
        ({"plot_title": b"t"}, "plot_title"),
        ({"image_kind": StrSub("large")}, "image_kind"),
        ({"benchmark_name": 852}, "benchmark_name"),
    ],
)
def test_weekly_entry_point_argument_checks(recorded, kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        pf.plot_weekly_net_value(None, **kwargs)
    body_args = dict(total=None, strategy_name="s", plot_title=None, save_path="x.png",
                     image_kind="large", benchmark_name="b")
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        REAL_WEEKLY_BODY(**{**body_args, **kwargs})
    assert recorded == []


@pytest.mark.parametrize("bad", [NAN, INF, complex(1, 0)])
def test_rolling_window_conversion_errors(recorded, bad):
    with pytest.raises((ValueError, OverflowError, TypeError)):
        pf.plot_strategy_performance(None, {}, rolling_window=bad)
    assert recorded == []


def test_counterparts_have_no_defaults_and_binding_errors():
    with pytest.raises(TypeError):
        pf._plot_strategy_performance_unlocked(None, {}, "s", None, "p.png", "large", "b")
    with pytest.raises(TypeError):
        pf._plot_weekly_net_value_unlocked(None, "s", None, "p.png", "large")
    with pytest.raises(TypeError):
        pf.plot_strategy_performance(None, {}, "s", None, "p", "large", "b", 0, "extra")
    with pytest.raises(TypeError):
        pf.plot_weekly_net_value(None, unknown=1)
    with pytest.raises(TypeError):
        pf.plot_weekly_net_value(None, "s", strategy_name="s")


# --- the plot lock -----------------------------------------------------------


def other_thread_can_take(lock):
    result = []

    def probe():
        got = lock.acquire(blocking=False)
        result.append(got)
        if got:
            lock.release()

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return result[0]


def test_lock_held_only_around_the_drawing(monkeypatch, tmp_path):
    lock = pf._MATPLOTLIB_PLOT_LOCK
    seen = []
    real = pf._plot_weekly_net_value_unlocked

    def watched(**kwargs):
        seen.append((lock._is_owned(), other_thread_can_take(lock)))
        return real(**kwargs)

    monkeypatch.setattr(pf, "_plot_weekly_net_value_unlocked", watched)
    path = tmp_path / "w.png"
    assert pf.plot_weekly_net_value(random_frame(30), save_path=str(path)) == {
        "weekly_net_value": str(path)
    }
    assert seen == [(True, False)]
    assert path.exists()
    assert other_thread_can_take(lock)


def test_lock_looked_up_at_call_time(monkeypatch, recorded):
    class CountingLock:
        entered = 0

        def __enter__(self):
            CountingLock.entered += 1

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(pf, "_MATPLOTLIB_PLOT_LOCK", CountingLock())
    pf.plot_weekly_net_value(None)
    pf.plot_strategy_performance(None, {})
    assert CountingLock.entered == 2


def test_lock_is_released_after_an_error(monkeypatch):
    def failing(**kwargs):
        raise RuntimeError("drawing failed")

    monkeypatch.setattr(pf, "_plot_strategy_performance_unlocked", failing)
    with pytest.raises(RuntimeError, match="drawing failed"):
        pf.plot_strategy_performance(None, {})
    assert not pf._MATPLOTLIB_PLOT_LOCK._is_owned()
    assert other_thread_can_take(pf._MATPLOTLIB_PLOT_LOCK)


def test_lock_is_reentrant_and_blocks_other_threads(tmp_path):
    lock = pf._MATPLOTLIB_PLOT_LOCK
    total = random_frame(12)
    finished = threading.Event()

    def draw_elsewhere():
        pf.plot_weekly_net_value(total, save_path=str(tmp_path / "other.png"))
        finished.set()

    with lock:
        pf.plot_weekly_net_value(total, save_path=str(tmp_path / "mine.png"))  # same thread: no wait
        t = threading.Thread(target=draw_elsewhere)
        t.start()
        assert not finished.wait(0.3)  # the other thread waits for the lock
        assert not (tmp_path / "other.png").exists()
    t.join(30)
    assert finished.is_set() and (tmp_path / "other.png").exists()


def test_concurrent_charts_are_complete(tmp_path):
    totals = [random_frame(90, seed=s) for s in range(4)]
    errors = []

    def draw(i):
        try:
            pf.plot_strategy_performance(totals[i], STATS, save_path=str(tmp_path / f"m{i}.png"),
                                         image_kind="long")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=draw, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    sizes = {png_size(tmp_path / f"m{i}.png") for i in range(4)}
    assert sizes == {(int(21.5 * 165), int(12.6 * 165))}
    assert plt.get_fignums() == []


# --- the charts themselves ---------------------------------------------------


@pytest.mark.parametrize(
    "kind, main_size, weekly_size",
    [
        ("large", (15.5 * 145, 34.0 * 145), (15.5 * 145, 12.4 * 145)),
        ("long", (21.5 * 165, 12.6 * 165), (18.8 * 170, 8.6 * 170)),
        ("Large", (21.5 * 165, 12.6 * 165), (18.8 * 170, 8.6 * 170)),
        ("", (21.5 * 165, 12.6 * 165), (18.8 * 170, 8.6 * 170)),
    ],
)
def test_image_sizes(tmp_path, kind, main_size, weekly_size):
    total = random_frame(130)
    main, weekly = tmp_path / "main.png", tmp_path / "weekly.png"
    pf.plot_strategy_performance(total, STATS, save_path=main, image_kind=kind)
    pf.plot_weekly_net_value(total, save_path=weekly, image_kind=kind)
    assert png_size(main) == tuple(int(v) for v in main_size)
    assert png_size(weekly) == tuple(int(v) for v in weekly_size)
    assert plt.get_fignums() == []


def test_empty_frame_draws_nothing(tmp_path):
    empty = perf_frame([])
    main, weekly = tmp_path / "m.png", tmp_path / "w.png"
    assert pf.plot_strategy_performance(empty, STATS, save_path=main) == {"main": str(main)}
    assert pf.plot_weekly_net_value(empty, save_path=weekly) == {"weekly_net_value": str(weekly)}
    assert not main.exists() and not weekly.exists()
    assert plt.rcParams["axes.facecolor"] == "#fbfbfd"  # the style was applied all the same
    assert matplotlib.get_backend().lower() == "agg"


@pytest.mark.parametrize("chart", ["main", "weekly"])
@pytest.mark.parametrize("where", ["missing_dir", "bad_suffix"])
def test_failed_save_closes_the_figure_and_frees_the_lock(tmp_path, chart, where):
    path = tmp_path / "nope" / "x.png" if where == "missing_dir" else tmp_path / "x.notaformat"
    total = random_frame(20)
    with pytest.raises((FileNotFoundError, ValueError)):
        if chart == "main":
            pf.plot_strategy_performance(total, STATS, save_path=path)
        else:
            pf.plot_weekly_net_value(total, save_path=path)
    assert plt.get_fignums() == []
    assert other_thread_can_take(pf._MATPLOTLIB_PLOT_LOCK)


def test_drawing_error_closes_the_figure(tmp_path, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("table failed")

    monkeypatch.setattr(pf, "_draw_yearly_metrics_table", broken)
    for call in (
        lambda: pf.plot_strategy_performance(random_frame(20), STATS, save_path=tmp_path / "m.png"),
        lambda: pf.plot_weekly_net_value(random_frame(20), save_path=tmp_path / "w.png"),
    ):
        with pytest.raises(RuntimeError, match="table failed"):
            call()
        assert plt.get_fignums() == []
    assert not any(tmp_path.iterdir())


def texts(ax):
    return [t.get_text() for t in ax.texts]


def legend_texts(ax):
    legend = ax.get_legend()
    return [t.get_text() for t in legend.get_texts()] if legend else []


def twin_of(fig, ax):
    return [a for a in fig.axes if a is not ax and a.get_shared_x_axes().joined(a, ax)
            and a.bbox.bounds == ax.bbox.bounds][0]


def test_performance_chart_content(tmp_path, figures):
    total = random_frame(300, start="2022-06-01")
    pf.plot_strategy_performance(total, STATS, "alpha", "", tmp_path / "m.png", "large", "000300", 3)
    (fig,) = figures
    assert fig._suptitle.get_text() == "alpha | Benchmark 000300 | Strategy Performance"
    assert tuple(fig.get_size_inches()) == (15.5, 34.0)
    cards, cum, excess, year, rolling, drawdown, table_ax, yearly_ax = fig.axes[:8]
    assert texts(cards) == [
        "12.50%", "Strategy Ann.", "1.23", "Strategy Sharpe", "10.00%", "Strategy Max DD",
        "5.00%", "Excess Ann.", "--", "Excess Sharpe", "5.00%", "Excess Max DD",
        "52.00%", "Strategy Win", "51.00%", "Excess Win", "5.00%", "Turnover",
    ]
    assert [a.get_title() for a in (cum, excess, year, rolling, drawdown)] == [
        "Cumulative Return", "Excess Return & Drawdown", "Yearly Return",
        "Rolling Excess Stability", "Drawdown",
    ]
    assert legend_texts(cum) == ["Strategy", "000300", "Strategy Drawdown", "000300 Drawdown"]
    assert legend_texts(year) == ["Strategy", "000300", "Excess"]
    assert legend_texts(drawdown) == ["Strategy Drawdown", "Excess Drawdown"]
    # a panel and its twin share one legend, drawn on the panel itself
    ex_twin, roll_twin = twin_of(fig, excess), twin_of(fig, rolling)
    assert legend_texts(excess) == ["Excess Return", "Excess Drawdown"]
    assert legend_texts(rolling) == ["60D Excess Sharpe", "60D Win Rate"]
    assert (excess.get_legend()._loc, rolling.get_legend()._loc) == (2, 0)  # upper left, best
    assert ex_twin.get_legend() is None and roll_twin.get_legend() is None
    assert [t.get_text() for t in year.get_xticklabels()] == ["2022", "2023"]
    yearly = _core._with_datetime_index(total)[["extra_daily_return"]].groupby(
        lambda d: d.year).sum()["extra_daily_return"]
    assert texts(year) == [pf._format_pct(v) for v in yearly]
    cells = table_ax.tables[0].get_celld()
    rows = {cells[r, 0].get_text().get_text(): cells[r, 1].get_text().get_text()
            for r in range(1, 12)}
    first, last = total.index[0], total.index[-1]
    assert rows == {
        "Date Range": f"{first[:4]}-{first[4:6]}-{first[6:]} ~ {last[:4]}-{last[4:6]}-{last[6:]}",
        "Trading Days": "300",
        "Rolling Window": "3",
        "Benchmark": "000300",
        "Benchmark Ann.": "3.00%",
        "Benchmark Sharpe": "0.30",
        "Return Corr.": "0.90",
        "Avg Holding": "13",
        "Turnover": "5.00%",
        "Excess Win Rate": "51.00%",
        "Annual Excess": pf._format_annual_excess(yearly),
    }
    assert yearly_ax.tables[0].get_celld()[0, 1].get_text().get_text() == "Strategy Return"


@pytest.mark.parametrize(
    "n, note, labels",
    [(1, "Not enough data", []), (4, "Not enough data", []), (5, None, ["5D Excess Sharpe", "5D Win Rate"]),
     (18, None, ["6D Excess Sharpe", "6D Win Rate"]), (59, None, ["19D Excess Sharpe", "19D Win Rate"])],
)
def test_rolling_panel_window(tmp_path, figures, n, note, labels):
    pf.plot_strategy_performance(random_frame(n), {}, save_path=tmp_path / "m.png", image_kind="long")
    fig = figures[0]
    rolling = fig.axes[4]
    if note:
        assert texts(rolling) == [note] and rolling.get_legend() is None
    else:
        assert legend_texts(rolling) == labels
    table = fig.axes[6].tables[0].get_celld()
    assert [table[r, 1].get_text().get_text() for r in range(5, 11)] == ["--"] * 6
    assert (tmp_path / "m.png").exists()


def test_rolling_win_rate_counts_values_above_zero(tmp_path, figures):
    excess = [0.01] * 30 + [0.0] * 5 + [-0.01] * 25
    total = perf_frame(excess)
    pf.plot_strategy_performance(total, {}, save_path=tmp_path / "m.png")
    fig = figures[0]
    line = twin_of(fig, fig.axes[4]).get_lines()[0]
    y = np.asarray(line.get_ydata(), dtype=float)
    assert np.isnan(y[:59]).all() and y[59] == 0.5


def test_weekly_chart_content(tmp_path, figures):
    total = random_frame(60)
    pf.plot_weekly_net_value(total, "alpha", None, tmp_path / "w.png", "large", "000905")
    pf.plot_weekly_net_value(total, "alpha", "My run", tmp_path / "w2.png", "long", "000905")
    large, compact = figures
    assert large._suptitle.get_text() == "alpha | Benchmark 000905 | Weekly Net Value"
    assert compact._suptitle.get_text() == "My run | Benchmark 000905 | Weekly Net Value"
    for fig, title in ((large, "Weekly Net Value"), (compact, "")):
        nav, dd, table = fig.axes
        assert nav.get_title() == title and dd.get_title() == "Weekly Drawdown"
        assert legend_texts(nav) == ["Strategy", "000905", "Excess"]
        assert legend_texts(dd) == ["Strategy Drawdown", "000905 Drawdown", "Excess Drawdown"]
        weekly = pf._build_weekly_net_value_frame(total)
        assert list(nav.get_lines()[0].get_ydata()) == pytest.approx(list(weekly["long"]))
        assert max(dd.get_lines()[0].get_ydata()) <= 0
        labels = SHORT if fig is compact else FULL
        cells = table.tables[0].get_celld()
        assert [cells[0, c].get_text().get_text() for c in range(9)] == labels


# grid spacing (hspace, wspace) and figure title (size, y) of each chart and layout
LAYOUT = {
    ("main", "large"): ((0.42, 0.22), (17, 0.986)),
    ("main", "long"): ((0.3, 0.24), (15, 0.975)),
    ("weekly", "large"): ((0.34, None), (16, 0.975)),
    ("weekly", "long"): ((0.26, 0.16), (15, 0.965)),
}


@pytest.mark.parametrize("chart, kind", list(LAYOUT))
def test_layout_settings_of_the_drawn_figure(tmp_path, figures, chart, kind):
    import matplotlib.dates as mdates

    total = random_frame(300)
    if chart == "main":
        pf.plot_strategy_performance(total, STATS, save_path=tmp_path / "m.png", image_kind=kind)
    else:
        pf.plot_weekly_net_value(total, save_path=tmp_path / "w.png", image_kind=kind)
    (fig,) = figures
    spacing, (size, y) = LAYOUT[chart, kind]
    grid = fig.axes[1].get_subplotspec().get_gridspec()
    assert (grid.hspace, grid.wspace) == spacing
    assert fig._suptitle.get_fontsize() == size and fig._suptitle.get_position()[1] == y
    # date ticks and tick padding as the library gives them
    dated = [fig.axes[i] for i in ((1, 2, 4, 5) if chart == "main" else (0, 1))]
    default = mdates.AutoDateLocator()
    pad = plt.rcParams["xtick.major.pad"]
    for ax in dated:
        locator = ax.xaxis.get_major_locator()
        assert type(locator) is mdates.AutoDateLocator
        assert (locator.minticks, locator.maxticks) == (default.minticks, default.maxticks)
        assert all(tick.get_pad() == pad for tick in ax.xaxis.get_major_ticks())


def text_boxes(fig, dpi):
    """(axes number, role, artist, box in pixels) of every visible text of the figure."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(fig)  # the closed figure lost its canvas
    fig.set_dpi(dpi)
    canvas.draw()
    renderer = canvas.get_renderer()
    items = []
    for i, ax in enumerate(fig.axes):
        candidates = [("title", ax.title), ("xlabel", ax.xaxis.label), ("ylabel", ax.yaxis.label)]
        if ax.axison:
            for role, axis in (("xtick", ax.xaxis), ("ytick", ax.yaxis)):
                if axis.get_visible():
                    for tick in axis._update_ticks():
                        candidates += [(role, tick.label1), (role, tick.label2)]
        if ax.get_legend() is not None:
            candidates.append(("legend", ax.get_legend()))
        for role, art in candidates:
            if art.get_visible() and (not hasattr(art, "get_text") or art.get_text()):
                items.append((i, role, art, art.get_window_extent(renderer)))
    items.append((-1, "suptitle", fig._suptitle, fig._suptitle.get_window_extent(renderer)))
    return items


def overlapping(boxes):
    for k, (i, ri, a, b1) in enumerate(boxes):
        for j, rj, b, b2 in boxes[k + 1:]:
            overlap_w = min(b1.x1, b2.x1) - max(b1.x0, b2.x0)
            overlap_h = min(b1.y1, b2.y1) - max(b1.y0, b2.y0)
            if overlap_w > 0.5 and overlap_h > 0.5:
                yield (i, ri, a), (j, rj, b)


def known_overlap(image, kind, first, second):
    """The overlaps that the charts' fixed sizes and spacing leave with the fonts of this
    machine (its sans-serif fallback is wider than the first families of the chart style)."""
    (i, ri, a), (j, rj, b) = sorted([first, second], key=lambda t: t[1])
    if image != "m.png":  # the weekly chart has none
        return False
    twins = {8: 1, 9: 2, 10: 4}  # twin axes of the strategy chart and their panels
    # a date label at the end of a panel's x axis and the lowest label of its twin's right axis
    if (ri, rj) == ("xtick", "ytick") and twins.get(j) == i:
        return True
    if kind == "large":
        return False
    # the library's own date ticks run together in the narrow right-hand column
    if ri == rj == "xtick" and i == j and i in (2, 5):
        return True
    # across the 0.24 column gap: the cumulative panel's right-hand "Drawdown" label and the
    # excess panel's "Excess Return" label
    return (ri, rj) == ("ylabel", "ylabel") and {i, j} == {2, 8}


@pytest.mark.parametrize("n", [5, 756, 2500])
@pytest.mark.parametrize("kind", ["large", "long"])
def test_chart_texts_stay_in_the_image_and_apart(tmp_path, figures, n, kind):
    total = random_frame(n, seed=n)
    pf.plot_strategy_performance(total, STATS, "A fairly long strategy name", None,
                                 tmp_path / "m.png", kind, "000852", 5)
    pf.plot_weekly_net_value(total, "gjpqy descenders", None, tmp_path / "w.png", kind)
    for fig, image in zip(figures, ("m.png", "w.png")):
        width, height = png_size(tmp_path / image)
        boxes = text_boxes(fig, width / fig.get_figwidth())
        for _, _, art, box in boxes:
            assert box.x0 >= 0 and box.y0 >= 0 and box.x1 <= width and box.y1 <= height, art
        for first, second in overlapping(boxes):
            assert known_overlap(image, kind, first, second), (image, kind, first, second)


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("kind", ["large", "long"])
def test_yearly_panel_range_is_the_margin_alone(tmp_path, figures, sign, kind):
    # the excess sum is the tallest bar of every year; the range still follows the bars alone
    n = 400
    bench = np.full(n, -0.002 * sign)
    total = perf_frame(bench + 0.003 * sign, bench)
    pf.plot_strategy_performance(total, STATS, save_path=tmp_path / "m.png", image_kind=kind)
    (fig,) = figures
    year = fig.axes[3]
    sums = _core._with_datetime_index(total)[
        ["daily_return", "composite_return", "extra_daily_return"]].groupby(lambda d: d.year).sum()
    low, high = min(sums.min().min(), 0.0), max(sums.max().max(), 0.0)
    span = high - low
    assert year.get_ylim() == pytest.approx((low - 0.22 * span, high + 0.22 * span), rel=1e-12)
    assert year.get_autoscaley_on() and year.margins()[1] == 0.22
    assert len(year.texts) == 2
    if sign == 1:  # the figures of the fault report: 0.26, -0.52, 0.78 in 2022
        assert year.get_ylim() == pytest.approx((-0.806, 1.066), abs=1e-9)


def test_matplotlib_not_loaded_with_the_module(child_env):
    import subprocess
    import sys

    code = (
        "import sys; import tidewell.backtest._portfolio as p; "
        "assert 'matplotlib' not in sys.modules; "
        "p._format_pct(0.1); p._period_return_drawdown_calmar(None); "
        "assert 'matplotlib' not in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=child_env)

