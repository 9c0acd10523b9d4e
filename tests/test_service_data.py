"""The backtest service module: what loading binds, the service class, loading the data
set from the data directory, and the date-window cut of a loaded data set."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tidewell.backtest import _service
from tidewell.backtest._service import BacktestService
from tidewell.backtest.result import BacktestData
from tests._service_fixtures import BASE_KEYS, COMPONENT_KEYS, DATES, prepared_map, write_store

NO_DATA = "未找到回测基准数据,请先调用 tidewell.prepare_backtest_data()"


def test_loading_binds_in_order_and_touches_nothing(tmp_path, child_env):
    code = """
import json, sys
import tidewell.backtest._service as s
names = [k for k in vars(s) if not k.startswith("__")]
print(json.dumps({
    "names": names,
    "dir": str(s._DEFAULT_DATA_DIR),
    "universe": list(s._UNIVERSE_TO_COMPONENT.items()),
    "date_like": repr(s.DateLike),
    "portfolio": "tidewell.backtest._portfolio" in sys.modules,
    "http_bound": hasattr(s, "HttpClient"),
    "core": s.core is sys.modules["tidewell.backtest._core"],
}))
"""
    env = dict(child_env, HOME=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    got = json.loads(out.stdout)
    assert got["names"] == [
        "shutil", "Path", "TYPE_CHECKING", "Union", "pd", "TideError", "logger", "core",
        "download_benchmark_package", "flatten_single_subdir", "COMPONENT_FACTOR_NAMES",
        "TAIL_RELOAD_ROWS", "BinaryPreparedDataStore", "build_incremental_write_window",
        "component_dataset_key", "clean_matrix", "normalize_yyyymmdd", "BacktestData",
        "BacktestResult", "StrategyBacktestResult", "DateLike", "_DEFAULT_DATA_DIR",
        "_UNIVERSE_TO_COMPONENT", "BacktestService",
    ]
    assert got["dir"] == str(tmp_path / ".tidewell" / "backtest_data" / "enviroment_data")
    assert got["universe"] == [
        ["000300", "rq_index_components_new_000300.XSHG"],
        ["000905", "rq_index_components_new_000905.XSHG"],
        ["000852", "rq_index_components_new_000852.XSHG"],
        ["399303", "rq_index_components_new_399303.XSHE"],
        ["932000", "rq_index_components_new_932000.INDX"],
    ]
    assert got["date_like"] == "typing.Union[str, int]"
    assert not got["portfolio"] and not got["http_bound"] and got["core"]
    assert list(tmp_path.iterdir()) == []


def test_service_class_shape():
    names = [k for k in vars(BacktestService) if not k.startswith("__") or k == "__init__"]
    assert names == [
        "__init__", "prepare_backtest_data", "_refresh_to_latest", "_find_missing_datasets",
        "_validate_metadata", "_log_dataset_summary", "load_backtest_data", "backtest",
        "backtest_strategy", "_slice_data", "_apply_universe_filter", "_parse_universe",
        "_factor_name", "_to_public_result",
    ]
    static = {k for k in names if isinstance(vars(BacktestService)[k], staticmethod)}
    assert static == {"_find_missing_datasets", "_validate_metadata", "_log_dataset_summary",
                      "_slice_data", "_parse_universe", "_factor_name", "_to_public_result"}
    assert BacktestService.__bases__ == (object,)
    assert BacktestService.__doc__ == "因子回测服务,组合数据准备与计算两层。"
    marker = object()
    assert BacktestService(marker)._http is marker
    assert BacktestService(None)._http is None


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """The service's data directory moved under tmp_path (the module reads it at each call)."""
    path = tmp_path / "home" / ".tidewell" / "backtest_data" / "enviroment_data"
    monkeypatch.setattr(_service, "_DEFAULT_DATA_DIR", path)
    return path


