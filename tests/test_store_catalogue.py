"""Store object, catalogue reading (plain data only) and the JSON manifest."""

import collections
import json
import os
import pickle
from pathlib import Path

import pytest

from _store_fixtures import SCHEMA, new_store, written_store
from tidewell.backtest._store import BinaryPreparedDataStoreBase


def test_constructor_sets_attributes_and_creates_only_parents(tmp_path):
    store_dir = tmp_path / "a" / "b" / "store"
    schema = dict(SCHEMA)
    store = BinaryPreparedDataStoreBase(str(store_dir), schema, 1.0, "float64")
    assert list(vars(store)) == [
        "store_dir", "matrix_dtype", "version", "float_dtype", "metadata_path", "manifest_path",
    ]
    assert store.store_dir == store_dir and isinstance(store.store_dir, Path)
    assert store.matrix_dtype is schema
    assert store.version == 1 and type(store.version) is int
    assert store.metadata_path == store_dir / "metadata.pkl"
    assert store.manifest_path == store_dir / "manifest.json"
    assert store_dir.parent.is_dir() and not store_dir.exists()
    BinaryPreparedDataStoreBase(store_dir, schema, True, "float64")  # again: nothing changes
    assert sorted(p.name for p in store_dir.parent.iterdir()) == []


class Schema(collections.OrderedDict):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        (({}, "1", "float64"), "Argument 'version' has incorrect type (expected int, got str)"),
        (({}, None, "float64"), "Argument 'version' has incorrect type (expected int, got NoneType)"),
        ((Schema(), 1, "float64"),
         "Argument 'matrix_dtype' has incorrect type (expected dict, got Schema)"),
        ((Schema(), "1", 5),
         "Argument 'matrix_dtype' has incorrect type (expected dict, got Schema)"),
        (({}, 1, b"float64"), "Argument 'float_dtype' has incorrect type (expected str, got bytes)"),
    ],
)
def test_constructor_type_errors(tmp_path, args, message):
    with pytest.raises(TypeError) as err:
        BinaryPreparedDataStoreBase(tmp_path / "s", *args)
    assert str(err.value) == message
    if "Schema" in message:
        assert err.value.__notes__  # a dict subclass is refused with a note


def test_constructor_converts_version_before_checking_the_rest(tmp_path):
    with pytest.raises(ValueError):  # int(nan) fails before the schema is looked at
        BinaryPreparedDataStoreBase(tmp_path / "s", [], float("nan"), 5)


def test_constructor_fails_when_parent_is_a_file(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        BinaryPreparedDataStoreBase(tmp_path / "file" / "store", {}, 1, "float64")


def test_load_metadata_missing(tmp_path):
    store = new_store(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        store.load_metadata()
    assert str(err.value) == f"未找到准备数据元信息: {store.metadata_path}"


class Evil:
    def __reduce__(self):
        return (os.system, ("echo owned > /dev/null",))


@pytest.mark.parametrize(
    "obj",
    [
        Evil(),
        collections.OrderedDict(a=1),
        {"meta": {"when": __import__("datetime").date(2024, 1, 2)}},
        {"x": complex(1, 2)},
    ],
)
def test_catalogue_reader_refuses_every_class(tmp_path, obj):
    store = new_store(tmp_path)
    store.store_dir.mkdir()
    store.metadata_path.write_bytes(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))
    with pytest.raises(pickle.UnpicklingError, match="不允许引用类或函数"):
        store.load_metadata()


@pytest.mark.parametrize(
    "obj",
    [None, {}, {"a": [1, 2.5, "x", None, True, (1, 2)], "b": {"c": {}}}],
)
def test_catalogue_reader_loads_plain_data(tmp_path, obj):
    store = new_store(tmp_path)
    store.store_dir.mkdir()
    store.metadata_path.write_bytes(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))
    assert store.load_metadata() == obj


@pytest.mark.parametrize("content", [b"", b"\x80\x05garbage", pickle.dumps({"a": 1})[:-3]])
def test_damaged_catalogue_raises_the_pickle_error(tmp_path, content):
    store = new_store(tmp_path)
    store.store_dir.mkdir()
    store.metadata_path.write_bytes(content)
    with pytest.raises((pickle.UnpicklingError, EOFError)):
        store.load_metadata()


def test_catalogue_that_is_no_map(tmp_path):
    store = new_store(tmp_path)
    store.store_dir.mkdir()
    store.metadata_path.write_bytes(pickle.dumps([1, 2]))
    with pytest.raises(TypeError) as err:
        store.load_metadata()
    assert str(err.value) == "Expected dict, got list"


