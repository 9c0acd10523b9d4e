"""The factor-group chart, read back from the figure that the core drew and saved."""

import warnings

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.ticker import PercentFormatter  # noqa: E402

from test_chart_fonts import font_warnings, glyph_warnings  # noqa: E402
from test_factor_group_core import awkward_market  # noqa: E402
from tidewell.backtest import _core  # noqa: E402


@pytest.fixture
def saved_figures(monkeypatch):
    """Every figure saved while the test runs, as it was when saved."""
    figures = []
    real = Figure.savefig

    def savefig(self, *args, **kwargs):
        figures.append(self)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", savefig)
    return figures


def run_core(tmp_path, group_num, benchmark_names="000852", n_stocks=60, **kwargs):
    factor, valid, forward, tables = awkward_market(n_stocks=n_stocks)
    dates = tables["close_price"].index
    bm = pd.Series(np.linspace(-0.01, 0.012, len(dates)), index=dates)
    args = dict(factor_matrix=factor, industry_matrix=None, close_price_valid=valid,
                benchmark_dict={"000852": bm, "000300": bm * 0.5},
                forward_return_rank_cache=forward, open_price=None,
                benchmark_names=benchmark_names, group_num=group_num, plot_image_kind="long",
                plot_save_path=str(tmp_path / "groups.png"), factor_name="mom",
                plot_title="mom", rolling_window=5, **tables)
    args.update(kwargs)
    return _core.run_alpha_vwap_backtest_core(**args)


def panels(fig):
    by_title = {}
    for ax in fig.axes:
        by_title[ax.get_title().split(":")[0].split(" (")[0]] = ax
    return by_title["Cumulative return by group"], by_title["Annualised return by group"], \
        by_title["Daily rank IC"]


def reading_order(legend, renderer):
    """The legend's labels as read: top row first, left to right within a row."""
    boxes = [(t.get_text(), t.get_window_extent(renderer)) for t in legend.get_texts()]
    return [text for text, box in sorted(boxes, key=lambda tb: (-round(tb[1].y0), tb[1].x0))]


def _linear(rgb):
    c = np.asarray(rgb, dtype=float)[..., :3]
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def contrast(a, b):
    """WCAG contrast ratio of two colours."""
    la, lb = (float(_linear(c) @ [0.2126, 0.7152, 0.0722]) for c in (a, b))
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def cielab(rgb):
    xyz = _linear(rgb) @ np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722],
                                   [0.0193, 0.1192, 0.9505]]).T / [0.95047, 1.0, 1.08883]
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]),
                     200 * (f[..., 1] - f[..., 2])], axis=-1)


@pytest.mark.parametrize("group_num", [2, 5, 20, 50])
def test_settings_of_the_drawn_chart(tmp_path, saved_figures, group_num):
    res = run_core(tmp_path, group_num)
    assert res.plot_paths == {"main": {"primary": str(tmp_path / "groups.png")}}
    (fig,) = saved_figures
    renderer = FigureCanvasAgg(fig).get_renderer()  # the closed figure's canvas is gone
    cum, year, ic = panels(fig)
    assert "Benchmark 000852 (CSI 1000)" in fig.get_suptitle()

    # returns in percent of fractions, every axis labelled
    for ax in (cum, year):
        formatter = ax.yaxis.get_major_formatter()
        assert isinstance(formatter, PercentFormatter) and formatter.xmax == 1.0
    assert "return" in cum.get_ylabel().lower() and "return" in year.get_ylabel().lower()
    assert "Rank IC" in ic.get_ylabel() and year.get_xlabel().startswith("Group")
    assert all(ax.yaxis.get_major_formatter()(0.5, 0).startswith("50") for ax in (cum, year))

    # the legend reads G1, G2, ... row by row; the benchmark named in its own
    groups = [f"G{g}" for g in range(1, group_num + 1)]
    assert reading_order(cum.get_legend(), renderer) == groups
    others = [a for a in cum.get_children() if isinstance(a, matplotlib.legend.Legend)
              and a is not cum.get_legend()]
    assert [[t.get_text() for t in leg.get_texts()] for leg in others] == [
        ["Benchmark 000852 (CSI 1000)"]]

    # group colours: lines and bars alike, all clear of the background, G1 and the last
    # group the two ends of the palette, each group farther from G1 than the one before
    lines = {line.get_label(): line for line in cum.get_lines()}
    colors = np.array([to_rgba(lines[g].get_color()) for g in groups])
    bar_colors = np.array([p.get_facecolor() for p in year.patches])
    np.testing.assert_allclose(bar_colors, colors)
    background = cum.get_facecolor()
    assert min(contrast(c, background) for c in colors) >= 3.0
    lab = cielab(colors)
    distance = np.linalg.norm(lab[:, None] - lab[None], axis=2)
    assert distance[0, -1] == pytest.approx(distance.max())
    assert (np.diff(distance[0]) >= -1e-9).all() and (np.diff(distance[-1][::-1]) >= -1e-9).all()
    assert lines["Benchmark 000852 (CSI 1000)"].get_linestyle() == "--"

    # the daily rank IC: one collection, one bar per date with an IC, and no patch per date
    collections = [c for c in ic.collections if isinstance(c, PolyCollection)]
    assert len(collections) == 1 and len(ic.patches) == 0
    assert len(collections[0].get_paths()) == int(res.rank_ic.notna().sum())


def test_a_benchmark_without_data_is_said_so(tmp_path, saved_figures):
    run_core(tmp_path, 4, benchmark_names="000301")
    (fig,) = saved_figures
    cum, year, _ = panels(fig)
    assert "Benchmark 000301 (no data)" in fig.get_suptitle()
    assert [line.get_label() for line in cum.get_lines() if line.get_linestyle() == "--"] == []
    assert year.get_legend() is None


def test_chinese_names_give_one_warning_at_the_callers_line(tmp_path, saved_figures):
    # private-use code points: no font has them, CJK fonts installed or not
    title = "动量因子\U0010fff0\U0010fff1"
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("default")
        run_core(tmp_path, 20, plot_title=title, factor_name="动量")
    assert (tmp_path / "groups.png").exists() and len(saved_figures) == 1
    assert glyph_warnings(records) == []
    found = font_warnings(records)
    assert len(found) == 1, [str(w.message) for w in records]
    assert found[0].category is UserWarning and "\U0010fff0 \U0010fff1" in str(found[0].message)
    assert found[0].filename == __file__


def test_drawn_under_the_plot_lock_and_closed(tmp_path, monkeypatch):
    import threading

    import matplotlib.pyplot as plt

    from tidewell.backtest import _portfolio

    free = []
    real = Figure.savefig

    def savefig(self, *args, **kwargs):
        taken = []
        probe = threading.Thread(target=lambda: taken.append(
            _portfolio._MATPLOTLIB_PLOT_LOCK.acquire(blocking=False)))
        probe.start()
        probe.join()
        free.append(taken[0])
        return real(self, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", savefig)
    before = set(plt.get_fignums())
    run_core(tmp_path, 3)
    assert free == [False] and set(plt.get_fignums()) == before
