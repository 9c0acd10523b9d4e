"""Loading: date windows, memory maps against copies, keys, benchmarks, bad catalogues."""

import pickle

import numpy as np
import pandas as pd
import pytest

from _store_fixtures import CODES, DATES, close, flags, new_store, written_store
from tidewell.backtest._store import BinaryPreparedDataStoreBase


def rewrite_catalogue(store, change):
    meta = store.load_metadata()
    change(meta)
    store.metadata_path.write_bytes(pickle.dumps(meta, protocol=pickle.HIGHEST_PROTOCOL))


@pytest.mark.parametrize(
    "start, end, rows",
    [
        (None, None, DATES),
        ("20240102", "20240105", DATES),
        ("20240103", None, DATES[1:]),
        (None, "2024-01-04", DATES[:3]),
        ("20240103", "20240103", ["20240103"]),
        ("20240106", "20240110", []),
        ("20240104", "20240103", []),
    ],
)
@pytest.mark.parametrize("mmap", [True, False])
def test_load_windows(tmp_path, start, end, rows, mmap):
    store = written_store(tmp_path)
    out = store.load(start, end, mmap=mmap)
    assert list(out) == ["version", "meta", "data"]
    assert out["version"] == 1 and out["meta"] == {"window": "test"}
    assert list(out["data"]) == ["close_price", "can_buy_stock", "benchmark_dict"]
    cp, cb = out["data"]["close_price"], out["data"]["can_buy_stock"]
    positions = [DATES.index(d) for d in rows]
    expected = close().iloc[positions]
    np.testing.assert_array_equal(cp.to_numpy(), expected.to_numpy())
    assert cp.index.tolist() == rows and cp.index.name == "DataDate"
    assert cp.columns.tolist() == CODES and cp.columns.name is None
    assert cp.dtypes.tolist() == [np.float64] * 3 and cb.dtypes.tolist() == [np.bool_] * 3
    np.testing.assert_array_equal(cb.to_numpy(), flags().to_numpy()[positions])
    bench = out["data"]["benchmark_dict"]["000852"]
    assert bench.name == "composite_return" and bench.index.name == "DataDate"
    assert bench.index.tolist() == rows
    if rows:
        pd.testing.assert_index_equal(cp.index, pd.Index(rows, name="DataDate"), exact=True)
        pd.testing.assert_index_equal(cp.columns, pd.Index(CODES), exact=True)


def test_mmap_views_the_file_and_a_copy_does_not(tmp_path):
    store = written_store(tmp_path)
    mapped = store.load(mmap=True)["data"]["close_price"]
    copied = store.load(mmap=False)["data"]["close_price"]
    base = mapped.to_numpy()
    while base.base is not None and isinstance(base.base, np.ndarray):
        base = base.base
    with pytest.raises(ValueError):  # the map itself is read-only, not only pandas' view
        base.setflags(write=True)
    # Overwrite one cell of the file in place: the mapped table shows it.
    with open(store.store_dir / "close_price.dat", "r+b") as f:
        f.seek(8)
        f.write(np.float64(-7.5).tobytes())
    assert mapped.iloc[0, 1] == -7.5
    assert copied.iloc[0, 1] == 1.0


def test_tables_of_one_load_do_not_share_index_objects(tmp_path):
    store = written_store(tmp_path)
    data = store.load()["data"]
    a, b = data["close_price"], data["can_buy_stock"]
    a.index.name = "renamed"
    a.columns.name = "codes"
    assert b.index.name == "DataDate" and b.columns.name is None
    assert data["benchmark_dict"]["000852"].index.name == "DataDate"


@pytest.mark.parametrize(
    "keys, loaded",
    [
        (None, ["close_price", "can_buy_stock"]),
        ([], ["close_price", "can_buy_stock"]),
        (["can_buy_stock"], ["can_buy_stock"]),
        (["benchmark_000852", "close_price"], ["benchmark_000852", "close_price"]),
    ],
)
def test_load_keys(tmp_path, keys, loaded):
    store = written_store(tmp_path, benchmarks=("000852", "000300"))
    data = store.load(keys=keys)["data"]
    assert list(data) == loaded + ["benchmark_dict"]
    assert list(data["benchmark_dict"]) == ["000852", "000300"]
    if "benchmark_000852" in loaded:
        assert data["benchmark_000852"].columns.tolist() == ["composite_return"]


