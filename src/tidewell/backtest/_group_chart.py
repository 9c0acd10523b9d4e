"""The factor-group chart: cumulative returns by group, annualised returns, daily rank IC.

The plotting library is imported only when a chart is drawn, so that loading the
factor-group core never loads it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

_GROUP_CHART_SIZES = {"long": (14.0, 15.0), "large": (20.0, 13.0)}
_GROUP_CHART_DEFAULT_SIZE = (14.0, 11.0)
# the cumulative returns get half the height, the annual bars and the IC share the rest
_PANEL_HEIGHTS = (3.0, 1.4, 1.6)
# the long layout comes out about 1,540 x 1,650 pixels, under a megabyte at 2,500 dates
_CHART_DPI = 110
# Group colours from the first group (deep red) to the last (blue) by way of violet: no
# white middle, every colour at least 3:1 in contrast with the panel background, and each
# group farther (in CIELAB) from the first than the group before it.
_GROUP_PALETTE = ("#a50f15", "#c2185b", "#7b3fa0", "#2c5fb3")
_IC_UP, _IC_DOWN = "#e11d48", "#0d9488"
_IC_MEAN = "#1e3a8a"
_INK = "#111827"
_ZERO_LINE = "#94a3b8"
_BENCHMARK_NAMES = {"000300": "CSI 300", "000905": "CSI 500", "000852": "CSI 1000"}
_LEGEND_COLUMNS = 10
_LEGEND_FONT_SIZE = 8.5
# a legend row is about 1.5 font sizes high; the strip adds 0.8 of one and 6 points of margin
_LEGEND_ROW_HEIGHT, _LEGEND_STRIP_MARGIN, _LEGEND_TITLE_PAD = 1.5, 0.8, 6.0
_PANEL_TITLE_SIZE = 12.5
# beyond this many groups the lines are drawn thinner and the bars lose their value labels,
# which would overlap
_LABELLED_GROUPS = 20
# at most this many group names under the bars, so that they stay legible
_GROUP_TICKS = 25
# an IC bar spans 0.8 of the usual distance between dates, leaving a gap between bars
_IC_BAR_HALF_WIDTH = 0.4


def _benchmark_label(code: str) -> str:
    name = _BENCHMARK_NAMES.get(code)
    return f"Benchmark {code} ({name})" if name else f"Benchmark {code}"


def _group_colors(n: int) -> np.ndarray:
    """RGBA colours of n groups along the palette, the first and the last at its two ends."""
    from matplotlib.colors import LinearSegmentedColormap

    cmap = LinearSegmentedColormap.from_list("tidewell_groups", _GROUP_PALETTE)
    return cmap(np.linspace(0.0, 1.0, n))


def _row_major(items: list, ncol: int) -> list:
    """`items` reordered so that a legend of `ncol` columns, which fills its columns one
    after the other, shows them row by row in their order."""
    rows = -(-len(items) // ncol)
    return [items[r * ncol + c] for c in range(ncol) for r in range(rows)
            if r * ncol + c < len(items)]


def _draw_group_chart(
    daily: pd.DataFrame,
    cumulative: pd.DataFrame,
    rank_ic: pd.Series,
    benchmark: pd.Series | None,
    benchmark_code: str,
    title: str,
    save_path: Any,
    image_kind: str,
    rolling_window: int,
) -> None:
    """Cumulative returns of the groups, their annual returns and the daily rank IC, in one
    image, drawn like the strategy charts (their style, plot lock and glyph check)."""
    from tidewell.backtest import _portfolio

    def draw() -> None:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        _portfolio._configure_strategy_plot_style(plt)
        fig = _group_chart_figure(plt, daily, cumulative, rank_ic, benchmark, benchmark_code,
                                  title, image_kind, rolling_window)
        try:
            fig.savefig(save_path, dpi=_CHART_DPI, facecolor=fig.get_facecolor())
        finally:
            plt.close(fig)

    _portfolio._draw_with_plot_lock(draw)


def _group_chart_figure(plt: Any, daily: pd.DataFrame, cumulative: pd.DataFrame,
                        rank_ic: pd.Series, benchmark: pd.Series | None, benchmark_code: str,
                        title: str, image_kind: str, rolling_window: int) -> Any:
    from tidewell.backtest import _core, _portfolio

    n_groups = cumulative.shape[1]
    colors = _group_colors(n_groups)
    labels = [f"G{g}" for g in cumulative.columns]
    bm_label = _benchmark_label(benchmark_code)
    bm_daily = None if benchmark is None else benchmark.reindex(cumulative.index)
    if bm_daily is not None and not bool(bm_daily.notna().any()):
        bm_daily = None
    fig = plt.figure(figsize=_GROUP_CHART_SIZES.get(image_kind, _GROUP_CHART_DEFAULT_SIZE),
                     layout="constrained")
    try:
        grid = fig.add_gridspec(3, 1, height_ratios=list(_PANEL_HEIGHTS))
        ax_cum = fig.add_subplot(grid[0])
        ax_year = fig.add_subplot(grid[1])
        ax_ic = fig.add_subplot(grid[2], sharex=ax_cum)
        fig.suptitle(f"{title} | {bm_label}{'' if bm_daily is not None else ' (no data)'} | "
                     f"Factor Groups ({n_groups})", fontsize=15, fontweight="bold",
                     color=_INK)
        dates = _core._with_datetime_index(cumulative).index
        _draw_cumulative_panel(ax_cum, dates, cumulative, colors, labels, bm_daily, bm_label)
        _draw_annual_panel(ax_year, daily, colors, labels, bm_daily, bm_label)
        _draw_rank_ic_panel(ax_ic, rank_ic, rolling_window)
        for ax in (ax_cum, ax_year, ax_ic):
            _portfolio._style_panel(ax)
        ax_year.grid(False, axis="x")
    except BaseException:
        plt.close(fig)
        raise
    return fig


def _draw_cumulative_panel(ax: Any, dates: pd.DatetimeIndex, cumulative: pd.DataFrame,
                           colors: np.ndarray, labels: list, bm_daily: pd.Series | None,
                           bm_label: str) -> None:
    """Cumulative returns, the legend in a strip between the title and the panel."""
    import matplotlib.dates as mdates
    from matplotlib.legend import Legend
    from matplotlib.ticker import PercentFormatter

    n_groups = len(labels)
    handles = []
    for color, label, column in zip(colors, labels, cumulative.columns):
        handles += ax.plot(dates, cumulative[column].to_numpy(), color=color,
                           linewidth=1.3 if n_groups <= _LABELLED_GROUPS else 0.9, label=label)
    if bm_daily is not None:
        (bm_line,) = ax.plot(dates, bm_daily.fillna(0.0).cumsum().to_numpy(), color=_INK,
                             linestyle="--", linewidth=1.8, label=bm_label)
        # its own legend, so that its long label does not widen a column of the groups'
        ax.add_artist(Legend(ax, [bm_line], [bm_label], loc="upper left",
                             fontsize=_LEGEND_FONT_SIZE + 0.5, framealpha=0.92))
    ax.axhline(0.0, color=_ZERO_LINE, linewidth=0.8)
    ax.set_ylabel("Cumulative return (sum of daily returns)")
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ncol = min(n_groups, _LEGEND_COLUMNS)
    rows = -(-n_groups // ncol)
    ax.legend(_row_major(handles, ncol), _row_major(labels, ncol),
              loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=ncol, frameon=False,
              fontsize=_LEGEND_FONT_SIZE, handlelength=1.8, columnspacing=1.4,
              borderaxespad=0.2)
    # the title goes above the legend strip
    ax.set_title("Cumulative return by group", fontsize=_PANEL_TITLE_SIZE,
                 pad=_LEGEND_TITLE_PAD
                 + _LEGEND_FONT_SIZE * (_LEGEND_ROW_HEIGHT * rows + _LEGEND_STRIP_MARGIN))
    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))


def _draw_annual_panel(ax: Any, daily: pd.DataFrame, colors: np.ndarray, labels: list,
                       bm_daily: pd.Series | None, bm_label: str) -> None:
    """Annual return of each group, the benchmark's over the same dates beside them."""
    from matplotlib.ticker import PercentFormatter

    from tidewell.backtest import _core, _portfolio

    n_groups = len(labels)
    annual = daily.mean() * _core._PERIODS_PER_YEAR
    positions = np.arange(n_groups)
    bars = ax.bar(positions, annual.to_numpy(), color=colors, width=0.75)
    if n_groups <= _LABELLED_GROUPS:
        ax.bar_label(bars, labels=[_portfolio._format_pct(v) for v in annual.to_numpy()],
                     fontsize=8, padding=2, color="#334155",
                     bbox={"boxstyle": "square,pad=0.1", "facecolor": "white",
                           "edgecolor": "none", "alpha": 0.8})
        ax.margins(y=0.18)
    if bm_daily is not None:
        bm_annual = bm_daily.dropna().mean() * _core._PERIODS_PER_YEAR
        ax.axhline(bm_annual, color=_INK, linestyle="--", linewidth=1.3,
                   label=f"{bm_label}: {_portfolio._format_pct(bm_annual)}")
        ax.legend(loc="best", fontsize=_LEGEND_FONT_SIZE, framealpha=0.92)
    ax.axhline(0.0, color=_ZERO_LINE, linewidth=0.8)
    step = max(1, -(-n_groups // _GROUP_TICKS))
    ax.set_xticks(positions[::step], labels[::step])
    ax.set_xlim(-0.6, n_groups - 0.4)
    ax.set_xlabel("Group (G1 first in ranking order)")
    ax.set_ylabel("Annualised return")
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax.set_title("Annualised return by group (mean daily return x 252)",
                 fontsize=_PANEL_TITLE_SIZE)


def _draw_rank_ic_panel(ax: Any, rank_ic: pd.Series, rolling_window: int) -> None:
    """Daily rank IC as one collection of bars, however many dates, with its mean."""
    from matplotlib.ticker import FormatStrFormatter

    from tidewell.backtest import _core

    ic = rank_ic.dropna()
    if not ic.empty:
        ic_dates = _core._with_datetime_index(ic.to_frame()).index
        ax.add_collection(_rank_ic_bars(ic_dates, ic.to_numpy(dtype=np.float64)))
        ax.autoscale_view()
        if rolling_window >= 2:
            line = ic.rolling(rolling_window).mean()
            mean_label = f"rolling mean ({rolling_window} dates)"
        else:
            line = ic.expanding().mean()
            mean_label = "cumulative mean"
        ax.plot(ic_dates, line.to_numpy(), color=_IC_MEAN, linewidth=1.5, label=mean_label)
        ax.legend(loc="upper left", fontsize=_LEGEND_FONT_SIZE, framealpha=0.92)
        std = ic.std()
        ir = f", IR {ic.mean() / std:.2f}" if len(ic) > 1 and std > 0 else ""
        ax.set_title(f"Daily rank IC: mean {ic.mean():.4f}{ir}, "
                     f"{(ic > 0).mean():.0%} of {len(ic)} dates positive",
                     fontsize=_PANEL_TITLE_SIZE)
    else:
        ax.set_title("Daily rank IC: no data", fontsize=_PANEL_TITLE_SIZE)
    ax.axhline(0.0, color=_ZERO_LINE, linewidth=0.8)
    ax.set_ylabel("Rank IC (Spearman)")
    ax.yaxis.set_major_formatter(FormatStrFormatter("%.2f"))


def _rank_ic_bars(ic_dates: pd.DatetimeIndex, values: np.ndarray) -> Any:
    """One bar a date from 0 to its IC, rising ones and falling ones in their colours."""
    import matplotlib.dates as mdates
    from matplotlib.collections import PolyCollection
    from matplotlib.colors import to_rgba_array

    x = mdates.date2num(ic_dates)
    half = _IC_BAR_HALF_WIDTH * (float(np.median(np.diff(x))) if len(x) > 1 else 1.0)
    verts = np.empty((len(x), 4, 2))
    verts[:, 0, 0] = verts[:, 1, 0] = x - half
    verts[:, 2, 0] = verts[:, 3, 0] = x + half
    verts[:, 0, 1] = verts[:, 3, 1] = 0.0
    verts[:, 1, 1] = verts[:, 2, 1] = values
    colors = to_rgba_array([_IC_UP, _IC_DOWN])[(values < 0).astype(int)]
    # an edge of its own colour keeps a bar narrower than a pixel visible
    return PolyCollection(verts, facecolors=colors, edgecolors=colors, linewidths=0.4,
                          label="daily rank IC")
