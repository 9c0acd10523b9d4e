"""Envelope unwrapping and the mapping of error answers to the package's exceptions."""

import secrets

import pytest

import tidewell._http as http_mod
from tidewell._http import HttpClient, _unwrap_envelope
from tidewell.exceptions import (
    ApiKeyRateLimitError,
    ApiKeyRevokedError,
    AuthError,
    IpNotAllowedError,
    QuotaExceededError,
    SDKVersionError,
    SignatureError,
    TideError,
)
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import JsonAnswer, LocalService, RawAnswer, ServiceError

PATH = "/api/v1/thing"
SDK_DEFAULT = "当前 SDK 版本已停止支持,请执行 `pip install -U tidewell` 升级后重试"


# -- success -------------------------------------------------------------------


@pytest.mark.parametrize("answer, expected", [
    (JsonAnswer([1, 2, 3]), [1, 2, 3]),
    (JsonAnswer(None), None),
    (JsonAnswer({"items": [{"a": 1}], "total": 1}), [{"a": 1}]),
    (JsonAnswer({"items": None, "total": 0}), None),
    (JsonAnswer({"items": [1], "next": 2}), {"items": [1], "next": 2}),  # no total: whole
    (JsonAnswer({"is_trading": True}), {"is_trading": True}),
    (RawAnswer(200, {"code": 7, "data": "x", "message": "odd"}), "x"),  # code not examined
    (RawAnswer(200, {"data": [1]}), {"data": [1]}),  # no code: unchanged
    (RawAnswer(200, [1, {"code": 0}]), [1, {"code": 0}]),
    (RawAnswer(200, "plain text"), "plain text"),
    (RawAnswer(200, b""), ""),
    (RawAnswer(204, b""), ""),
    (RawAnswer(399, {"code": 0, "data": 5}), 5),
    (RawAnswer(200, "42"), 42),
])
def test_success_answers(client, service, answer, expected):
    service.answer("GET", PATH, answer)
    assert client.get(PATH) == expected


def test_redirect_is_not_followed(client, service):
    service.answer("GET", PATH, RawAnswer(302, "", headers={"Location": "/api/v1/elsewhere"}))
    service.answer("GET", "/api/v1/elsewhere", JsonAnswer("followed"))
    assert client.get(PATH) == ""
    assert [r.path for r in service.requests] == [PATH]


@pytest.mark.parametrize("body", [
    {"code": 0, "data": {"items": [1], "total": 1}},
    {"code": 1, "data": None},
])
def test_unwrap_envelope_direct(body):
    assert _unwrap_envelope(body) == (body["data"]["items"] if body["data"] else None)


def test_unwrap_envelope_returns_other_values_themselves():
    for value in ([1], {"data": 1}, {"code": 0}, "x", 3, None):
        assert _unwrap_envelope(value) is value
    page = {"items": [1], "total": 1}

    class D(dict):
        pass

    assert _unwrap_envelope(D(code=0, data=page)) is page["items"]


# -- the status table ------------------------------------------------------------


def quota(message, **extra):
    return {"code": "QUOTA_EXCEEDED", "message": message, **extra}


CASES = [
    # status, body, class, message, extra attributes
    (426, {"code": "API_KEY_REVOKED", "message": "too old"}, SDKVersionError, "too old", {}),
    # an empty message falls through to the body's own text; defaults need an empty body
    (426, {"message": ""}, SDKVersionError, '{"message": ""}', {}),
    (426, b"", SDKVersionError, SDK_DEFAULT, {}),
    (403, {"code": "API_KEY_REVOKED", "message": "revoked"}, ApiKeyRevokedError, "revoked", {}),
    (403, {"code": "IP_NOT_ALLOWED", "message": "ip 1.2.3.4"}, IpNotAllowedError, "ip 1.2.3.4", {}),
    (401, {"code": "IP_NOT_ALLOWED"}, IpNotAllowedError, '{"code": "IP_NOT_ALLOWED"}', {}),
    (429, {"code": "API_KEY_RATE_LIMITED", "message": "slow"}, ApiKeyRateLimitError, "slow", {}),
    (500, {"code": "API_KEY_RATE_LIMITED", "detail": "slow down"}, ApiKeyRateLimitError, "slow down", {}),
    (401, {"code": "INVALID_SIGNATURE", "message": "Bad SIGNATURE here"}, SignatureError,
     "Bad SIGNATURE here", {}),
    (401, {"code": "INVALID_API_KEY", "message": "unknown key"}, AuthError, "unknown key", {}),
    (401, "not json at all", AuthError, "not json at all", {}),
    (401, b"", AuthError, "", {}),
    (401, {}, AuthError, "{}", {}),
    (402, quota("额度不足", remaining=10, required=99), QuotaExceededError, "额度不足",
     {"remaining": 10, "required": 99}),
    (429, quota("busy", remaining="5"), QuotaExceededError, "busy", {"remaining": 5, "required": 0}),
    (402, quota("q", remaining=None, required=7.9), QuotaExceededError, "q",
     {"remaining": 0, "required": 7}),
    (402, "plain refusal", QuotaExceededError, "plain refusal", {"remaining": 0, "required": 0}),
    (503, {"code": "MAINTENANCE", "message": "维护中"}, TideError, "服务端错误 (503): 维护中",
     {"status_code": 503, "code": "MAINTENANCE"}),
    (404, [1, 2], TideError, "服务端错误 (404): [1, 2]", {"status_code": 404, "code": None}),
    (400, {"code": "INVALID_PARAMS", "message": "", "detail": "bad date"}, TideError,
     "服务端错误 (400): bad date", {"status_code": 400, "code": "INVALID_PARAMS"}),
    (500, {"code": "INTERNAL", "message": 42}, TideError, "服务端错误 (500): 42",
     {"status_code": 500, "code": "INTERNAL"}),
    (502, b"<html>bad gateway</html>", TideError, "服务端错误 (502): <html>bad gateway</html>",
     {"status_code": 502, "code": None}),
    (403, {"code": 123, "message": "numeric code"}, TideError, "服务端错误 (403): numeric code",
     {"status_code": 403, "code": 123}),
]


