"""Tail update and matrix re-layout: every path, and nothing half-done on failure."""

import logging
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from _store_fixtures import CODES, DATES, close, flags, new_store, series, snapshot, written_store

LOG_TEXT = "出现新增股票列，扩列更新，示例"


def tail(dates, codes=CODES, base=100.0, benchmarks=("000852",), meta=None, **extra):
    data = {"close_price": close(dates, codes, base), "can_buy_stock": flags(dates, codes),
            "benchmark_dict": {name: series(dates, base=1.0) for name in benchmarks}}
    data.update(extra)
    out = {"data": data}
    if meta is not None:
        out["meta"] = meta
    return out


def inode(store, name="close_price.dat"):
    return os.stat(store.store_dir / name).st_ino


def loaded(store, key="close_price"):
    return store.load(mmap=False)["data"][key]


def assert_consistent(store):
    """The catalogue describes every matrix file exactly."""
    meta = store.load_metadata()
    for info in meta["datasets"].values():
        rows, cols = info["shape"]
        assert [rows, cols] == [len(info["index"]), len(info["columns"])]
        size = (store.store_dir / info["file"]).stat().st_size
        assert size == rows * cols * np.dtype(info["dtype"]).itemsize
    names = {p.name for p in store.store_dir.iterdir()}
    assert not any(".tmp_" in n or ".bak_" in n for n in names)


def test_in_place_overwrite_of_stored_rows(tmp_path):
    store = written_store(tmp_path)
    ino, size = inode(store), (store.store_dir / "close_price.dat").stat().st_size
    assert store.update_tail(tail(DATES[1:3])) is True
    assert inode(store) == ino and (store.store_dir / "close_price.dat").stat().st_size == size
    expected = close().to_numpy().copy()
    expected[1:3] = close(DATES[1:3], base=100.0).to_numpy()
    np.testing.assert_array_equal(loaded(store).to_numpy(), expected)
    info = store.load_metadata()["datasets"]["close_price"]
    assert info["index"] == DATES and info["shape"] == [4, 3]
    assert_consistent(store)


def test_in_place_append_grows_the_file(tmp_path):
    store = written_store(tmp_path)
    ino = inode(store)
    dates = DATES[2:] + ["20240108", "20240109", "20240110"]
    assert store.update_tail(tail(dates)) is True
    assert inode(store) == ino
    table = loaded(store)
    assert table.index.tolist() == DATES + dates[2:]
    np.testing.assert_array_equal(table.to_numpy()[:2], close().to_numpy()[:2])
    np.testing.assert_array_equal(table.to_numpy()[2:], close(dates, base=100.0).to_numpy())
    assert store.load_metadata()["datasets"]["close_price"]["shape"] == [7, 3]
    bench = store.load()["data"]["benchmark_dict"]["000852"]
    assert bench.index.tolist() == DATES + dates[2:]
    assert_consistent(store)


def test_reordered_labels_are_patched_in_place_without_a_log_line(tmp_path, caplog):
    store = written_store(tmp_path)
    ino = inode(store)
    payload = tail(["20240105", "20240108"])
    payload["data"]["close_price"] = payload["data"]["close_price"][CODES[::-1]]
    with caplog.at_level(logging.DEBUG, logger="tidewell"):
        assert store.update_tail(payload) is True
    assert LOG_TEXT not in caplog.text
    assert inode(store) == ino
    table = loaded(store)
    assert table.columns.tolist() == CODES
    np.testing.assert_array_equal(table.to_numpy()[3:],
                                  close(["20240105", "20240108"], base=100.0).to_numpy())


