"""BinaryPreparedDataStore on real files, the incremental write window, the payload cut,
and a refresh of a store written by the store module through the local service."""

import os
import pickle
from datetime import date

import numpy as np
import pandas as pd
import pytest

import tidewell
import tidewell.backtest._prepare as prep
from tidewell.backtest._prepare import (
    BinaryPreparedDataStore,
    build_incremental_write_window,
    payload_slice_from_date,
)
from tidewell.backtest._store import BinaryPreparedDataStoreBase
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import LocalService
from tests.service.endpoints import install
from tests.service.market import get_market

DATES = ["20240102", "20240103", "20240104"]
CODES = ["000001", "600000"]
ADDED = "component__X"
EMPTY_MSG = "缺失成分股矩阵为空，无法补充: "


def frame(base=0.0, dates=DATES):
    n = len(dates)
    return pd.DataFrame(base + np.arange(n * 2, dtype=float).reshape(n, 2), index=dates,
                        columns=CODES)


def payload(names=("A",), dates=DATES):
    data = {}
    for key, dtype in prep.build_matrix_dtype(list(names)).items():
        f = frame(dates=dates)
        data[key] = f > 2 if dtype == "bool" else f
    data["benchmark_dict"] = {"000852": pd.Series([0.01] * len(dates), index=dates)}
    return {"version": 1, "meta": {"component_names": list(names)}, "data": data}


@pytest.fixture
def store(tmp_path):
    s = BinaryPreparedDataStore(tmp_path / "store", ["A"])
    s.write_full(payload(["A"]))
    return s


def catalogue(store):
    with open(store.metadata_path, "rb") as f:
        return pickle.load(f)


# -- the class ----------------------------------------------------------------------


def test_store_class(tmp_path):
    assert BinaryPreparedDataStore.__mro__[1] is BinaryPreparedDataStoreBase
    assert BinaryPreparedDataStore.__doc__.startswith("带成分股扩展的二进制准备数据存储。")
    s = BinaryPreparedDataStore(str(tmp_path / "a" / "store"))
    assert isinstance(s, BinaryPreparedDataStoreBase)
    assert s.store_dir == tmp_path / "a" / "store" and (tmp_path / "a").is_dir()
    assert not s.store_dir.exists()
    assert s.matrix_dtype == prep.build_matrix_dtype()
    assert (s.version, s.float_dtype) == (1, "float64")
    assert list(BinaryPreparedDataStore(tmp_path / "b", []).matrix_dtype) == list(
        prep.BASE_MATRIX_DTYPE)
    with pytest.raises(TypeError, match="Argument 'component_names' has incorrect type"):
        BinaryPreparedDataStore(tmp_path, ("A",))


def test_python_subclass(tmp_path):
    class Mine(BinaryPreparedDataStore):
        def __init__(self, root):
            super().__init__(root, [])
            self.extra = 1

        def load(self, **kw):
            out = super().load(**kw)
            out["mine"] = True
            return out

    s = Mine(tmp_path / "store")
    s.write_full(payload([]))
    loaded = s.load()
    assert loaded["mine"] and list(loaded["data"])[:12] == list(prep.BASE_MATRIX_DTYPE)
    assert s.extra == 1 and isinstance(s, BinaryPreparedDataStore)


def test_load_picks_the_stored_schema_datasets(tmp_path, store):
    loaded = store.load()
    assert list(loaded["data"]) == list(prep.BASE_MATRIX_DTYPE) + ["component__A",
                                                                   "benchmark_dict"]
    wider = BinaryPreparedDataStore(tmp_path / "store", ["A", "B"])
    assert "component__B" not in wider.load()["data"]
    with pytest.raises(KeyError):
        wider.load(keys=[])
    narrow = BinaryPreparedDataStore(tmp_path / "store", [])
    got = narrow.load(start_date="20240103", mmap=0)
    assert "component__A" not in got["data"] and list(got["data"]["close_price"].index) == [
        "20240103", "20240104"]
    assert list(got["data"]["benchmark_dict"]) == ["000852"]
    with pytest.raises(TypeError, match="Argument 'keys' has incorrect type"):
        store.load(keys=("close_price",))


def test_load_without_catalogue(tmp_path):
    with pytest.raises(FileNotFoundError, match="未找到准备数据元信息: "):
        BinaryPreparedDataStore(tmp_path / "none").load()


# -- adding constituent datasets ----------------------------------------------------------