@pytest.mark.parametrize("status, body, cls, message, extra", CASES,
                         ids=[f"{c[0]}-{c[2].__name__}-{i}" for i, c in enumerate(CASES)])
def test_status_table(client, service, status, body, cls, message, extra):
    service.answer("GET", PATH, RawAnswer(status, body))
    with pytest.raises(TideError) as ei:
        client.get(PATH)
    err = ei.value
    assert type(err) is cls
    assert str(err) == message
    for k, v in extra.items():
        assert getattr(err, k) == v
    assert err.__cause__ is None  # raised plainly


@pytest.mark.parametrize("cls, default", [
    (http_mod.ApiKeyRevokedError, "API Key 已被吊销,请联系管理员或重新申请"),
    (http_mod.IpNotAllowedError, "请求来源 IP 不在 API Key 白名单内"),
    (http_mod.ApiKeyRateLimitError, "API Key 调用频率超限,请稍后再试"),
])
def test_code_defaults_apply_to_an_empty_detail(client, cls, default):
    import httpx

    code = {ApiKeyRevokedError: "API_KEY_REVOKED", IpNotAllowedError: "IP_NOT_ALLOWED",
            ApiKeyRateLimitError: "API_KEY_RATE_LIMITED"}[cls]

    class Quiet(HttpClient):
        def _parse_error_body(self, response):
            return "", {"code": code}

    c = Quiet("k", "s", "http://h")
    err = c._map_status_error(httpx.Response(403))
    c.close()
    assert type(err) is cls and str(err) == default


def test_status_399_is_success_and_400_an_error(client, service):
    service.answer("GET", PATH, RawAnswer(399, "ok"))
    assert client.get(PATH) == "ok"
    service.answer("GET", PATH, RawAnswer(400, "bad"))
    with pytest.raises(TideError, match=r"^服务端错误 \(400\): bad$"):
        client.get(PATH)


def test_sdk_version_status_is_read_at_call_time(client, service, monkeypatch):
    service.answer("GET", PATH, RawAnswer(418, {"message": "teapot"}))
    monkeypatch.setattr(http_mod, "SDK_VERSION_STATUS", 418)
    with pytest.raises(SDKVersionError, match="teapot"):
        client.get(PATH)


@pytest.mark.parametrize("body", [quota("q", remaining="many"), quota("q", required=[1])])
def test_unconvertible_quota_numbers_raise_the_conversion_error(client, service, body):
    service.answer("GET", PATH, RawAnswer(402, body))
    with pytest.raises((ValueError, TypeError)) as ei:
        client.get(PATH)
    assert not isinstance(ei.value, TideError)


def test_parse_error_body(client, service):
    import httpx

    def resp(body, **kw):
        return httpx.Response(400, content=body, **kw)

    body = {"message": "", "detail": "d", "code": "X"}
    detail, parsed = client._parse_error_body(httpx.Response(400, json=body))
    assert (detail, parsed) == ("d", body)
    assert client._parse_error_body(resp(b"[1]")) == ("[1]", {})
    assert client._parse_error_body(resp(b"oops")) == ("oops", {})
    assert client._parse_error_body(resp(b"")) == ("", {})
    assert client._parse_error_body(resp(b"null")) == ("null", {})