@pytest.mark.parametrize(
    "new, logged",
    [
        (["300750"], "['300750']"),
        ([f"N{i}" for i in range(7)], "['N0', 'N1', 'N2', 'N3', 'N4']"),
    ],
)
def test_new_labels_relayout_the_file(tmp_path, caplog, new, logged):
    store = written_store(tmp_path)
    ino = inode(store)
    codes = CODES + new
    with caplog.at_level(logging.DEBUG, logger="tidewell"):
        assert store.update_tail(tail(["20240105", "20240108"], codes)) is True
    assert f"close_price {LOG_TEXT}: {logged}" in caplog.messages
    assert f"can_buy_stock {LOG_TEXT}: {logged}" in caplog.messages
    assert inode(store) != ino
    table = loaded(store)
    assert table.columns.tolist() == codes and table.index.tolist() == DATES + ["20240108"]
    values = table.to_numpy()
    np.testing.assert_array_equal(values[:3, :3], close().to_numpy()[:3])
    assert np.isnan(values[:3, 3:]).all()
    np.testing.assert_array_equal(values[3:], close(["20240105", "20240108"], codes, 100.0))
    flags_table = loaded(store, "can_buy_stock").to_numpy()
    assert not flags_table[:3, 3:].any()  # stored rows get False in new bool columns
    np.testing.assert_array_equal(flags_table[3:], flags(["20240105", "20240108"], codes))
    assert_consistent(store)


def test_stored_label_missing_from_the_payload_becomes_missing(tmp_path):
    store = written_store(tmp_path)
    assert store.update_tail(tail(["20240105"], CODES[:2])) is True
    table = loaded(store)
    assert table.columns.tolist() == CODES
    assert np.isnan(table.iloc[3, 2]) and table.iloc[2, 2] == close().iloc[2, 2]
    assert not loaded(store, "can_buy_stock").iloc[3, 2]


def test_payload_with_no_rows_changes_no_file(tmp_path, caplog):
    store = written_store(tmp_path)
    before = {k: v for k, v in snapshot(store.store_dir).items() if k.endswith(".dat")}
    info_before = store.load_metadata()["datasets"]
    with caplog.at_level(logging.DEBUG, logger="tidewell"):
        assert store.update_tail(tail([], CODES + ["NEW"], benchmarks=())) is True
    assert {k: v for k, v in snapshot(store.store_dir).items() if k.endswith(".dat")} == before
    assert store.load_metadata()["datasets"] == info_before
    assert f"close_price {LOG_TEXT}: ['NEW']" in caplog.messages


def test_gap_in_the_window_keeps_the_stored_row(tmp_path):
    store = written_store(tmp_path)
    ino = inode(store)
    dates = ["20240103", "20240105", "20240108"]  # leaves out the stored 20240104
    assert store.update_tail(tail(dates)) is True
    assert inode(store) != ino  # not contiguous: re-laid out
    table = loaded(store)
    assert table.index.tolist() == DATES + ["20240108"]
    np.testing.assert_array_equal(table.loc["20240104"].to_numpy(), close().loc["20240104"])
    np.testing.assert_array_equal(table.loc[dates].to_numpy(), close(dates, base=100.0))
    assert_consistent(store)


def test_date_inserted_between_stored_dates(tmp_path):
    store = written_store(tmp_path, dates=["20240102", "20240104", "20240108"])
    assert store.update_tail(tail(["20240103"])) is True
    table = loaded(store)
    assert table.index.tolist() == ["20240102", "20240103", "20240104", "20240108"]
    stored = close(["20240102", "20240104", "20240108"]).to_numpy()
    np.testing.assert_array_equal(table.to_numpy()[[0, 2, 3]], stored)
    np.testing.assert_array_equal(table.to_numpy()[1], close(["20240103"], base=100.0).iloc[0])
    assert_consistent(store)


def test_missing_bool_cells_are_stored_false(tmp_path):
    store = written_store(tmp_path)
    payload = tail(["20240108"])
    cb = payload["data"]["can_buy_stock"].astype(object)
    cb.iloc[0, 0] = None
    cb.iloc[0, 2] = np.nan
    payload["data"]["can_buy_stock"] = cb
    assert store.update_tail(payload) is True
    assert loaded(store, "can_buy_stock").iloc[4].tolist() == [False, False, False]