def test_load_without_a_catalogue(data_dir):
    with pytest.raises(FileNotFoundError) as info:
        BacktestService(None).load_backtest_data()
    assert str(info.value) == NO_DATA
    assert data_dir.parent.is_dir() and not data_dir.exists()
    # a directory left by an interrupted unpack, without its catalogue
    data_dir.mkdir()
    (data_dir / "close_price.dat").write_bytes(b"\0" * 8)
    with pytest.raises(FileNotFoundError, match="请先调用"):
        BacktestService(None).load_backtest_data()


def test_load_reads_the_whole_data_set_into_memory(data_dir):
    expected = prepared_map()
    write_store(data_dir, prepared_map())
    loaded = BacktestService(None).load_backtest_data()
    assert isinstance(loaded, BacktestData)
    assert list(loaded.data) == BASE_KEYS + COMPONENT_KEYS + ["benchmark_dict"]
    for key in BASE_KEYS + COMPONENT_KEYS:
        table = loaded.data[key]
        assert list(table.index) == DATES and table.index.name == "DataDate"
        pd.testing.assert_frame_equal(table, expected[key], check_names=False,
                                      check_index_type=False, check_column_type=False)
        # independent of the files: writable memory, not a map of the matrix file
        values = table.to_numpy()
        assert not isinstance(values.base, np.memmap)
    assert list(loaded.data["benchmark_dict"]) == ["000852", "000300", "000905"]
    series = loaded.data["benchmark_dict"]["000300"]
    assert series.name == "composite_return"
    np.testing.assert_allclose(series.to_numpy(), expected["benchmark_dict"]["000300"].to_numpy())
    # the files can go: the loaded data set does not depend on them
    for f in data_dir.iterdir():
        f.unlink()
    assert float(loaded.data["close_price"].iloc[-1, 0]) == pytest.approx(
        float(expected["close_price"].iloc[-1, 0]))


def test_load_keeps_what_the_catalogue_holds(data_dir):
    data = prepared_map()
    write_store(data_dir, data, components=[])
    loaded = BacktestService(None).load_backtest_data()
    assert list(loaded.data) == BASE_KEYS + ["benchmark_dict"]


# --- the date-window cut --------------------------------------------------------------


def small_map():
    idx = ["20240102", "20240103", "20240104", "20240105"]
    table = pd.DataFrame({"A": [1.0, 2.0, 3.0, 4.0], "B": [5.0, 6.0, 7.0, 8.0]},
                         index=pd.Index(idx, name="DataDate"))
    return {
        "close_price": table,
        "can_buy_stock": table > 2,
        "benchmark_dict": {"000852": pd.Series([0.1, 0.2, 0.3, 0.4], index=idx,
                                               name="composite_return")},
        "note": "kept",
        "loose": pd.Series([1, 2, 3, 4], index=idx),
        "nothing": None,
    }


@pytest.mark.parametrize("start,end,rows", [
    ("20240103", "20240103", ["20240103"]),
    ("20240103", "20240104", ["20240103", "20240104"]),
    ("20240101", "20241231", ["20240102", "20240103", "20240104", "20240105"]),
    ("20240105", "20240102", []),
    ("20230101", "20231231", []),
    ("20250101", "20251231", []),
    ("202401025", "202401029", []),  # between two stored dates
    ("202401031", "20240105", ["20240104", "20240105"]),
])
def test_slice_windows(start, end, rows):
    data = small_map()
    before = {k: (v.copy() if hasattr(v, "copy") else v) for k, v in data.items()}
    cut = BacktestService._slice_data(data, start, end)
    assert list(cut) == list(data)
    assert list(cut["close_price"].index) == rows
    assert list(cut["can_buy_stock"].index) == rows
    assert list(cut["close_price"].columns) == ["A", "B"]
    assert cut["close_price"].index.name == "DataDate"
    assert cut["can_buy_stock"].dtypes.tolist() == [np.dtype(bool)] * 2
    assert list(cut["benchmark_dict"]["000852"].index) == rows
    assert cut["benchmark_dict"]["000852"].name == "composite_return"
    # values that are no table pass through uncut, as the same objects
    for key in ("note", "loose", "nothing"):
        assert cut[key] is data[key]
    # the caller's data is unchanged, and the cut is independent of it
    pd.testing.assert_frame_equal(data["close_price"], before["close_price"])
    assert data["benchmark_dict"] is not cut["benchmark_dict"]
    if rows:
        cut["close_price"].iloc[0, 0] = -1.0
        pd.testing.assert_frame_equal(data["close_price"], before["close_price"])