def test_add_component_matrices(store):
    before = catalogue(store)
    mask = frame(1.0).where(frame() > 1)
    written = store.add_component_matrices({"B": mask, "A": None}, ["A", " B ", "B", ""])
    assert written == ["B"]
    cat = catalogue(store)
    assert list(cat["datasets"])[-1] == "component__B"
    meta = cat["meta"]
    assert meta["component_names"] == ["A", "B"]
    assert meta["component_dataset_keys"] == {"A": "component__A", "B": "component__B"}
    assert cat["updated_at"] == meta["updated_at"] == meta["component_supplemented_at"]
    assert cat["updated_at"] != before["updated_at"]
    assert (store.store_dir / "component__B.dat").exists()
    assert [p.name for p in store.store_dir.iterdir() if ".tmp" in p.name] == []
    loaded = BinaryPreparedDataStore(store.store_dir, ["A", "B"]).load()
    np.testing.assert_array_equal(loaded["data"]["component__B"].to_numpy(), mask.to_numpy())
    manifest = (store.store_dir / "manifest.json").read_text(encoding="utf-8")
    assert "component__B" in manifest


@pytest.mark.parametrize("matrices,names", [({}, []), ({"A": None}, ["A"]),
                                            ({}, ["A", " A"])])
def test_nothing_to_add_touches_no_file(store, matrices, names):
    before = store.metadata_path.read_bytes(), (store.store_dir / "manifest.json").read_bytes()
    assert store.add_component_matrices(matrices, names) == []
    assert (store.metadata_path.read_bytes(),
            (store.store_dir / "manifest.json").read_bytes()) == before


@pytest.mark.parametrize("matrix", [None, "absent", pd.DataFrame(columns=CODES)])
def test_unusable_matrix_is_refused(store, matrix):
    matrices = {} if isinstance(matrix, str) else {"C": matrix}
    before = store.metadata_path.read_bytes()
    with pytest.raises(ValueError) as err:
        store.add_component_matrices(matrices, ["C"])
    assert str(err.value) == EMPTY_MSG + "C"
    assert store.metadata_path.read_bytes() == before


def test_names_sharing_a_key(store):
    assert store.add_component_matrices({"a b": frame(), "a_b": None}, ["a b", "a_b"]) == ["a b"]
    meta = catalogue(store)["meta"]
    assert meta["component_names"] == ["A", "a b", "a_b"]
    assert meta["component_dataset_keys"]["a_b"] == "component__a_b"


def test_failed_catalogue_swap_keeps_the_old_catalogue(store, monkeypatch):
    before = store.metadata_path.read_bytes()

    def broken(src, dst):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", broken)
    with pytest.raises(OSError, match="disk gone"):
        store.add_component_matrices({"B": frame()}, ["B"])
    monkeypatch.undo()
    assert store.metadata_path.read_bytes() == before
    assert [p.name for p in store.store_dir.iterdir() if ".tmp" in p.name] == []
    assert "component__B" not in catalogue(store)["datasets"]


@pytest.mark.parametrize("args,name", [(([], ["B"]), "component_matrices"),
                                       (({}, ("B",)), "component_names")])