CATALOGUE = {
    "version": 1,
    "created_at": "2024-01-02T10:00:00",
    "updated_at": "2024-01-03T10:00:00.123456",
    "meta": {"名称": "沪深", "window": ["20240101", "20240103"]},
    "datasets": {
        "close_price": {"kind": "matrix", "file": "close_price.dat", "dtype": "float64",
                        "shape": [2, 3], "index": ["20240102", "20240103"],
                        "columns": ["a", "b", "c"]},
        "empty": {"kind": "matrix", "file": "empty.dat", "dtype": "bool", "shape": [0, 3],
                  "index": [], "columns": ["a", "b", "c"]},
        "benchmark_000852": {"kind": "matrix", "file": "benchmark_000852.dat",
                             "dtype": "float64", "shape": [2, 1],
                             "index": ["20240102", "20240103"],
                             "columns": ["composite_return"]},
    },
    "benchmarks": {"000852": "benchmark_000852"},
}


def test_manifest_payload():
    out = BinaryPreparedDataStoreBase._manifest_payload(CATALOGUE)
    assert list(out) == ["version", "created_at", "updated_at", "meta", "datasets", "benchmarks"]
    assert out["meta"] is CATALOGUE["meta"] and out["benchmarks"] is CATALOGUE["benchmarks"]
    assert out["datasets"] == {
        "close_price": {"file": "close_price.dat", "dtype": "float64", "shape": [2, 3],
                        "start": "20240102", "end": "20240103", "columns": 3},
        "empty": {"file": "empty.dat", "dtype": "bool", "shape": [0, 3], "start": "", "end": "",
                  "columns": 3},
        "benchmark_000852": {"file": "benchmark_000852.dat", "dtype": "float64", "shape": [2, 1],
                             "start": "20240102", "end": "20240103", "columns": 1},
    }
    assert list(out["datasets"]["close_price"]) == ["file", "dtype", "shape", "start", "end",
                                                    "columns"]


@pytest.mark.parametrize("missing", ["version", "created_at", "updated_at", "meta", "datasets",
                                     "benchmarks"])
def test_manifest_payload_missing_key(missing):
    cat = {k: v for k, v in CATALOGUE.items() if k != missing}
    with pytest.raises(KeyError, match=missing):
        BinaryPreparedDataStoreBase._manifest_payload(cat)


def test_manifest_payload_type_check():
    with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
        BinaryPreparedDataStoreBase._manifest_payload(collections.OrderedDict(CATALOGUE))


def test_write_manifest_text(tmp_path):
    store = new_store(tmp_path)
    assert store._write_manifest(tmp_path, CATALOGUE) is None
    text = (tmp_path / "manifest.json").read_bytes().decode("utf-8")
    expected = json.dumps(BinaryPreparedDataStoreBase._manifest_payload(CATALOGUE),
                          ensure_ascii=False, indent=2)
    assert text == expected
    assert "沪深" in text and not text.endswith("\n") and '\n  "meta": {' in text


def test_write_manifest_failure_leaves_an_empty_file(tmp_path):
    store = new_store(tmp_path)
    bad = {k: v for k, v in CATALOGUE.items() if k != "benchmarks"}
    with pytest.raises(KeyError):
        store._write_manifest(tmp_path, bad)
    assert (tmp_path / "manifest.json").read_bytes() == b""
    bad_meta = dict(CATALOGUE, meta={"x": object()})
    with pytest.raises(TypeError):
        store._write_manifest(tmp_path, bad_meta)
    assert (tmp_path / "manifest.json").read_text().startswith('{\n  "version": 1,')


def test_write_manifest_does_not_follow_a_planted_link(tmp_path):
    store = written_store(tmp_path)
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    store.manifest_path.unlink()
    store.manifest_path.symlink_to(outside)
    store._write_manifest(store.store_dir, store.load_metadata())
    assert outside.read_text() == "keep me"
    assert not store.manifest_path.is_symlink()
    assert json.loads(store.manifest_path.read_text())["version"] == 1


def test_subclass_overrides_are_used_through_self(tmp_path):
    calls = []

    class Store(BinaryPreparedDataStoreBase):
        def __init__(self, root):
            super().__init__(root, dict(SCHEMA), 1, "float64")

        def load_metadata(self):
            calls.append("load_metadata")
            return super().load_metadata()

        def _load_matrix(self, info, start_date=None, end_date=None, mmap=True):
            calls.append(info["file"])
            return super()._load_matrix(info, start_date, end_date, mmap=mmap)

        def load(self, start_date=None, end_date=None, keys=None, mmap=True):
            calls.append("load")
            return super().load(start_date=start_date, end_date=end_date, keys=keys, mmap=mmap)

    written_store(tmp_path)
    store = Store(tmp_path / "store")
    out = store.load(keys=["close_price"])
    assert calls == ["load", "load_metadata", "close_price.dat", "benchmark_000852.dat"]
    assert list(out["data"]) == ["close_price", "benchmark_dict"]
    assert isinstance(store, BinaryPreparedDataStoreBase)