def test_meta_merge_and_untouched_parts(tmp_path):
    store = written_store(tmp_path, benchmarks=("000852", "000300"))
    before = store.load_metadata()
    payload = tail(["20240108"], meta={"window": "new", "extra": [1, 2]},
                   other_dataset=close())
    assert store.update_tail(payload) is True
    after = store.load_metadata()
    assert after["meta"] == {"window": "new", "updated_at": after["updated_at"], "extra": [1, 2]}
    assert list(after["meta"]) == ["window", "extra", "updated_at"]
    assert after["version"] == before["version"] and after["created_at"] == before["created_at"]
    assert after["updated_at"] != before["updated_at"]
    assert "other_dataset" not in after["datasets"]
    assert after["datasets"]["benchmark_000300"] == before["datasets"]["benchmark_000300"]
    assert after["datasets"]["benchmark_000852"]["index"][-1] == "20240108"
    # The catalogue on disk is exactly the pickle of what it holds.
    assert store.metadata_path.read_bytes() == pickle.dumps(after, protocol=5)


def test_benchmark_names_are_looked_up_as_text(tmp_path):
    store = written_store(tmp_path, benchmarks=(852,))
    assert store.load_metadata()["benchmarks"] == {"852": "benchmark_852"}
    payload = tail(["20240108"], benchmarks=())
    payload["data"]["benchmark_dict"] = {852: pd.Series([0.5], index=["20240108"])}
    assert store.update_tail(payload) is True
    assert store.load()["data"]["benchmark_dict"]["852"].iloc[-1] == 0.5


def test_missing_benchmark_returns_false_and_touches_nothing(tmp_path):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    payload = tail(["20240105", "20240108"], CODES + ["NEW"], benchmarks=("000852", "999999"))
    assert store.update_tail(payload) is False
    assert snapshot(store.store_dir) == before


def _drop(path):
    def change(payload, meta):
        target = payload if path[0] == "payload" else meta
        for key in path[1:-1]:
            target = target[key]
        del target[path[-1]]
    return change


def _set(path, value):
    def change(payload, meta):
        target = payload if path[0] == "payload" else meta
        for key in path[1:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


@pytest.mark.parametrize(
    "change, error, message",
    [
        (_drop(["payload", "data"]), KeyError, "data"),
        (_drop(["payload", "data", "can_buy_stock"]), KeyError, "can_buy_stock"),
        (_drop(["meta", "datasets", "can_buy_stock"]), KeyError, "can_buy_stock"),
        (_drop(["payload", "data", "benchmark_dict"]), KeyError, "benchmark_dict"),
        (_set(["payload", "data", "benchmark_dict"], None), AttributeError, "items"),
        (_drop(["meta", "benchmarks"]), KeyError, "benchmarks"),
        (_drop(["meta", "datasets", "benchmark_000852"]), KeyError, "benchmark_000852"),
        (_set(["meta", "meta"], None), TypeError,
         "argument after ** must be a mapping, not NoneType"),
        (_set(["payload", "meta"], None), TypeError,
         "argument after ** must be a mapping, not NoneType"),
        (_set(["payload", "meta"], [1]), TypeError, "'list' object is not a mapping"),
        (_set(["payload", "meta"], {"t": pd.Timestamp("2024-01-02")}), TypeError, "meta['t']"),
    ],
)
def test_lookups_fail_before_any_file_is_touched(tmp_path, change, error, message):
    store = written_store(tmp_path)
    payload = tail(["20240105", "20240108"], CODES + ["NEW"], meta={"m": 1})
    meta = store.load_metadata()
    change(payload, meta)
    store.metadata_path.write_bytes(pickle.dumps(meta, protocol=5))
    before = snapshot(store.store_dir)
    with pytest.raises(error) as err:
        store.update_tail(payload)
    assert message in str(err.value)
    assert snapshot(store.store_dir) == before


@pytest.mark.parametrize("codes", [CODES, CODES + ["NEW"]], ids=["in-place", "re-layout"])
def test_failure_after_merges_puts_every_file_back(tmp_path, codes):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    payload = tail(["20240105", "20240108"], codes)
    # The benchmark merge comes last and fails: both schema datasets were
    # already merged (one re-laid out) by then.
    payload["data"]["benchmark_dict"]["000852"] = pd.Series(["x", "y"],
                                                           index=["20240105", "20240108"])
    with pytest.raises(ValueError):
        store.update_tail(payload)
    assert snapshot(store.store_dir) == before


def test_failure_to_replace_the_catalogue_puts_every_file_back(tmp_path, monkeypatch):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    real_replace = os.replace

    def replace(src, dst):
        if str(dst).endswith("metadata.pkl"):
            raise OSError("disk gone")
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError, match="disk gone"):
        store.update_tail(tail(["20240105", "20240108"], CODES + ["NEW"]))
    monkeypatch.undo()
    assert snapshot(store.store_dir) == before
    assert_consistent(store)


