"""Methods taken from a class and called with a `self` of another type are refused, not run."""

import importlib

import pytest

CASES = [
    ("tidewell._http", "_StreamPostContext", "__enter__", ()),
    ("tidewell._http", "_StreamPostContext", "__exit__", (None, None, None)),
    ("tidewell._http", "HttpClient", "close", ()),
    ("tidewell._http", "HttpClient", "__init__", ("ak", "sk", "http://127.0.0.1")),
    ("tidewell._download", "_StreamReader", "read", (10,)),
    ("tidewell._download", "_StreamReader", "readable", ()),
    ("tidewell._factor", "FactorService", "list_factors", ()),
    ("tidewell._calendar", "CalendarService", "is_trading_date", ("20240102",)),
    ("tidewell._quota", "QuotaService", "__init__", (None,)),
    ("tidewell.backtest._store", "BinaryPreparedDataStoreBase", "load_metadata", ()),
    ("tidewell.backtest._store", "BinaryPreparedDataStoreBase", "update_tail", ({},)),
    ("tidewell.backtest._store", "_CatalogueUnpickler", "find_class", ("os", "system")),
]


@pytest.mark.parametrize("module, cls, method, args", CASES,
                         ids=[f"{c}.{m}" for _, c, m, _ in CASES])
@pytest.mark.parametrize("self_value", [None, 0, object()], ids=["None", "int", "object"])
def test_wrong_self_is_a_type_error(module, cls, method, args, self_value):
    fn = getattr(getattr(importlib.import_module(module), cls), method)
    with pytest.raises(TypeError, match="doesn't apply to a|incompatible function arguments"):
        fn(self_value, *args)


def test_subclass_instances_are_accepted(tmp_path):
    from tidewell.backtest._store import BinaryPreparedDataStoreBase

    class Store(BinaryPreparedDataStoreBase):
        pass

    store = Store(tmp_path / "s", {}, 1, "float64")
    with pytest.raises(FileNotFoundError):
        BinaryPreparedDataStoreBase.load_metadata(store)
