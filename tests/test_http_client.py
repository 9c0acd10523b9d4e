"""HttpClient: construction, headers and what goes on the wire for get, post and request."""

import hashlib
import hmac
import secrets

import httpx
import pytest

import tidewell
import tidewell._http as http_mod
from tidewell._http import HttpClient
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import JsonAnswer

OUR_HEADERS = ["X-Api-Key", "X-Sdk-Version", "X-Timestamp", "X-Nonce", "X-Signature",
               "Content-Type"]
PATH = "/api/v1/echo"


@pytest.fixture
def echo(service):
    """GET and POST on PATH answer {"ok": true} in the envelope."""
    service.answer("GET", PATH, JsonAnswer({"ok": True}))
    service.answer("POST", PATH, JsonAnswer({"ok": True}))
    return service


def our_headers(req):
    """Our headers as received, in the order received (httpx's own ones left out)."""
    return [(k, v) for k, v in req.headers if k in OUR_HEADERS]


def independent_signature(req, secret=TEST_SECRET):
    body_hash = hashlib.sha256(req.body).hexdigest() if req.body else ""
    text = "\n".join([req.method, req.path, req.raw_query, req.header("X-Timestamp"),
                      req.header("X-Nonce"), body_hash])
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


# -- module ------------------------------------------------------------------


def test_module_constants():
    assert http_mod.DEFAULT_TIMEOUT == 60.0 and http_mod.MAX_TIMEOUT == 60.0
    assert http_mod.SDK_VERSION_STATUS == 426
    assert http_mod.STREAM_CHUNK_SIZE == 65536
    assert (http_mod.HEADER_API_KEY, http_mod.HEADER_SDK_VERSION) == ("X-Api-Key", "X-Sdk-Version")
    assert http_mod.HEADER_ESTIMATED_BYTES == "X-Estimated-Bytes"
    assert http_mod.HEADER_ROW_COUNT == "X-Row-Count"
    assert (http_mod.API_VERSION, http_mod.API_PREFIX) == ("v1", "/api/v1")
    assert HttpClient.__doc__ == "带 AK/SK 签名的 HTTP 客户端(不自动重试)。"
    assert HttpClient.__mro__ == (HttpClient, object)
    assert not hasattr(HttpClient, "__enter__")
    assert tidewell._http is http_mod  # the package root imports it
    assert http_mod._get_sdk_version() == tidewell.__version__ == "0.1.0"


def test_sdk_version_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(tidewell, "__version__", "9.8.7")
    assert http_mod._get_sdk_version() == "9.8.7"


# -- construction --------------------------------------------------------------


@pytest.mark.parametrize("kwargs, read, connect", [
    ({}, 60.0, 10.0),
    ({"timeout": 120}, 60.0, 10.0),
    ({"timeout": 30}, 30.0, 10.0),
    ({"timeout": 5}, 5.0, 10.0),
    ({"timeout": 0}, 0.0, 10.0),
    ({"timeout": 2.5}, 2.5, 10.0),
])
def test_timeouts(kwargs, read, connect):
    c = HttpClient("k", "s", "http://127.0.0.1:9", **kwargs)
    try:
        assert c._timeout == read and type(c._timeout) is float
        t = c._client.timeout
        assert (t.connect, t.read, t.write, t.pool) == (connect, read, read, read)
        assert c._client.follow_redirects is False
    finally:
        c.close()


def test_default_timeout_is_captured_and_max_is_read_per_construction(monkeypatch):
    monkeypatch.setattr(http_mod, "DEFAULT_TIMEOUT", 7.0)
    c = HttpClient("k", "s", "http://h")
    assert c._timeout == 60.0
    c.close()
    monkeypatch.setattr(http_mod, "MAX_TIMEOUT", 20.0)
    c = HttpClient("k", "s", "http://h", 45)
    assert c._timeout == 20.0
    c.close()


@pytest.mark.parametrize("base, stored", [
    ("http://h:1", "http://h:1"),
    ("http://h:1/", "http://h:1"),
    ("http://h:1//", "http://h:1"),
    ("http://h:1/prefix/", "http://h:1/prefix"),
    ("///", ""),
])
def test_base_url_trailing_slashes(base, stored):
    c = HttpClient("k", "s", base)
    assert c._base_url == stored
    assert list(vars(c)) == ["_access_key", "_sign_secret", "_base_url", "_timeout", "_client"]
    assert isinstance(c._client, httpx.Client)
    c.close()