def test_catalogue_is_replaced_not_rewritten_in_place(tmp_path):
    store = written_store(tmp_path)
    old = os.stat(store.metadata_path).st_ino
    handle = open(store.metadata_path, "rb")  # a reader holding the old catalogue
    try:
        old_bytes = handle.read()
        assert store.update_tail(tail(["20240108"])) is True
        handle.seek(0)
        assert handle.read() == old_bytes
    finally:
        handle.close()
    assert os.stat(store.metadata_path).st_ino != old
    assert_consistent(store)


def test_matrix_file_that_is_a_link_is_not_written_through(tmp_path):
    store = written_store(tmp_path)
    outside = tmp_path / "outside.dat"
    path = store.store_dir / "close_price.dat"
    outside.write_bytes(path.read_bytes())
    path.unlink()
    path.symlink_to(outside)
    keep = outside.read_bytes()
    before = snapshot(store.store_dir)
    with pytest.raises(OSError):
        store.update_tail(tail(["20240105", "20240108"]))
    assert outside.read_bytes() == keep
    assert snapshot(store.store_dir) == before


def test_benchmark_names_sharing_a_dataset_merge_one_after_the_other(tmp_path):
    store = written_store(tmp_path, benchmarks=("a b", "a_b"))
    payload = tail(["20240105", "20240108"], benchmarks=())
    payload["data"]["benchmark_dict"] = {
        "a b": pd.Series([1.0, 2.0], index=["20240105", "20240108"]),
        "a_b": pd.Series([3.0, 4.0, 5.0], index=["20240104", "20240108", "20240109"]),
    }
    assert store.update_tail(payload) is True
    bench = store.load()["data"]["benchmark_dict"]
    assert bench["a b"].index.tolist() == DATES + ["20240108", "20240109"]
    assert bench["a b"].tolist()[-4:] == [3.0, 1.0, 4.0, 5.0]
    assert_consistent(store)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_datasets_without_cells_take_tail_updates(tmp_path, shape):
    store = new_store(tmp_path)
    rows, cols = shape
    empty = pd.DataFrame(np.zeros(shape), index=DATES[:rows], columns=CODES[:cols])
    store.write_full({"data": {"close_price": empty, "can_buy_stock": flags(),
                               "benchmark_dict": {"000852": series()}}})
    assert store.update_tail(tail(["20240108"])) is True
    table = loaded(store)
    assert table.columns.tolist() == CODES
    assert table.index.tolist() == DATES[:rows] + ["20240108"]
    assert np.isnan(table.to_numpy()[:-1]).all()
    np.testing.assert_array_equal(table.to_numpy()[-1], close(["20240108"], base=100.0).iloc[0])
    assert_consistent(store)


def test_argument_checks(tmp_path):
    store = written_store(tmp_path)
    with pytest.raises(TypeError, match=r"Argument 'payload' has incorrect type"):
        store.update_tail(None)
    with pytest.raises(TypeError, match=r"Argument 'metadata' has incorrect type"):
        store._append_or_overwrite_tail([], "close_price", close())
    with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type"):
        store._append_or_overwrite_tail({}, 1, close())


