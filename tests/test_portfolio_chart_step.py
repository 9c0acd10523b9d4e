"""The chart step of a strategy backtest run: file names, plot_paths and layouts."""

import os
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from tidewell.backtest import _portfolio as pf  # noqa: E402

LARGE = ((int(15.5 * 145), int(34.0 * 145)), (int(15.5 * 145), int(12.4 * 145)))
COMPACT = ((int(21.5 * 165), int(12.6 * 165)), (int(18.8 * 170), int(8.6 * 170)))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@pytest.fixture(scope="module")
def market():
    """Random-walk prices for 8 stocks over 60 trading dates, weights on every date."""
    rng = np.random.default_rng(5)
    n, k = 60, 8
    index = list(pd.bdate_range("2023-11-01", periods=n).strftime("%Y%m%d"))
    cols = [f"{600000 + i}" for i in range(k)]
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (n, k)), axis=0))
    prev = np.vstack([close[:1], close[:-1]])

    def frame(values):
        return pd.DataFrame(values, index=index, columns=cols)

    bench = pd.Series(rng.normal(0, 0.01, n), index=index, name="composite_return")
    return dict(
        strategy_matrix=frame(np.full((n, k), 1.0 / k)),
        can_buy_stock=frame(np.ones((n, k), dtype=bool)),
        cant_sell_stock=frame(np.zeros((n, k), dtype=bool)),
        split_factor=frame(np.ones((n, k))),
        dividend_factor=frame(np.zeros((n, k))),
        close_price=frame(close),
        prev_close=frame(prev),
        buy_price=frame(prev * 1.001),
        sell_price=frame(prev * 0.999),
        benchmark_dict={"000300": bench, "000852": bench * 0.5},
    )


@pytest.fixture
def titles(monkeypatch):
    """The figure title of every chart the run draws, in drawing order."""
    seen = []
    real_close = plt.close

    def close(fig=None):
        seen.append(fig._suptitle.get_text())
        real_close(fig)

    monkeypatch.setattr(plt, "close", close)
    return seen


@pytest.mark.parametrize("kind, sizes", [("large", LARGE), ("long", COMPACT), ("wide", COMPACT)])
def test_run_writes_both_charts(market, tmp_path, kind, sizes):
    main = tmp_path / "run.png"
    result = pf.run_strategy_backtest_core(
        **market, plot_image_kind=kind, plot_save_path=str(main), strategy_name="s1"
    )
    weekly = tmp_path / "run_weekly_net_value.png"
    assert result.plot_paths == {"main": str(main), "weekly_net_value": str(weekly)}
    assert list(result.plot_paths) == ["main", "weekly_net_value"]
    assert (png_size(main), png_size(weekly)) == sizes
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.png", "run_weekly_net_value.png"]
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "name, weekly_name",
    [
        ("run", "run_weekly_net_value"),
        ("report.v2.png", "report.v2_weekly_net_value.png"),
        ("chart.jpg", "chart_weekly_net_value.jpg"),
        ("pic.pdf", "pic_weekly_net_value.pdf"),
    ],
)
def test_weekly_file_name_follows_the_main_one(market, tmp_path, name, weekly_name):
    main = tmp_path / name
    result = pf.run_strategy_backtest_core(**market, plot_save_path=main)
    assert result.plot_paths == {
        "main": str(main),
        "weekly_net_value": str(tmp_path / weekly_name),
    }
    # every reported path is a file that was written, under exactly that name
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, weekly_name])
    if name == "run":
        assert png_size(main) == LARGE[0]


def test_unknown_suffix_fails_before_the_weekly_chart(market, tmp_path):
    with pytest.raises(ValueError):
        pf.run_strategy_backtest_core(**market, plot_save_path=str(tmp_path / "b.tar.gz"))
    assert list(tmp_path.iterdir()) == []
    assert plt.get_fignums() == []


def test_relative_path_is_reported_normalised(market, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = pf.run_strategy_backtest_core(**market, plot_save_path="./run.png")
    assert result.plot_paths == {"main": "run.png", "weekly_net_value": "run_weekly_net_value.png"}
    assert (tmp_path / "run.png").exists() and (tmp_path / "run_weekly_net_value.png").exists()


@pytest.mark.parametrize("path", ["", ".", os.sep])
def test_path_without_a_file_name_draws_nothing(market, titles, path):
    with pytest.raises(ValueError):
        pf.run_strategy_backtest_core(**market, plot_save_path=path)
    assert titles == []


def test_missing_folder_stops_the_run(market, tmp_path, titles):
    with pytest.raises(FileNotFoundError):
        pf.run_strategy_backtest_core(**market, plot_save_path=str(tmp_path / "no" / "run.png"))
    assert len(titles) == 1 and titles[0].endswith("| Strategy Performance")  # weekly never drawn
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize(
    "kind, path", [(None, "run.png"), ("large", None), (None, None)]
)
def test_no_chart_unless_both_kind_and_path(market, tmp_path, titles, kind, path):
    save = None if path is None else str(tmp_path / path)
    result = pf.run_strategy_backtest_core(**market, plot_image_kind=kind, plot_save_path=save)
    assert result.plot_paths == {} and titles == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "names, shown",
    [("000852", "000852"), (None, "000300"), (["000905"], "000300"), ("000905", "000905")],
)
def test_both_charts_name_the_primary_benchmark(market, tmp_path, titles, names, shown):
    pf.run_strategy_backtest_core(
        **market, benchmark_names=names, plot_save_path=tmp_path / "r.png",
        strategy_name="alpha", plot_title="",
    )
    assert titles == [
        f"alpha | Benchmark {shown} | Strategy Performance",
        f"alpha | Benchmark {shown} | Weekly Net Value",
    ]


def test_default_benchmark_name_without_benchmarks(market, tmp_path, titles):
    data = dict(market, benchmark_dict=None)
    pf.run_strategy_backtest_core(**data, benchmark_names=None, plot_save_path=tmp_path / "r.png",
                                  plot_title="T")
    assert [t.split(" | ")[:2] for t in titles] == [["T", "Benchmark 000852"]] * 2


def test_run_without_anything_to_evaluate_draws_nothing(market, tmp_path, titles):
    data = dict(market, strategy_matrix=market["strategy_matrix"] * np.nan)
    result = pf.run_strategy_backtest_core(**data, plot_save_path=tmp_path / "r.png")
    assert result.plot_paths == {} and titles == [] and list(tmp_path.iterdir()) == []


def test_charts_are_drawn_under_separate_lock_holdings(market, tmp_path, monkeypatch):
    lock = pf._MATPLOTLIB_PLOT_LOCK
    counts = []
    for name in ("_plot_strategy_performance_unlocked", "_plot_weekly_net_value_unlocked"):
        real = getattr(pf, name)

        def watched(_real=real, **kwargs):
            # the lock's own count: held once, not nested in a holding of the step
            counts.append(re.search(r"count=(\d+)", repr(lock)).group(1))
            return _real(**kwargs)

        monkeypatch.setattr(pf, name, watched)
    pf.run_strategy_backtest_core(**market, plot_save_path=tmp_path / "r.png")
    assert counts == ["1", "1"]
    assert not lock._is_owned()
