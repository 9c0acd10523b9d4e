"""Full write: matrix files byte for byte, the catalogue, and the directory swap."""

import json
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tidewell.backtest._store as store_module
from _store_fixtures import CODES, DATES, SCHEMA, close, flags, new_store, payload, series, snapshot
from tidewell.backtest._store import BinaryPreparedDataStoreBase


def test_full_write_layout_byte_for_byte(tmp_path):
    store = new_store(tmp_path)
    cp = close()
    cb = flags().astype(float)
    cb.iloc[1, 1] = np.nan  # a missing bool cell: the cast makes it true
    bench = series()
    meta = {"window": ["20240102", "20240105"], "名称": "测试"}
    result = store.write_full({"version": 7, "meta": meta,
                               "data": {"close_price": cp, "can_buy_stock": cb,
                                        "benchmark_dict": {"000852": bench},
                                        "ignored": cp}})
    assert result is store.store_dir
    files = snapshot(store.store_dir)
    assert sorted(files) == ["benchmark_000852.dat", "can_buy_stock.dat", "close_price.dat",
                             "manifest.json", "metadata.pkl"]
    assert files["close_price.dat"] == np.ascontiguousarray(cp.to_numpy(), "<f8").tobytes()
    expected_bool = cb.astype(bool).to_numpy()
    assert expected_bool[1, 1]
    assert files["can_buy_stock.dat"] == expected_bool.astype(np.uint8).tobytes()
    assert files["benchmark_000852.dat"] == bench.to_numpy("<f8").tobytes()

    meta_on_disk = pickle.loads(files["metadata.pkl"])
    assert list(meta_on_disk) == ["version", "created_at", "updated_at", "meta", "datasets",
                                  "benchmarks"]
    assert meta_on_disk["version"] == 1  # the store's version, not the payload's
    assert meta_on_disk["meta"] == meta
    pd.Timestamp(meta_on_disk["created_at"]), pd.Timestamp(meta_on_disk["updated_at"])
    assert meta_on_disk["benchmarks"] == {"000852": "benchmark_000852"}
    infos = meta_on_disk["datasets"]
    assert list(infos) == ["close_price", "can_buy_stock", "benchmark_000852"]
    assert infos["close_price"] == {"kind": "matrix", "file": "close_price.dat",
                                    "dtype": "float64", "shape": [4, 3], "index": DATES,
                                    "columns": CODES}
    assert infos["can_buy_stock"]["dtype"] == "bool"
    assert infos["benchmark_000852"]["columns"] == ["composite_return"]
    assert infos["benchmark_000852"]["shape"] == [4, 1]
    for info in infos.values():  # plain data only
        assert all(type(x) is str for x in info["index"] + info["columns"])
        assert all(type(x) is int for x in info["shape"])
    manifest = json.loads(files["manifest.json"].decode("utf-8"))
    assert manifest["datasets"]["close_price"] == {"file": "close_price.dat", "dtype": "float64",
                                                   "shape": [4, 3], "start": "20240102",
                                                   "end": "20240105", "columns": 3}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"]  # no .tmp_ or .bak_ left


def test_full_write_replaces_an_existing_store(tmp_path):
    store = new_store(tmp_path)
    store.write_full(payload(benchmarks=("a",)))
    (store.store_dir / "stale.dat").write_bytes(b"x")
    store.write_full(payload(benchmarks=("b",), base=100.0))
    assert sorted(snapshot(store.store_dir)) == ["benchmark_b.dat", "can_buy_stock.dat",
                                                 "close_price.dat", "manifest.json",
                                                 "metadata.pkl"]
    assert store.load()["data"]["close_price"].iloc[0, 0] == 100.0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"]