def test_append_or_overwrite_tail_alone_changes_file_and_entry(tmp_path):
    store = written_store(tmp_path)
    meta = store.load_metadata()
    assert store._append_or_overwrite_tail(meta, "close_price", close(["20240108"])) is True
    info = meta["datasets"]["close_price"]
    assert list(info) == ["kind", "file", "dtype", "shape", "index", "columns"]
    assert info["shape"] == [5, 3] and info["index"][-1] == "20240108"
    assert (store.store_dir / "close_price.dat").stat().st_size == 5 * 3 * 8
    assert store.load_metadata()["datasets"]["close_price"]["shape"] == [4, 3]  # not written


class TestRelayout:
    def setup_store(self, tmp_path):
        store = written_store(tmp_path)
        return store, store.load_metadata()["datasets"]["close_price"]

    def test_new_column_and_inserted_date(self, tmp_path):
        store, info = self.setup_store(tmp_path)
        final_columns = CODES + ["NEW"]
        final_index = ["20240102", "20240103", "20240103b", "20240104", "20240105"]
        update = np.full((1, 4), 9.0)
        assert store._rewrite_matrix_with_new_layout(info, final_columns, final_index,
                                                     ["20240103b"], update) is None
        raw = np.fromfile(store.store_dir / "close_price.dat").reshape(5, 4)
        old = close().to_numpy()
        np.testing.assert_array_equal(raw[[0, 1, 3, 4], :3], old)
        assert np.isnan(raw[[0, 1, 3, 4], 3]).all()
        np.testing.assert_array_equal(raw[2], update[0])
        assert sorted(p.name for p in store.store_dir.iterdir() if ".tmp_" in p.name) == []
        assert info["shape"] == [4, 3]  # the caller updates the entry

    def test_update_dates_replace_stored_rows_and_left_out_rows_stay(self, tmp_path):
        store, info = self.setup_store(tmp_path)
        update = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        store._rewrite_matrix_with_new_layout(info, CODES, DATES, ["20240102", "20240104"],
                                              update)
        raw = np.fromfile(store.store_dir / "close_price.dat").reshape(4, 3)
        np.testing.assert_array_equal(raw[[0, 2]], update)
        np.testing.assert_array_equal(raw[[1, 3]], close().to_numpy()[[1, 3]])

    def test_bool_fill_is_false(self, tmp_path):
        store = written_store(tmp_path)
        info = store.load_metadata()["datasets"]["can_buy_stock"]
        store._rewrite_matrix_with_new_layout(info, CODES + ["N"], DATES + ["20240108"],
                                              ["20240108"], np.ones((1, 4), dtype=bool))
        raw = np.fromfile(store.store_dir / "can_buy_stock.dat", dtype=bool).reshape(5, 4)
        assert not raw[:4, 3].any() and raw[4].all()

    @pytest.mark.parametrize(
        "update, new_index, error",
        [
            (np.ones((1, 3)), ["20240108"], ValueError),       # width of the old layout
            (np.ones((2, 4)), ["20240108"], ValueError),       # rows disagree with the dates
            (np.ones((1, 4)), ["20240199"], KeyError),         # date not in the new index
        ],
    )
    def test_failure_leaves_the_matrix_file_as_it_was(self, tmp_path, update, new_index, error):
        store, info = self.setup_store(tmp_path)
        before = (store.store_dir / "close_price.dat").read_bytes()
        with pytest.raises(error):
            store._rewrite_matrix_with_new_layout(info, CODES + ["N"], DATES + ["20240108"],
                                                  new_index, update)
        assert (store.store_dir / "close_price.dat").read_bytes() == before

    def test_short_file_fails_before_a_temporary_file_exists(self, tmp_path):
        store, info = self.setup_store(tmp_path)
        (store.store_dir / "close_price.dat").write_bytes(b"\x00" * 16)
        with pytest.raises(ValueError, match="矩阵文件长度不足"):
            store._rewrite_matrix_with_new_layout(info, CODES + ["N"], DATES, [],
                                                  np.ones((0, 4)))
        assert not any(".tmp_" in p.name for p in store.store_dir.iterdir())