def test_add_argument_types(store, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        store.add_component_matrices(*args)


# -- the payload cut and the write window --------------------------------------------------


def small_payload(meta=True):
    idx = ["20240102", "20240103", "20240104"]
    out = {"version": 1, "data": {
        "close_price": pd.DataFrame({"a": [1.0, 2.0, 3.0]}, index=idx),
        "empty": pd.DataFrame(columns=["a"]),
        "other": [1, 2],
        "benchmark_dict": {"000852": pd.Series([0.1, 0.2, 0.3], index=idx)},
    }}
    if meta:
        out["meta"] = {"start_date": "20240102", "x": 1}
    return out


def test_payload_slice():
    p = small_payload()
    snapshot = pickle.dumps(p)
    out = payload_slice_from_date(p, "2024-01-03")
    assert pickle.dumps(p) == snapshot
    assert list(out) == ["version", "data", "meta"]
    assert list(out["data"]["close_price"].index) == ["20240103", "20240104"]
    assert list(out["data"]["benchmark_dict"]["000852"].index) == ["20240103", "20240104"]
    assert out["data"]["other"] is p["data"]["other"]
    assert len(out["data"]["empty"]) == 0 and list(out["data"]["empty"].columns) == ["a"]
    assert out["meta"] == {"start_date": "20240103", "x": 1, "write_start_date": "20240103",
                           "read_start_date": "20240102"}
    bare = payload_slice_from_date(small_payload(meta=False), "20240104")
    assert list(bare)[-1] == "meta"
    assert bare["meta"] == {"write_start_date": "20240104", "read_start_date": None,
                            "start_date": "20240104"}


class FakeBuilder:
    """Stands in for the builder: records its window and returns a small payload."""

    made = []

    def __init__(self, start_date, end_date):
        FakeBuilder.made.append((start_date, end_date))
        self.start = start_date

    def build_incremental(self):
        idx = ["20240102", "20240103", "20240104", "20240105", "20240108"]
        return {"version": 1,
                "meta": {"start_date": self.start, "end_date": "x", "updated_at": "t"},
                "data": {"close_price": pd.DataFrame({"a": range(5)}, index=idx, dtype=float),
                         "benchmark_dict": {}}}


@pytest.fixture
def fake(monkeypatch):
    FakeBuilder.made = []
    monkeypatch.setattr(prep, "GroupPreparedDataBuilder", FakeBuilder)
    return FakeBuilder


BASE = ["20240102", "20240103", "20240104", "20240105"]


@pytest.mark.parametrize("start,end,actual,read", [
    ("20240104", "20240108", "20240104", "20240103"),     # a stored date, not the first
    ("2024-01-02", "20240108", "20240102", "20240102"),   # the first stored date
    ("20240103 ", "20240103", "20240103", "20240102"),    # start equal to the end
    ("2024/01/03", "20240108", "20240103", "20240102"),
    ("20240106", "20240108", "20240106", "20240105"),     # after every stored date
    ("20240104", "20240101", "20240104", "20240103"),     # end before the start
])
def test_write_window(fake, start, end, actual, read):
    out = build_incremental_write_window(list(BASE), start, end)
    assert fake.made == [(read, prep.normalize_yyyymmdd(end))]
    assert list(out["meta"]) == ["start_date", "end_date", "updated_at", "write_start_date",
                                 "read_start_date", "requested_write_start_date",
                                 "write_end_date"]
    assert out["meta"]["start_date"] == out["meta"]["write_start_date"] == actual
    assert out["meta"]["read_start_date"] == read
    assert out["meta"]["requested_write_start_date"] == prep.normalize_yyyymmdd(start)
    assert min(out["data"]["close_price"].index) >= actual


def test_write_start_moves_to_the_next_stored_date(fake):
    out = build_incremental_write_window(["20240102", "20240104", "20240108"], "20240103",
                                         "20240110")
    assert out["meta"]["write_start_date"] == "20240104"
    assert out["meta"]["requested_write_start_date"] == "20240103"
    assert fake.made == [("20240102", "20240110")]


@pytest.mark.parametrize("args,error,text", [
    (([], "20240102", "20240103"), ValueError, "本地准备数据 close_price 日期索引为空,无法增量更新。"),
    ((BASE, " ", "20240103"), ValueError, "write_start_date / write_end_date 不能为空。"),
    ((BASE, "20240102", ""), ValueError, "write_start_date / write_end_date 不能为空。"),
    ((BASE, 20240102, "20240103"), TypeError, "Argument 'write_start_date'"),
    ((tuple(BASE), "20240102", "20240103"), TypeError, "Argument 'base_index'"),
])
def test_write_window_refusals(fake, args, error, text):
    with pytest.raises(error) as err:
        build_incremental_write_window(*args)
    assert text in str(err.value)
    assert fake.made == []


# -- a refresh of a real store through the local service -----------------------------------


def test_refresh_of_a_stored_tail(tmp_path):
    first, last = date(2024, 5, 6), date(2024, 7, 31)
    svc = LocalService(keys={TEST_KEY: TEST_SECRET})
    install(svc, get_market(n_stocks=120, start=first, end=last), today=last)
    svc.start()
    tidewell.init(TEST_KEY, TEST_SECRET, svc.base_url)
    try:
        store = BinaryPreparedDataStore(tmp_path / "store")
        store.write_full(prep.GroupPreparedDataBuilder("20240506", "20240712").build())
        stored = store.load_metadata()["datasets"]["close_price"]["index"]
        ws = stored[max(len(stored) - prep.TAIL_RELOAD_ROWS, 0)]
        svc.clear_requests()
        tail = build_incremental_write_window(stored, ws, "20240731")
        # one batched factor request (then single reads only for names without data)
        assert len(svc.requests[0].json["factor"]) == 15
        assert svc.requests[-1].path.endswith("/composite/stream")
        assert tail["meta"]["write_start_date"] == ws
        assert tail["meta"]["read_start_date"] == stored[-3]
        assert min(tail["data"]["close_price"].index) == ws
        assert store.update_tail(tail) is True
        whole = prep.GroupPreparedDataBuilder("20240506", "20240731").build()
    finally:
        tidewell.close()
        svc.stop()
    loaded = store.load(mmap=False)
    for key, dtype in store.matrix_dtype.items():
        got, want = loaded["data"][key], whole["data"][key]
        assert list(got.index) == list(want.index), key
        got = got.reindex(columns=want.columns)
        np.testing.assert_array_equal(got.to_numpy(dtype=dtype), want.to_numpy(dtype=dtype),
                                      err_msg=key)
    for name, series in whole["data"]["benchmark_dict"].items():
        np.testing.assert_allclose(loaded["data"]["benchmark_dict"][name].to_numpy(),
                                   series.to_numpy())
