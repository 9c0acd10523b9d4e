"""Chart text that no installed font can draw: one warning saying what to install."""

import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from test_portfolio_chart_step import market  # noqa: E402,F401  (the same small market)
from tidewell.backtest import _portfolio as pf  # noqa: E402

# A private-use code point: no font has a glyph for it, CJK fonts installed or not.
NO_GLYPH = "\U0010fffd"


def glyph_warnings(records):
    return [w for w in records if str(w.message).startswith("Glyph ")]


def font_warnings(records):
    return [w for w in records if "fonts-noto-cjk" in str(w.message)
            or "font-noto-sans-cjk" in str(w.message) or "SimHei" in str(w.message)]


def test_a_run_with_missing_glyphs_warns_once_with_what_to_install(market, tmp_path):
    name = "策略" + NO_GLYPH
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("default")
        result = pf.run_strategy_backtest_core(
            **market, plot_save_path=str(tmp_path / "run.png"), strategy_name=name)
    assert (tmp_path / "run.png").exists() and (tmp_path / "run_weekly_net_value.png").exists()
    assert result.plot_paths
    assert glyph_warnings(records) == []
    found = font_warnings(records)
    assert len(found) == 1, [str(w.message) for w in records]
    text = str(found[0].message)
    assert found[0].category is UserWarning
    assert NO_GLYPH in text and matplotlib.get_cachedir() in text
    if sys.platform.startswith("linux"):
        assert "fonts-noto-cjk" in text and "fonts-wqy-microhei" in text
    # the warning points at the caller's line, not inside the extension
    assert found[0].filename == __file__


def test_said_once_per_process_for_the_same_characters(market, tmp_path):
    total = pf._build_total_backtesting_frame(pd.DataFrame(
        {"daily_return": [0.01, -0.02, 0.03], "composite_return": [0.0, 0.01, 0.0],
         "close": [1.0, 1.01, 1.01]}, index=["20240102", "20240103", "20240104"]))
    stats = pf.calc_strategy_stats(total, None)
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("default")
        pf.plot_weekly_net_value(total, strategy_name="plain", save_path=tmp_path / "a.png")
        pf.plot_strategy_performance(total, stats, plot_title="x" + NO_GLYPH + "\U0010fffc",
                                     save_path=tmp_path / "b.png")
        pf.plot_weekly_net_value(total, benchmark_name=NO_GLYPH + "\U0010fffc",
                                 save_path=tmp_path / "c.png")
        pf.plot_weekly_net_value(total, plot_title="\U0010fffb", save_path=tmp_path / "d.png")
    assert glyph_warnings(records) == []
    said = [str(w.message) for w in font_warnings(records)]
    assert len(said) == 2 and "\U0010fffc" in said[0] and "\U0010fffb" in said[1]


def test_other_warnings_of_the_drawing_pass_through(market, tmp_path, monkeypatch):
    real = pf._plot_weekly_net_value_unlocked

    def noisy(**kwargs):
        warnings.warn("something else", DeprecationWarning)
        real(**kwargs)

    monkeypatch.setattr(pf, "_plot_weekly_net_value_unlocked", noisy)
    total = pf._build_total_backtesting_frame(pd.DataFrame(
        {"daily_return": [0.01, -0.02], "composite_return": [0.0, 0.01],
         "close": [1.0, 1.01]}, index=["20240102", "20240103"]))
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        pf.plot_weekly_net_value(total, save_path=tmp_path / "a.png")
    assert [(w.category, str(w.message)) for w in records] == [
        (DeprecationWarning, "something else")]