def test_map_status_error_returns_without_raising(client):
    import httpx

    err = client._map_status_error(httpx.Response(401, json={"message": "no"}))
    assert type(err) is AuthError and str(err) == "no"


def test_handle_response_goes_through_self(service):
    class Mapped(HttpClient):
        def _map_status_error(self, response):
            return KeyError(response.status_code)

        def _parse_error_body(self, response):
            return "unused", {}

    service.answer("GET", PATH, RawAnswer(500, "x"))
    c = Mapped(TEST_KEY, TEST_SECRET, service.base_url)
    try:
        with pytest.raises(KeyError):
            c.get(PATH)
    finally:
        c.close()


# -- the service's own rules, as the client sees them ----------------------------


def make_client(svc, key=TEST_KEY, secret=TEST_SECRET):
    return HttpClient(key, secret, svc.base_url, timeout=5)


@pytest.fixture
def rules():
    """A service with a revoked key, an allow-listed key, a rate-limited key and a minimum version."""
    svc = LocalService(
        keys={TEST_KEY: TEST_SECRET, "revoked": "r", "walled": "w", "busy": "b"},
        revoked_keys={"revoked"},
        allowed_ips={"walled": ["10.9.9.9"]},
        rate_limits={"busy": (2, 60)},
    )
    svc.answer("GET", PATH, JsonAnswer("fine"))
    with svc:
        yield svc


@pytest.mark.parametrize("key, secret, cls", [
    ("nobody", TEST_SECRET, AuthError),
    (TEST_KEY, "wrong-secret", SignatureError),
    ("revoked", "r", ApiKeyRevokedError),
    ("walled", "w", IpNotAllowedError),
])
def test_service_rules(rules, key, secret, cls):
    c = make_client(rules, key, secret)
    try:
        with pytest.raises(cls) as ei:
            c.get(PATH)
        assert type(ei.value) is cls
    finally:
        c.close()


def test_rate_limit(rules):
    c = make_client(rules, "busy", "b")
    try:
        assert c.get(PATH) == "fine" and c.get(PATH) == "fine"
        with pytest.raises(ApiKeyRateLimitError):
            c.get(PATH)
    finally:
        c.close()


def test_minimum_sdk_version(rules, monkeypatch):
    import tidewell

    rules.min_sdk_version = "0.2.0"
    c = make_client(rules)
    try:
        with pytest.raises(SDKVersionError, match="0.2.0"):
            c.get(PATH)
        monkeypatch.setattr(tidewell, "__version__", "0.2.1")
        assert c.get(PATH) == "fine"
    finally:
        c.close()


def test_reused_nonce_is_refused(rules, monkeypatch):
    monkeypatch.setattr(secrets, "token_hex", lambda n: "c" * 64)
    c = make_client(rules)
    try:
        assert c.get(PATH) == "fine"
        with pytest.raises(AuthError) as ei:
            c.get(PATH)
        assert type(ei.value) is AuthError
    finally:
        c.close()


@pytest.mark.parametrize("skew", [-400, 400])
def test_stale_timestamp_is_refused(rules, skew):
    import time

    rules.clock = lambda: time.time() + skew
    c = make_client(rules)
    try:
        with pytest.raises(AuthError):
            c.get(PATH)
    finally:
        c.close()


@pytest.mark.parametrize("tamper", ["query", "body", "path", "method"])
def test_service_checks_what_was_signed(rules, tamper):
    """The service rebuilds the signed text from the raw request, so any change is refused."""
    import httpx

    from tidewell._signer import sign_request

    rules.answer("POST", PATH, JsonAnswer("fine"))
    rules.answer("GET", PATH + "x", JsonAnswer("fine"))
    body = b'{"a":1}'
    signed = sign_request(TEST_SECRET, "POST", PATH, body, params={"a": "1"})
    headers = {"X-Api-Key": TEST_KEY, "X-Sdk-Version": "0.1.0", **signed,
               "Content-Type": "application/json"}
    method, url, content = "POST", PATH + "?a=1", body
    if tamper == "query":
        url = PATH + "?a=2"
    elif tamper == "body":
        content = b'{"a":2}'
    elif tamper == "path":
        url = PATH + "x?a=1"
        method = "GET"
    else:
        method = "GET"
    with httpx.Client(base_url=rules.base_url) as raw:
        r = raw.request(method, url, content=content, headers=headers)
        assert r.status_code == 401 and r.json()["code"] == "INVALID_SIGNATURE"
        r = raw.request("POST", PATH + "?a=1", content=body, headers=headers)
        assert r.status_code == 200  # the untouched request passes (its nonce was not spent)
