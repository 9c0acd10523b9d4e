"""Store normalisers: dates, labels, matrices, date windows and file-name-safe keys."""

import datetime

import numpy as np
import pandas as pd
import pytest

import tidewell.backtest._store as store
from tidewell.backtest._store import (
    COMPONENT_DATASET_PREFIX,
    clean_matrix,
    component_dataset_key,
    date_slice,
    normalize_columns,
    normalize_date_index,
    normalize_yyyymmdd,
    safe_path_part,
)


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ("", None),
        ("   ", None),
        (" 20240102 ", "20240102"),
        (20240102, "20240102"),
        ("2024010", "20240100"),
        (2024010, "20240100"),
        ("20241301", "20241301"),  # eight digits are kept without a calendar check
        ("2024-01-02", "20240102"),
        ("2024/1/2", "20240102"),
        (datetime.date(2024, 1, 2), "20240102"),
        (datetime.datetime(2024, 1, 2, 15, 30), "20240102"),
        (pd.Timestamp("2024-01-02 09:31"), "20240102"),
        ("x-1.2/3", "x123"),
        ("abcdefghijk", "abcdefgh"),
        (float("nan"), "nan"),
        ("２０２４０１０２", "２０２４０１０２"),  # full-width digits count as digits
        # parsed outside the years 1..9999: no date, reduced like unparsed text
        ("-1", "1"),
        (" -10", "10"),
    ],
)
def test_normalize_yyyymmdd(value, expected):
    assert normalize_yyyymmdd(value) == expected
    assert normalize_yyyymmdd(date_value=value) == expected


@pytest.mark.parametrize(
    "label, expected",
    [
        ("20240102", "20240102"),
        (20240102, "20240102"),
        (20240102.0, "20240102"),
        (b"20240102", "20240102"),
        (bytearray(b"20240102"), "20240102"),
        (" 20240102 ", "20240102"),
        (" 2024-01-02 ", "20240102"),
        (pd.Timestamp("2024-01-02"), "20240102"),
        (np.int64(20240102), "20240102"),
        ("abc", "abc"),
        (None, "None"),
        (float("nan"), "nan"),
    ],
)
def test_normalize_date_index_labels(label, expected):
    out = normalize_date_index([label])
    assert isinstance(out, pd.Index)
    assert out.tolist() == [expected]
    assert out.name is None


def test_normalize_date_index_keeps_order_name_and_repeats():
    src = pd.Index(["20240103", "2024-01-02", 20240103, "abc"], name="DataDate")
    out = normalize_date_index(src)
    assert out.tolist() == ["20240103", "20240102", "20240103", "abc"]
    assert out.name == "DataDate"
    assert out.equals(pd.Index(out.tolist()))  # same dtype as pandas gives text
    assert out.dtype == pd.Index(["x"]).dtype
    empty = normalize_date_index(pd.Index([], name="d"))
    assert len(empty) == 0 and empty.name == "d"
    assert normalize_date_index(np.array([20240102, 20240103])).tolist() == ["20240102", "20240103"]


def test_normalize_date_index_parses_once_as_a_batch(monkeypatch):
    calls = []
    real = pd.to_datetime

    def counting(arg, *a, **k):
        calls.append(arg)
        return real(arg, *a, **k)

    monkeypatch.setattr(pd, "to_datetime", counting)
    assert normalize_date_index(["20240102"] * 500).tolist() == ["20240102"] * 500
    assert calls == []  # eight-digit labels are never parsed
    out = normalize_date_index(["2024-01-02", "20240103", "2024-01-04"])
    assert out.tolist() == ["20240102", "20240103", "20240104"]
    assert len(calls) == 1


def test_normalize_date_index_refuses_bad_utf8():
    with pytest.raises(UnicodeDecodeError):
        normalize_date_index([b"\xff\xfe"])
    with pytest.raises(UnicodeDecodeError):
        normalize_columns([b"\xff"])


@pytest.mark.parametrize(
    "label, expected",
    [
        ("000001", "000001"),
        (" 000001 ", "000001"),
        ("000001.0", "000001"),
        (b"000001", "000001"),
        (300, "300"),
        (300.0, "300"),
        (1, "1"),
        ("000001.SZ", "000001.SZ"),
        ("-1.0", "-1.0"),
        ("1.50", "1.50"),
        (".0", ".0"),
        (None, "None"),
    ],
)
def test_normalize_columns(label, expected):
    out = normalize_columns([label])
    assert out.tolist() == [expected]
    assert out.name is None


def test_normalize_columns_drops_index_name():
    out = normalize_columns(pd.Index(["a", "b"], name="code"))
    assert out.tolist() == ["a", "b"] and out.name is None


def test_clean_matrix_example_from_mixed_labels():
    src = pd.DataFrame(
        [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]],
        index=pd.Index(["2024-01-03", 20240102, "20240103"], dtype=object, name="DataDate"),
        columns=pd.Index([300.0, "000001", "300"], dtype=object, name="code"),
    )
    before = src.copy()
    out = clean_matrix(src)
    assert out.index.tolist() == ["20240102", "20240103"]
    assert out.columns.tolist() == ["000001", "300"]
    assert out.index.name == "DataDate" and out.columns.name is None
    np.testing.assert_array_equal(out.to_numpy(), [[5.0, 6.0], [8.0, 9.0]])
    pd.testing.assert_frame_equal(src, before)  # the caller's table is untouched


