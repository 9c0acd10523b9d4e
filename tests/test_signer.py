"""Request signing: the signed text and signature the service recomputes."""

import hashlib
import hmac
import importlib.machinery
import pathlib
import re
import secrets
import time

import pytest

import tidewell._signer as signer
from tidewell._signer import _body_hash, sign_request

SECRET = "s3cr3t-签名"
FIXED_TS = 1_734_400_000.75
FIXED_NONCE = "ab" * 32


@pytest.fixture
def pinned(monkeypatch):
    """Pin the clock and the nonce so the signed text is known in advance."""
    monkeypatch.setattr(time, "time", lambda: FIXED_TS)
    monkeypatch.setattr(secrets, "token_hex", lambda n: FIXED_NONCE)


def expected_signature(text: str, secret: str = SECRET) -> str:
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


def lines(method, path, query, body_hash=""):
    return "\n".join([method, path, query, "1734400000", FIXED_NONCE, body_hash])


BODY = b'{"factor":["Close"],"start_date":"2024-01-02"}'


@pytest.mark.parametrize(
    "method, path, body, params, text",
    [
        # GET without query or body: last line empty, text ends with nonce + "\n"
        ("GET", "/api/v1/quota", None, None, lines("GET", "/api/v1/quota", "")),
        ("post", "/api/v1/factors/stream", BODY, None,
         lines("POST", "/api/v1/factors/stream", "", hashlib.sha256(BODY).hexdigest())),
        ("POST", "/x", b"", None, lines("POST", "/x", "")),
        ("GET", "", None, None, lines("GET", "/", "")),
        ("GET", "?a=1", None, None, lines("GET", "/", "a=1")),
        # the path's own query is kept as sent, unsorted
        ("GET", "/p?b=2&a=1", None, None, lines("GET", "/p", "b=2&a=1")),
        # params replace the path's query entirely
        ("GET", "/p?b=2&a=1", None, {"b": "9", "a": "8"}, lines("GET", "/p", "a=8&b=9")),
        ("GET", "/p", None, {"b": "x y", "a": "1/2"}, lines("GET", "/p", "a=1%2F2&b=x+y")),
        ("GET", "/p", None, {"limit": 100, "t": True, "n": None},
         lines("GET", "/p", "limit=100&n=None&t=True")),
        ("GET", "/p", None, {"u": "中~._-"}, lines("GET", "/p", "u=%E4%B8%AD~._-")),
        # an empty params map leaves the path's query in place
        ("GET", "/p?z=1", None, {}, lines("GET", "/p", "z=1")),
        ("GET", "https://h.example:8443/api/v1/x;v=1?q=1#frag", None, None,
         lines("GET", "/api/v1/x", "q=1")),
        ("GET", "relative/path", None, None, lines("GET", "relative/path", "")),
    ],
)
def test_signed_text_and_signature(pinned, method, path, body, params, text):
    kwargs = {} if params is None else {"params": params}
    headers = sign_request(SECRET, method, path, body, **kwargs)
    assert list(headers) == ["X-Timestamp", "X-Nonce", "X-Signature"]
    assert headers["X-Timestamp"] == "1734400000"
    assert headers["X-Nonce"] == FIXED_NONCE
    assert headers["X-Signature"] == expected_signature(text)


def test_real_clock_and_fresh_nonce():
    before = int(time.time())
    a = sign_request("k", "GET", "/x")
    b = sign_request("k", "GET", "/x")
    assert before <= int(a["X-Timestamp"]) <= int(time.time())
    assert re.fullmatch(r"[0-9a-f]{64}", a["X-Nonce"])
    assert a["X-Nonce"] != b["X-Nonce"] and a["X-Signature"] != b["X-Signature"]
    text = "\n".join(["GET", "/x", "", a["X-Timestamp"], a["X-Nonce"], ""])
    assert a["X-Signature"] == expected_signature(text, "k")


@pytest.mark.parametrize("body, digest", [
    (None, ""), (b"", ""), (b"abc", hashlib.sha256(b"abc").hexdigest()),
])
def test_body_hash(body, digest):
    assert _body_hash(body) == digest
    assert _body_hash(body=body) == digest


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, "GET", "/"), {}, "Argument 'sign_secret' has incorrect type (expected str, got int)"),
        (("k", StrSub("GET"), "/"), {}, "Argument 'method' has incorrect type (expected str, got StrSub)"),
        (("k", "GET", b"/"), {}, "Argument 'path' has incorrect type (expected str, got bytes)"),
        (("k", "GET", "/", bytearray(b"x")), {},
         "Argument 'body' has incorrect type (expected bytes, got bytearray)"),
        (("k", "GET", "/", BytesSub(b"x")), {},
         "Argument 'body' has incorrect type (expected bytes, got BytesSub)"),
        (("k", "GET", "/"), {"params": [("a", "1")]},
         "Argument 'params' has incorrect type (expected dict, got list)"),
        (("k", "GET", "/"), {"params": DictSub(a="1")},
         "Argument 'params' has incorrect type (expected dict, got DictSub)"),
        # the first failing argument in declaration order is the one reported
        ((None, 1, 2, 3), {"params": 4},
         "Argument 'sign_secret' has incorrect type (expected str, got NoneType)"),
        (("k", "GET", 2, 3), {"params": 4}, "Argument 'path' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        sign_request(*args, **kwargs)
    assert str(info.value) == message
    # a refused query-side argument carries no extra note
    assert not getattr(info.value, "__notes__", None)


def test_body_hash_type_error():
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'body' has incorrect type (expected bytes, got memoryview)")):
        _body_hash(memoryview(b"x"))


def test_types_checked_before_clock(monkeypatch):
    def boom():
        raise AssertionError("clock read before the arguments were checked")
    monkeypatch.setattr(time, "time", boom)
    with pytest.raises(TypeError):
        sign_request("k", "GET", "/", "text body")


@pytest.mark.parametrize("args, kwargs", [
    (("k", "GET"), {}),
    (("k", "GET", "/", None, {}), {}),
    (("k", "GET", "/"), {"unknown": 1}),
    (("k", "GET", "/"), {"method": "POST"}),
])
def test_wrong_call_shapes(args, kwargs):
    with pytest.raises(TypeError):
        sign_request(*args, **kwargs)


def test_encoding_and_sort_errors_propagate():
    with pytest.raises(UnicodeEncodeError):
        sign_request("\ud800", "GET", "/")
    with pytest.raises(TypeError):
        sign_request("k", "GET", "/", params={1: "a", "b": "c"})


def test_compiled_module():
    path = pathlib.Path(signer.__file__)
    assert any(path.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert not (path.parent / "_signer.py").exists()