@pytest.mark.parametrize(
    "names, benchmarks, files",
    [
        ((), {}, []),
        ((852,), {"852": "benchmark_852"}, ["benchmark_852.dat"]),
        (("a b", "a_b"), {"a b": "benchmark_a_b", "a_b": "benchmark_a_b"}, ["benchmark_a_b.dat"]),
        (("../x",), {"../x": "benchmark_.._x"}, ["benchmark_.._x.dat"]),
        ((np.str_("000300"),), {"000300": "benchmark_000300"}, ["benchmark_000300.dat"]),
    ],
)
def test_benchmark_dataset_keys(tmp_path, names, benchmarks, files):
    store = new_store(tmp_path)
    data = {"close_price": close(), "can_buy_stock": flags(),
            "benchmark_dict": {n: series(base=i + 1.0) for i, n in enumerate(names)}}
    store.write_full({"data": data})
    meta = store.load_metadata()
    assert meta["benchmarks"] == benchmarks
    assert all(type(name) is str for name in meta["benchmarks"])
    assert meta["meta"] == {}
    assert sorted(p.name for p in store.store_dir.glob("benchmark_*")) == files
    if names:  # two names sharing a key: the later series wins
        last = float(len(names))
        assert store.load()["data"]["benchmark_dict"][str(names[-1])].iloc[0] == last


def test_repeated_dates_and_unsorted_rows_are_cleaned(tmp_path):
    store = new_store(tmp_path)
    cp = close(dates=["20240105", "2024-01-02", "20240102"])
    store.write_full({"data": {"close_price": cp, "can_buy_stock": flags(),
                               "benchmark_dict": {}}})
    info = store.load_metadata()["datasets"]["close_price"]
    assert info["index"] == ["20240102", "20240105"]
    raw = np.fromfile(store.store_dir / "close_price.dat").reshape(2, 3)
    np.testing.assert_array_equal(raw, cp.to_numpy()[[2, 0]])


def test_zero_row_dataset_gives_an_empty_file(tmp_path):
    store = new_store(tmp_path)
    empty = pd.DataFrame(np.zeros((0, 3)), index=[], columns=CODES)
    store.write_full({"data": {"close_price": empty, "can_buy_stock": flags(),
                               "benchmark_dict": {}}})
    assert (store.store_dir / "close_price.dat").stat().st_size == 0
    assert store.load_metadata()["datasets"]["close_price"]["shape"] == [0, 3]


@pytest.mark.parametrize(
    "data, error",
    [
        ({"can_buy_stock": flags(), "benchmark_dict": {}}, KeyError),
        ({"close_price": close(), "can_buy_stock": flags()}, KeyError),
        ({"close_price": close(), "can_buy_stock": flags(), "benchmark_dict": None},
         AttributeError),
        ({"close_price": close().astype(object).map(lambda v: f"x{v}"),
          "can_buy_stock": flags(), "benchmark_dict": {}}, ValueError),
    ],
)
def test_failed_full_write_leaves_the_store_untouched(tmp_path, data, error):
    store = new_store(tmp_path)
    store.write_full(payload())
    before = snapshot(store.store_dir)
    with pytest.raises(error):
        store.write_full({"data": data})
    assert snapshot(store.store_dir) == before


@pytest.mark.parametrize(
    "meta, where",
    [
        ({"built": pd.Timestamp("2024-01-02")}, "metadata['meta']['built']"),
        ({"n": np.int64(3)}, "metadata['meta']['n']"),
        ({"names": ["a", np.str_("b")]}, "metadata['meta']['names'][1]"),
        ({"s": {1, 2}}, "metadata['meta']['s']"),
    ],
)
def test_full_write_refuses_a_catalogue_that_would_not_load(tmp_path, meta, where):
    store = new_store(tmp_path)
    store.write_full(payload())
    before = snapshot(store.store_dir)
    with pytest.raises(TypeError) as err:
        store.write_full(payload(meta=meta))
    assert where in str(err.value)
    assert snapshot(store.store_dir) == before
    store.load()


def test_payload_type_check(tmp_path):
    with pytest.raises(TypeError, match=r"Argument 'payload' has incorrect type \(expected dict"):
        new_store(tmp_path).write_full([("data", {})])