def test_slice_unsorted_and_repeated_dates():
    idx = ["20240102", "20240105", "20240103", "20240103"]
    table = pd.DataFrame({"A": [1.0, 2.0, 3.0, 4.0]}, index=idx)
    series = pd.Series([1.0, 2.0, 3.0, 4.0], index=idx)
    cut = BacktestService._slice_data({"t": table, "benchmark_dict": {"b": series}},
                                      "20240102", "20240103")
    assert list(cut["t"].index) == ["20240102", "20240103", "20240103"]
    assert list(cut["t"]["A"]) == [1.0, 3.0, 4.0]
    assert list(cut["benchmark_dict"]["b"]) == [1.0, 3.0, 4.0]
    cut["t"].iloc[0, 0] = -1.0
    assert table.iloc[0, 0] == 1.0


def test_slice_edge_maps():
    assert BacktestService._slice_data({}, "20240101", "20240102") == {}
    cut = BacktestService._slice_data({"benchmark_dict": {}}, "20240101", "20240102")
    assert cut == {"benchmark_dict": {}}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        BacktestService._slice_data({"benchmark_dict": None}, "20240101", "20240102")
    with pytest.raises(TypeError):
        BacktestService._slice_data({"x": pd.DataFrame({"a": [1]}, index=[20240101])},
                                    "20240101", "20240102")


class Text(str):
    pass


@pytest.mark.parametrize("args,name,expected,got", [
    ((None, "20240101", "20240102"), "data", "dict", "NoneType"),
    (([], "20240101", "20240102"), "data", "dict", "list"),
    (({}, None, "20240102"), "start_date", "str", "NoneType"),
    (({}, "20240101", 20240102), "end_date", "str", "int"),
    (({}, Text("20240101"), "20240102"), "start_date", "str", "Text"),
])
def test_slice_argument_types(args, name, expected, got):
    with pytest.raises(TypeError) as info:
        BacktestService._slice_data(*args)
    assert str(info.value) == (f"Argument '{name}' has incorrect type "
                               f"(expected {expected}, got {got})")
    if got == "Text":
        assert info.value.__notes__


# --- the front end ---------------------------------------------------------------------


@pytest.mark.parametrize("name,args", [
    ("prepare_backtest_data", ()), ("load_backtest_data", ()),
    ("backtest", (None,) * 6), ("backtest_strategy", (None,) * 6),
])
def test_front_end_needs_the_client(name, args):
    import tidewell
    from tidewell.exceptions import TideError

    tidewell.close()
    with pytest.raises(TideError, match="尚未初始化"):
        getattr(tidewell, name)(*args)


def test_backtest_is_both_the_package_and_the_call(monkeypatch):
    import tidewell
    import tidewell.backtest._service as service_module

    assert tidewell.backtest is sys.modules["tidewell.backtest"]
    assert service_module is _service
    seen = []

    class Client:
        def backtest(self, *args, **kwargs):
            seen.append((args, kwargs))
            return "result"

    monkeypatch.setattr(tidewell.singleton, "_instance", Client())
    assert tidewell.backtest("f", "d", 1, 2, "o", "p", group_num=5) == "result"
    (args, kwargs), = seen
    assert args == ("f", "d", 1, 2, "o", "p") and kwargs["group_num"] == 5
    assert kwargs["plot"] == "long" and kwargs["universe"] is None
