"""_prepare: what loading binds, the schema and name lists, the date texts and the
builder's set-up and date forms."""

import pickle
import subprocess
import sys
import typing
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tidewell.backtest._prepare as prep
import tidewell.backtest._store as store_mod
import tidewell.exceptions as exc
import tidewell.singleton as singleton
from tidewell.backtest._prepare import (
    GroupPreparedDataBuilder as Builder,
    build_matrix_dtype,
    get_component_factor_names,
    parse_name_list,
    series_to_yyyymmdd,
)

BASE_KEYS = ["industry_matrix", "close_price", "open_price", "close_price_valid", "prev_close",
             "buy_price", "sell_price", "rq_get_split", "rq_get_dividend", "can_buy_stock",
             "cant_sell_stock", "forward_return_rank_cache"]
COMPONENTS = ["rq_index_components_new_000300.XSHG", "rq_index_components_new_000905.XSHG",
              "rq_index_components_new_000852.XSHG", "rq_index_components_new_399303.XSHE",
              "rq_index_components_new_932000.INDX"]


def test_imported_names_are_the_home_objects():
    assert prep.pickle is pickle and prep.np is np and prep.pd is pd
    assert prep.Path is Path and prep.Union is typing.Union
    assert prep.NetworkError is exc.NetworkError
    assert prep.get_instance is singleton.get_instance
    for name in ("BinaryPreparedDataStoreBase", "clean_matrix", "component_dataset_key",
                 "normalize_yyyymmdd"):
        assert getattr(prep, name) is getattr(store_mod, name)
    assert prep.PathLike == typing.Union[str, Path]


def test_constants_in_load_order():
    names = [n for n in vars(prep) if n.isupper() or n == "PathLike"]
    assert names == ["PathLike", "FLOAT_STORAGE_DTYPE", "BOOL_STORAGE_DTYPE", "TAIL_RELOAD_ROWS",
                     "PREPARED_DATA_VERSION", "COMPONENT_FACTOR_NAMES", "BENCHMARK_INDEX_CODES",
                     "REQUIRED_FACTOR_NAMES", "OPTIONAL_FACTOR_NAMES", "BUILD_INPUT_NAMES",
                     "BASE_MATRIX_DTYPE"]
    assert (prep.FLOAT_STORAGE_DTYPE, prep.BOOL_STORAGE_DTYPE) == ("float64", "bool")
    assert (prep.TAIL_RELOAD_ROWS, prep.PREPARED_DATA_VERSION) == (2, 1)
    assert prep.COMPONENT_FACTOR_NAMES == COMPONENTS
    assert list(prep.BENCHMARK_INDEX_CODES.items()) == [
        ("000852", "000852.XSHG"), ("000300", "000300.XSHG"), ("000905", "000905.XSHG")]
    assert prep.REQUIRED_FACTOR_NAMES == [
        "rq_industry_exposure_new", "limit_down", "limit_up", "Close", "Open",
        "tick_vwap_price_935_1005", "tick_vwap_price_925_1000"]
    assert prep.OPTIONAL_FACTOR_NAMES == ["split_coefficient_to", "rq_get_dividend",
                                          "rq_is_suspended"]
    assert prep.BUILD_INPUT_NAMES == prep.REQUIRED_FACTOR_NAMES + prep.OPTIONAL_FACTOR_NAMES
    assert prep.BUILD_INPUT_NAMES is not prep.REQUIRED_FACTOR_NAMES
    assert list(prep.BASE_MATRIX_DTYPE) == BASE_KEYS
    assert {k for k, v in prep.BASE_MATRIX_DTYPE.items() if v == "bool"} == {
        "can_buy_stock", "cant_sell_stock"}
    functions = [n for n in vars(prep) if n in (
        "parse_name_list", "get_component_factor_names", "build_matrix_dtype",
        "series_to_yyyymmdd", "payload_slice_from_date", "build_incremental_write_window")]
    assert functions == ["parse_name_list", "get_component_factor_names", "build_matrix_dtype",
                         "series_to_yyyymmdd", "payload_slice_from_date",
                         "build_incremental_write_window"]


def test_loading_calls_no_client(child_env):
    # A fresh interpreter with get_instance wired to fail: loading must not call it.
    code = ("import tidewell.singleton as s\n"
            "def boom(): raise SystemExit('get_instance called')\n"
            "s.get_instance = boom\n"
            "import tidewell.backtest._prepare as p\n"
            "assert p.get_instance is boom\n"
            "print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("raw,expected", [
    (None, []), ("", []), (" , ;\n；，", []),
    ("a，b；c;d\ne, f", ["a", "b", "c", "d", "e", "f"]),
    ("x,x", ["x", "x"]),
    ([" a ", "", 7], ["a", "7"]),
    (("q", " r"), ["q", "r"]),
    ({"k1": 1, "k2": 2}, ["k1", "k2"]),
    ((s for s in ["g", " "]), ["g"]),
])
def test_parse_name_list(raw, expected):
    out = parse_name_list(raw)
    assert out == expected and type(out) is list
    assert all(type(x) is str for x in out)


def test_parse_name_list_refuses_a_non_iterable():
    with pytest.raises(TypeError):
        parse_name_list(5)