def test_second_rename_failure_puts_the_old_store_back(tmp_path, monkeypatch):
    store = new_store(tmp_path)
    store.write_full(payload())
    before = snapshot(store.store_dir)
    real_rename = Path.rename

    def rename(self, target):
        if ".tmp_" in self.name:
            raise OSError("simulated failure")
        return real_rename(self, target)

    monkeypatch.setattr(Path, "rename", rename)
    with pytest.raises(OSError, match="simulated failure"):
        store.write_full(payload(base=50.0))
    monkeypatch.undo()
    assert snapshot(store.store_dir) == before
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names[0] == "store" and names[1].startswith("store.tmp_") and len(names) == 2
    assert store.load()["data"]["close_price"].iloc[0, 0] == 0.0


def test_temporary_and_backup_names_use_epoch_milliseconds(tmp_path, monkeypatch):
    store = new_store(tmp_path)
    store.write_full(payload())
    seen = []
    real_rename = Path.rename

    def rename(self, target):
        seen.append((self.name, Path(target).name))
        return real_rename(self, target)

    monkeypatch.setattr(Path, "rename", rename)
    monkeypatch.setattr(store_module.time, "time", lambda: 1_700_000_000.1239)
    store.write_full(payload())
    assert seen == [("store", "store.bak_1700000000123"), ("store.tmp_1700000000123", "store")]


@pytest.mark.parametrize("key", ["../escape", "a/b", "/abs", "a\\b"])
def test_write_matrix_keeps_to_the_directory(tmp_path, key):
    store = new_store(tmp_path)
    with pytest.raises(ValueError):
        store._write_matrix(tmp_path, key, close(), "float64")
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_write_matrix_argument_checks_and_result(tmp_path):
    store = new_store(tmp_path)
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        store._write_matrix(tmp_path, 1, close(), 2)
    with pytest.raises(TypeError, match="Argument 'dtype' has incorrect type"):
        store._write_matrix(tmp_path, "k", close(), np.dtype("float64"))
    info = store._write_matrix(base_dir=tmp_path, key="k", matrix=close(), dtype="float32")
    assert info == {"kind": "matrix", "file": "k.dat", "dtype": "float32", "shape": [4, 3],
                    "index": DATES, "columns": CODES}
    assert (tmp_path / "k.dat").read_bytes() == close().to_numpy("<f4").tobytes()


def test_write_matrix_replaces_a_planted_link_instead_of_following_it(tmp_path):
    store = new_store(tmp_path)
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"keep")
    work = tmp_path / "work"
    work.mkdir()
    (work / "k.dat").symlink_to(outside)
    store._write_matrix(work, "k", close(), "float64")
    assert outside.read_bytes() == b"keep"
    assert not (work / "k.dat").is_symlink()
    assert (work / "k.dat").stat().st_size == 4 * 3 * 8


def test_catalogue_shares_equal_label_lists(tmp_path):
    store = new_store(tmp_path)
    store.write_full(payload())
    meta = store.load_metadata()
    infos = meta["datasets"]
    assert infos["close_price"]["index"] is infos["can_buy_stock"]["index"]
    assert infos["close_price"]["columns"] is infos["can_buy_stock"]["columns"]
    assert infos["benchmark_000852"]["index"] is infos["close_price"]["index"]
    assert SCHEMA == {"close_price": "float64", "can_buy_stock": "bool"}


def test_base_class_is_subclassable_with_its_own_schema(tmp_path):
    class Prepared(BinaryPreparedDataStoreBase):
        def __init__(self, store_dir):
            super().__init__(store_dir, {"close_price": "float64"}, 1, "float64")

    store = Prepared(tmp_path / "p")
    store.write_full({"data": {"close_price": close(), "benchmark_dict": {}}})
    assert list(store.load()["data"]) == ["close_price", "benchmark_dict"]