def test_load_argument_and_lookup_errors(tmp_path):
    store = written_store(tmp_path)
    with pytest.raises(TypeError) as err:
        store.load(keys=("close_price",))
    assert str(err.value) == "Argument 'keys' has incorrect type (expected list, got tuple)"
    with pytest.raises(KeyError, match="nope"):
        store.load(keys=["nope"])
    with pytest.raises(TypeError, match="Argument 'start_date' has incorrect type"):
        store.load(20240102)
    with pytest.raises(TypeError, match="Argument 'info' has incorrect type"):
        store._load_matrix([("file", "close_price.dat")])
    with pytest.raises(FileNotFoundError):
        new_store(tmp_path / "other").load()


def test_catalogue_without_version_or_benchmarks(tmp_path):
    store = written_store(tmp_path)

    def strip(meta):
        del meta["version"], meta["benchmarks"], meta["meta"]

    rewrite_catalogue(store, strip)
    out = store.load()
    assert out["version"] is None and out["meta"] == {}
    assert out["data"]["benchmark_dict"] == {}


@pytest.mark.parametrize(
    "shape",
    [(0, 3), (4, 0), (0, 0)],
)
@pytest.mark.parametrize("mmap", [True, False])
def test_datasets_without_cells_load_as_empty_tables(tmp_path, shape, mmap):
    store = new_store(tmp_path)
    rows, cols = shape
    matrix = pd.DataFrame(np.zeros(shape), index=DATES[:rows], columns=CODES[:cols])
    store.write_full({"data": {"close_price": matrix, "can_buy_stock": flags(),
                               "benchmark_dict": {}}})
    assert (store.store_dir / "close_price.dat").stat().st_size == 0
    table = store.load(mmap=mmap)["data"]["close_price"]
    assert table.shape == shape
    assert table.index.tolist() == DATES[:rows] and table.columns.tolist() == CODES[:cols]
    assert store.load("20240103", "20240104", mmap=mmap)["data"]["close_price"].shape == (
        min(rows, 2), cols)


@pytest.mark.parametrize(
    "file",
    ["../outside.dat", "/etc/passwd", "sub/close_price.dat", "..", ".", "", 5, None],
)
def test_catalogue_file_entries_must_be_plain_names(tmp_path, file):
    store = written_store(tmp_path)
    (tmp_path / "outside.dat").write_bytes(close().to_numpy().tobytes())

    def point_outside(meta):
        meta["datasets"]["close_price"]["file"] = file

    rewrite_catalogue(store, point_outside)
    with pytest.raises(ValueError, match="数据集文件名无效"):
        store.load()


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("shape", [5, 3], ValueError),          # file shorter than the shape needs
        ("shape", [4, 3, 1], ValueError),
        ("shape", [-1, 3], ValueError),
        ("index", DATES[:3], ValueError),       # dates disagree with the shape
        ("columns", CODES + ["x"], ValueError),
        ("dtype", "object", ValueError),        # raw files hold no Python objects
        ("dtype", "no-such-type", TypeError),
        ("file", "missing.dat", FileNotFoundError),
    ],
)
def test_damaged_catalogue_entries_fail_cleanly(tmp_path, field, value, error):
    store = written_store(tmp_path)

    def damage(meta):
        meta["datasets"]["close_price"][field] = value

    rewrite_catalogue(store, damage)
    with pytest.raises(error):
        store.load()


def test_longer_file_is_mapped_only_as_far_as_the_shape_needs(tmp_path):
    store = written_store(tmp_path)
    with open(store.store_dir / "close_price.dat", "ab") as f:
        f.write(b"\x00" * 100)
    np.testing.assert_array_equal(store.load()["data"]["close_price"].to_numpy(),
                                  close().to_numpy())


@pytest.mark.parametrize(
    "dtype, expected",
    [("bool", False), ("float64", np.nan), ("float32", np.nan), ("complex128", np.nan),
     ("int64", 0), ("uint8", 0)],
)
def test_missing_value_for_dtype(dtype, expected):
    value = BinaryPreparedDataStoreBase._missing_value_for_dtype(np.dtype(dtype))
    if expected is np.nan:
        assert isinstance(value, float) and np.isnan(value)
    else:
        assert value == expected and type(value) is type(expected)


def test_load_matrix_direct(tmp_path):
    store = written_store(tmp_path)
    info = store.load_metadata()["datasets"]["close_price"]
    table = store._load_matrix(info, "20240103", "20240104", False)
    np.testing.assert_array_equal(table.to_numpy(), close().to_numpy()[1:3])
    (store.store_dir / "close_price.dat").write_bytes(b"")
    np.testing.assert_array_equal(table.to_numpy(), close().to_numpy()[1:3])  # a snapshot