def test_component_names_are_new_lists():
    a, b = get_component_factor_names(), get_component_factor_names()
    assert a == b == COMPONENTS and a is not b and a is not prep.COMPONENT_FACTOR_NAMES
    a.append("x")
    assert b == COMPONENTS and prep.COMPONENT_FACTOR_NAMES == COMPONENTS


def test_build_matrix_dtype():
    full = build_matrix_dtype()
    assert list(full) == BASE_KEYS + ["component__" + n for n in COMPONENTS]
    assert all(full["component__" + n] == "float64" for n in COMPONENTS)
    assert list(build_matrix_dtype([])) == BASE_KEYS
    one = build_matrix_dtype(["  " + COMPONENTS[1] + " ", ""])
    assert len(one) == 13 and list(one)[-1] == "component__" + COMPONENTS[1]
    assert len(build_matrix_dtype(["a b", "a?b"])) == 13
    full["close_price"] = "int8"
    assert prep.BASE_MATRIX_DTYPE["close_price"] == "float64"


@pytest.mark.parametrize("bad", [("x",), "x", {"x": 1}])
def test_build_matrix_dtype_takes_a_list_only(bad):
    with pytest.raises(TypeError, match="Argument 'component_names' has incorrect type"):
        build_matrix_dtype(bad)


def test_series_to_yyyymmdd():
    out = series_to_yyyymmdd(pd.Series(["2024-03-05", "not a date"], index=[3, 9]))
    assert list(out.index) == [3, 9] and out[3] == "20240305" and pd.isna(out[9])
    listed = series_to_yyyymmdd(["2024-01-02"])
    assert list(listed.index) == [0] and listed[0] == "20240102"
    assert list(series_to_yyyymmdd(pd.Timestamp("2024-02-29"))) == ["20240229"]


@pytest.mark.parametrize("start,end,expected", [
    ("20240101", "20241231", ("20240101", "20241231", "20240101", "20241231")),
    ("2024-01-01", "2024-12-31", ("20240101", "20241231", "20240101", "20241231")),
    ("2024011", "20241231", ("20240110", "20241231", "20240110", "20241231")),
    ("  ", "20241231", (None, "20241231", None, "20241231")),
])
def test_builder_set_up(start, end, expected):
    b = Builder(start, end)
    assert (b.default_start, b.end_date, b._ddb_start, b._ddb_end) == expected
    assert list(vars(b)) == ["default_start", "end_date", "_ddb_start", "_ddb_end"]


@pytest.mark.parametrize("start", [None, 20240101, b"20240101"])
def test_builder_dates_are_text(start):
    with pytest.raises(TypeError, match="Argument 'start_date' has incorrect type"):
        Builder(start, "20241231")


def test_builder_class():
    assert Builder.__doc__.startswith("回测准备数据增量构建器。")
    assert Builder.__mro__ == (Builder, object)
    assert Builder.__module__ == "tidewell.backtest._prepare"
    methods = [n for n in vars(Builder) if not n.startswith("__") or n == "__init__"]
    assert methods == [
        "__init__", "_normalize_ddb_backtest_date", "_tw_factor_date", "_empty_like",
        "_read_normal_factor_matrix", "_tw_factors_to_matrices", "_read_normal_factor_batch",
        "_read_or_empty", "_batch_or_read", "_component_matrices",
        "_format_benchmark_daily_return", "_read_benchmark_dict", "_read_source_data",
        "_assemble_payload", "_build_from_matrices", "_build_payload", "build",
        "build_incremental"]
    for name in ("_normalize_ddb_backtest_date", "_tw_factor_date", "_empty_like"):
        assert isinstance(vars(Builder)[name], staticmethod)


@pytest.mark.parametrize("value,expected", [
    (None, None), ("2024010", "20240100"), (2024010, "20240100"), ("20240101", "20240101"),
    ("2024-01", "2024-01"), ("202401a", "202401a"), (" 202401", " 202401"), ("", ""),
    ("٢٠٢٤٠١٠", "٢٠٢٤٠١٠0"),
])
def test_ddb_date_form(value, expected):
    assert Builder._normalize_ddb_backtest_date(value) == expected


@pytest.mark.parametrize("value,expected", [
    ("20240101", "2024-01-01"), ("2024-01-01", "2024-01-01"), (" 20240101 ", "2024-01-01"),
    ("2024011", "2024-01-10"), (None, None), ("", None), ("   ", None),
])
def test_factor_query_date(value, expected):
    assert Builder._tw_factor_date(value) == expected


@pytest.mark.parametrize("value", ["2024010", "20240230"])
def test_factor_query_date_refuses_no_such_day(value):
    with pytest.raises(ValueError):
        Builder._tw_factor_date(value)


def test_factor_query_date_is_text():
    with pytest.raises(TypeError, match="Argument 'date_value' has incorrect type"):
        Builder._tw_factor_date(20240101)


def test_empty_like():
    ref = pd.DataFrame([[1, 2], [3, 4]], index=["20240102", "20240101"], columns=["b", "a"])
    out = Builder._empty_like(ref)
    assert list(out.index) == ["20240102", "20240101"] and list(out.columns) == ["b", "a"]
    assert out.isna().all().all() and (out.dtypes == "float64").all()
    assert (Builder._empty_like(ref, 0.0) == 0.0).all().all()
    no_rows = Builder._empty_like(ref.iloc[:0])
    assert len(no_rows) == 0 and list(no_rows.columns) == ["b", "a"]