def test_empty_base_url_refused_before_any_client(monkeypatch):
    made = []
    monkeypatch.setattr(http_mod.httpx, "Client", lambda *a, **k: made.append(1))
    with pytest.raises(ValueError) as ei:
        HttpClient("k", "s", "")
    assert str(ei.value) == "base_url 不能为空,请显式传入服务端地址"
    assert made == []


class Text(str):
    pass


@pytest.mark.parametrize("args, name, got", [
    ((1, "s", "http://h"), "access_key", "int"),
    (("k", b"s", "http://h"), "sign_secret", "bytes"),
    (("k", "s", None), "base_url", "NoneType"),
    ((Text("k"), "s", "http://h"), "access_key", "Text"),
])
def test_constructor_argument_types(args, name, got):
    with pytest.raises(TypeError) as ei:
        HttpClient(*args)
    assert str(ei.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_timeout_must_be_a_real_number():
    with pytest.raises(TypeError):
        HttpClient("k", "s", "http://h", "5")


# -- headers -------------------------------------------------------------------


def test_build_headers_order_and_content_type():
    c = HttpClient("key-1", "sec", "http://h")
    try:
        h = c._build_headers("get", "/api/v1/quota", None, None)
        assert list(h) == OUR_HEADERS
        assert h["X-Api-Key"] == "key-1" and h["X-Sdk-Version"] == tidewell.__version__
        assert h["Content-Type"] == "application/json"
        assert len(h["X-Nonce"]) == 64
        for ct in (None, ""):
            assert "Content-Type" not in c._build_headers("GET", "/p", None, None, content_type=ct)
        assert c._build_headers("GET", "/p", None, None, content_type="text/x")["Content-Type"] \
            == "text/x"
        with pytest.raises(TypeError, match="Argument 'body_bytes'"):
            c._build_headers("GET", "/p", bytearray(b"x"), None)
        with pytest.raises(TypeError, match="Argument 'params'"):
            c._build_headers("GET", "/p", None, [("a", 1)])
    finally:
        c.close()


def test_header_names_and_signer_are_read_at_call_time(client, echo, monkeypatch):
    signed = []
    real = http_mod.sign_request

    def spy(*args, **kwargs):
        signed.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(http_mod, "sign_request", spy)
    monkeypatch.setattr(http_mod, "HEADER_SDK_VERSION", "X-Client-Version")
    monkeypatch.setattr(tidewell, "__version__", "3.2.1")
    with pytest.raises(tidewell.exceptions.TideError, match="X-Sdk-Version"):
        client.get(PATH, params={"b": 2, "a": 1})  # the service wants its own header name
    req = echo.last_request
    assert req.header("X-Client-Version") == "3.2.1"
    assert req.header("X-Sdk-Version") is None
    # the signer sees the caller's method and the sorted params, by keyword
    assert signed == [((TEST_SECRET, "GET", PATH, None), {"params": {"a": 1, "b": 2}})]


# -- the wire ------------------------------------------------------------------


def test_get_on_the_wire(client, echo):
    assert client.get(PATH) == {"ok": True}
    req = echo.last_request
    assert (req.method, req.target, req.body) == ("GET", PATH, b"")
    assert req.header("Content-Length") in (None, "0")
    assert [k for k, _ in our_headers(req)] == OUR_HEADERS
    assert req.header("Content-Type") == "application/json"
    assert req.header("X-Api-Key") == TEST_KEY
    assert req.header("X-Sdk-Version") == tidewell.__version__
    assert req.header("X-Signature") == independent_signature(req)
    assert req.api_key == TEST_KEY  # the service accepted the signature


@pytest.mark.parametrize("params, target", [
    ({"b": 2, "a": 1}, PATH + "?a=1&b=2"),
    ({"start_date": "2024-01-02", "end_date": "2024-02-01"},
     PATH + "?end_date=2024-02-01&start_date=2024-01-02"),
    ({"q": "x y/中"}, PATH + "?q=x+y%2F%E4%B8%AD"),
    ({}, PATH),
    (None, PATH),
])
def test_query_is_sorted_signed_and_sent(client, echo, params, target):
    client.get(PATH, params=params)
    req = echo.last_request
    assert req.target == target
    assert req.header("X-Signature") == independent_signature(req)


@pytest.mark.parametrize("kwargs, body", [
    ({"json_body": {"b": 1, "a": "中"}}, '{"b":1,"a":"中"}'.encode()),
    ({"json_body": {}}, b"{}"),
    ({"json_body": []}, b"[]"),
    ({"json_body": {"x": [1, 2.5, None, True], "y": {"z": "é"}}},
     '{"x":[1,2.5,null,true],"y":{"z":"é"}}'.encode()),
    ({}, b""),
])
def test_post_body_on_the_wire(client, echo, kwargs, body):
    assert client.post(PATH, **kwargs) == {"ok": True}
    req = echo.last_request
    assert (req.method, req.target, req.body) == ("POST", PATH, body)
    assert req.header("X-Signature") == independent_signature(req)
    assert req.api_key == TEST_KEY


def test_post_with_params(client, echo):
    client.post(PATH, json_body={"a": 1}, params={"z": "1", "m": "2"})
    req = echo.last_request
    assert req.target == PATH + "?m=2&z=1" and req.body == b'{"a":1}'


def test_request_upper_cases_the_method_on_the_wire(client, echo):
    client.request("get", PATH)
    assert echo.last_request.method == "GET"
    client.request("post", PATH, json_body={"k": "v"})
    assert echo.last_request.method == "POST"


def test_each_request_gets_a_fresh_nonce(client, echo):
    for _ in range(3):
        client.get(PATH)
    nonces = [r.header("X-Nonce") for r in echo.requests]
    assert len(set(nonces)) == 3


@pytest.mark.parametrize("call, name, expected", [
    (lambda c: c.get(1), "path", "str"),
    (lambda c: c.get(PATH, params=[("a", 1)]), "params", "dict"),
    (lambda c: c.post(PATH, params="a=1"), "params", "dict"),
    (lambda c: c.request(b"GET", PATH), "method", "str"),
    (lambda c: c.request("GET", Text(PATH)), "path", "str"),
])
def test_argument_types_refused_before_sending(client, echo, call, name, expected):
    with pytest.raises(TypeError) as ei:
        call(client)
    assert str(ei.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}")
    assert echo.requests == []


def test_unencodable_body_sends_nothing(client, echo):
    with pytest.raises(TypeError):
        client.post(PATH, json_body={"s": {1, 2}})
    with pytest.raises(TypeError):
        client.get(PATH, params={1: "a", "b": "c"})  # keys that cannot be sorted
    assert echo.requests == []


def test_request_after_close_is_httpx_own_error(service):
    c = HttpClient(TEST_KEY, TEST_SECRET, service.base_url)
    c.close()
    with pytest.raises(RuntimeError) as ei:
        c.get(PATH)
    assert not isinstance(ei.value, tidewell.exceptions.TideError)


def test_internal_calls_go_through_self(service, echo):
    calls = []

    class Traced(HttpClient):
        def _build_headers(self, method, path, body_bytes, params, *, content_type="application/json"):
            calls.append(("headers", method, path, body_bytes, params))
            return super()._build_headers(method, path, body_bytes, params)

        def request(self, method, path, *, params=None, json_body=None):
            calls.append(("request", method, path))
            return super().request(method, path, params=params, json_body=json_body)

        def _handle_response(self, response):
            calls.append(("handle", response.status_code))
            return ["seen", super()._handle_response(response)]

    c = Traced(TEST_KEY, TEST_SECRET, service.base_url)
    try:
        assert c.post(PATH, json_body={"a": 1}) == ["seen", {"ok": True}]
        assert calls == [("request", "POST", PATH), ("headers", "POST", PATH, b'{"a":1}', None),
                         ("handle", 200)]
        # a method wrapped on the instance takes effect too
        c._handle_response = lambda response: "wrapped"
        assert c.get(PATH) == "wrapped"
    finally:
        c.close()


def test_secret_never_leaves_the_client(service, echo, caplog):
    secret = "very-" + secrets.token_hex(8) + "-secret"
    service.keys["leak-key"] = secret
    caplog.set_level("DEBUG")
    c = HttpClient("leak-key", secret, service.base_url, timeout=1)
    texts = [repr(c), str(c)]
    c.get(PATH, params={"a": "1"})
    c.post(PATH, json_body={"a": "1"})
    service.answer("GET", "/api/v1/fail", JsonAnswer({}, status=500))
    for path in ("/api/v1/fail", "/api/v1/missing"):
        with pytest.raises(tidewell.exceptions.TideError) as ei:
            c.get(path)
        texts += [str(ei.value), repr(ei.value)]
    bad = HttpClient("leak-key", secret + "x", service.base_url)
    with pytest.raises(tidewell.exceptions.SignatureError) as ei:
        bad.get(PATH)
    texts += [str(ei.value), repr(bad)]
    c.close()
    bad.close()
    for req in service.requests:
        texts.append(req.target)
        texts.append(req.body.decode())
        texts += [f"{k}: {v}" for k, v in req.headers]
    texts += [r.getMessage() for r in caplog.records]
    assert not [t for t in texts if secret in t]
    assert c._sign_secret == secret  # kept only on the object, as the HMAC key
