"""What help() and inspect show a user: every public callable of the extension
modules has a signature with its real parameter names and a docstring."""

import importlib
import inspect
import pydoc
import re

import pytest

MODULES = [
    "tidewell._signer",
    "tidewell._http",
    "tidewell._download",
    "tidewell._calendar",
    "tidewell._factor",
    "tidewell._composite",
    "tidewell._stock",
    "tidewell._quota",
    "tidewell.backtest._store",
    "tidewell.backtest._prepare",
    "tidewell.backtest._pkg",
    "tidewell.backtest._service",
    "tidewell.backtest._portfolio",
]

PLACEHOLDER = re.compile(r"^arg\d+$")


def public_callables(mod):
    """(qualified name, object) of every public function, class and method that the
    module defines itself (imported names belong to their own module)."""
    for name, obj in sorted(vars(mod).items()):
        if name.startswith("_") or not callable(obj):
            continue
        if getattr(obj, "__module__", None) != mod.__name__:
            continue
        yield name, obj
        if isinstance(obj, type):
            for attr, raw in sorted(vars(obj).items()):
                if attr.startswith("_") and attr != "__init__":
                    continue
                if isinstance(raw, property):
                    continue
                member = getattr(obj, attr)
                if callable(member):
                    yield f"{name}.{attr}", member


def import_or_skip(modname):
    try:
        return importlib.import_module(modname)
    except ModuleNotFoundError as exc:
        if exc.name == modname:
            pytest.skip(f"{modname} is not built in this tree")
        raise


@pytest.mark.parametrize("modname", MODULES)
def test_public_callables_have_signatures_and_docs(modname):
    mod = import_or_skip(modname)
    found = list(public_callables(mod))
    assert found, f"{modname} defines no public callable"
    problems = []
    for qualname, obj in found:
        try:
            sig = inspect.signature(obj)
        except (ValueError, TypeError) as exc:
            problems.append(f"{qualname}: no signature ({exc})")
            continue
        names = list(sig.parameters)
        if any(PLACEHOLDER.match(n) for n in names):
            problems.append(f"{qualname}: placeholder parameter names {names}")
        if isinstance(obj, type) and names[:1] == ["self"]:
            problems.append(f"{qualname}: class signature shows self")
        doc = inspect.getdoc(obj) or ""
        if not doc.strip():
            problems.append(f"{qualname}: no docstring")
        if "\n--\n" in (obj.__doc__ or ""):
            problems.append(f"{qualname}: the signature line shows in __doc__")
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        if re.search(r"\barg\d+\b|: object\b", text):
            problems.append(f"{qualname}: help() shows pybind11's generated signature")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize(
    "modname, qualname, expected",
    [
        ("tidewell._http", "HttpClient", "(access_key, sign_secret, base_url, timeout=60.0)"),
        ("tidewell._http", "HttpClient.request",
         "(self, method, path, *, params=None, json_body=None)"),
        ("tidewell._signer", "sign_request",
         "(sign_secret, method, path, body=None, *, params=None)"),
        ("tidewell.backtest._store", "BinaryPreparedDataStoreBase",
         "(store_dir, matrix_dtype, version, float_dtype)"),
        ("tidewell.backtest._store", "BinaryPreparedDataStoreBase.load",
         "(self, start_date=None, end_date=None, keys=None, mmap=True)"),
        ("tidewell.backtest._portfolio", "plot_weekly_net_value",
         "(total, strategy_name='strategy', plot_title=None, "
         "save_path='./strategy_weekly_net_value.png', image_kind='large', "
         "benchmark_name='000852')"),
        ("tidewell._quota", "Quota", "(**fields)"),
    ],
)
def test_signature_text(modname, qualname, expected):
    obj = importlib.import_module(modname)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


def test_bound_methods_drop_self_and_subclasses_keep_their_own_signature(tmp_path):
    from tidewell.backtest._store import BinaryPreparedDataStoreBase

    store = BinaryPreparedDataStoreBase(tmp_path / "s", {"x": "float64"}, 1, "float64")
    assert str(inspect.signature(store.update_tail)) == "(payload)"

    class Narrow(BinaryPreparedDataStoreBase):
        def __init__(self, store_dir):
            super().__init__(store_dir, {"x": "float64"}, 1, "float64")

    assert str(inspect.signature(Narrow)) == "(store_dir)"
    # the class's own docstring is untouched by its signature
    assert "--" not in BinaryPreparedDataStoreBase.__doc__