def test_clean_matrix_sorts_and_casts():
    src = pd.DataFrame({"a": [np.nan, 0.0, 2.0]}, index=["20240105", "20240101", "20240103"])
    out = clean_matrix(src, dtype="bool")
    assert out.index.tolist() == ["20240101", "20240103", "20240105"]
    assert out["a"].tolist() == [False, True, True]  # a missing value cast to bool is true
    assert clean_matrix(src, np.dtype("float32")).dtypes.tolist() == [np.float32]
    out.iloc[0, 0] = True
    assert src.iloc[1, 0] == 0.0


def test_clean_matrix_needs_a_table():
    with pytest.raises(AttributeError):
        clean_matrix(5)
    with pytest.raises(ValueError):
        clean_matrix(pd.DataFrame({"a": ["x"]}, index=["20240101"]), dtype="float64")


DATES = ["20240101", "20240102", "20240110"]


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (None, None, slice(0, 3)),
        ("20240102", None, slice(1, 3)),
        (None, "20240103", slice(0, 2)),
        ("2024-01-02", "2024-01-10", slice(1, 3)),
        ("20240103", "20240103", slice(2, 2)),
        ("20241231", "20240101", slice(3, 1)),
        ("   ", "", slice(0, 3)),
        ("20231231", "20240101", slice(0, 1)),
    ],
)
def test_date_slice(start, end, expected):
    out = date_slice(DATES, start, end)
    assert out == expected and out.step is None
    assert date_slice(index=DATES, start_date=start, end_date=end) == expected


def test_date_slice_matches_numpy_for_odd_labels():
    # Labels longer than eight characters are compared by their first eight,
    # and labels that are no text go through numpy's own conversion.
    labels = ["20240101xyz", "20240102", "2024010", 20240105]
    values = np.asarray(labels, dtype="U8")
    for start in ("20240101", "20240102", "20240100", "20240105", None):
        for end in ("20240101", "20240104", "20240106", "20240100", None):
            left = 0 if start is None else int(np.searchsorted(values, start, side="left"))
            right = 4 if end is None else int(np.searchsorted(values, end, side="right"))
            assert date_slice(labels, start, end) == slice(left, right)


@pytest.mark.parametrize(
    "args, message",
    [
        ((tuple(DATES), None, None), "Argument 'index' has incorrect type (expected list, got tuple)"),
        ((pd.Index(DATES), None, None), "Argument 'index' has incorrect type (expected list, got Index)"),
        ((np.array(DATES), None, None),
         "Argument 'index' has incorrect type (expected list, got numpy.ndarray)"),
        ((None, None, None), "Argument 'index' has incorrect type (expected list, got NoneType)"),
        ((DATES, 20240102, None), "Argument 'start_date' has incorrect type (expected str, got int)"),
        ((DATES, None, 20240102), "Argument 'end_date' has incorrect type (expected str, got int)"),
    ],
)
def test_date_slice_type_errors(args, message):
    with pytest.raises(TypeError) as err:
        date_slice(*args)
    assert str(err.value) == message


def test_subclass_refusal_carries_a_note():
    with pytest.raises(TypeError) as err:
        date_slice(ListSub(DATES), None, None)
    assert "got ListSub" in str(err.value)
    assert err.value.__notes__ and "Subclasses of built-in types" in err.value.__notes__[0]
    with pytest.raises(TypeError) as err:
        component_dataset_key(StrSub("a"))
    assert err.value.__notes__


@pytest.mark.parametrize(
    "value, expected",
    [
        ("000300.XSHG", "000300.XSHG"),
        ("  000300.XSHG ", "000300.XSHG"),
        ("my factor/a", "my_factor_a"),
        ("a\\b:c+d=e'f\"g", "a_b_c_d_e_f_g"),
        ("沪深300成分", "沪深300成分"),
        ("ＡＢ１", "ＡＢ１"),
        ("..", ".."),
        ("a  b", "a__b"),
        ("", "unknown"),
        ("   ", "unknown"),
        (None, "None"),
        (b"ab", "b_ab_"),
    ],
)
def test_safe_path_part(value, expected):
    assert safe_path_part(value) == expected


@pytest.mark.parametrize(
    "name, key",
    [
        ("000300.XSHG", "component__000300.XSHG"),
        ("my factor", "component__my_factor"),
        ("", "component__unknown"),
        ("rq_index_components_new_000300.XSHG", "component__rq_index_components_new_000300.XSHG"),
    ],
)
def test_component_dataset_key(name, key):
    assert COMPONENT_DATASET_PREFIX == "component__"
    assert component_dataset_key(name) == key


def test_component_dataset_key_reads_prefix_at_call_time(monkeypatch):
    monkeypatch.setattr(store, "COMPONENT_DATASET_PREFIX", "c_")
    assert component_dataset_key("x y") == "c_x_y"
    with pytest.raises(TypeError, match="Argument 'component_name' has incorrect type"):
        component_dataset_key(None)


def test_module_imports_what_its_functions_use():
    import json
    import os
    import pickle
    import shutil
    import time
    from collections.abc import Iterable
    from pathlib import Path

    from tidewell.logger import logger

    assert store.json is json and store.os is os and store.pickle is pickle
    assert store.shutil is shutil and store.time is time
    assert store.Iterable is Iterable and store.Path is Path
    assert store.np is np and store.pd is pd and store.logger is logger
