"""Transport failures become NetworkError, chained, with host and query string cut out."""

import socket

import httpx
import pytest

from tidewell._http import HttpClient, _redact_network_error
from tidewell.exceptions import NetworkError, TideError
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import JsonAnswer, RawAnswer

PATH = "/api/v1/thing"
PREFIX = "网络请求失败 ("


def unused_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def fast_client(service):
    c = HttpClient(TEST_KEY, TEST_SECRET, service.base_url, timeout=0.5)
    yield c
    c.close()


def test_refused_connection():
    port = unused_port()
    c = HttpClient(TEST_KEY, TEST_SECRET, f"http://127.0.0.1:{port}")
    try:
        with pytest.raises(NetworkError) as ei:
            c.get(PATH, params={"token": "abc"})
    finally:
        c.close()
    err = ei.value
    assert isinstance(err.__cause__, httpx.ConnectError)
    assert err.cause is err.__cause__
    assert str(err) == f"{PREFIX}ConnectError): {err.__cause__}"
    assert str(port) not in str(err) and "abc" not in str(err)


@pytest.mark.parametrize("answer, cause", [
    (JsonAnswer({"late": True}, delay=2.0), httpx.ReadTimeout),
    (RawAnswer(200, b"x" * 50_000, cut_after=1000), httpx.RemoteProtocolError),
    (RawAnswer(200, b"x" * 50_000, cut_after=1000, cut_mode="reset"), httpx.ReadError),
])
def test_failures_while_answering(fast_client, service, answer, cause):
    service.answer("GET", PATH, answer)
    with pytest.raises(NetworkError) as ei:
        fast_client.get(PATH, params={"secret_param": "s3"})
    err = ei.value
    assert type(err.__cause__) is cause and err.cause is err.__cause__
    assert str(err).startswith(f"{PREFIX}{cause.__name__}): ")
    assert "s3" not in str(err) and str(service.port) not in str(err)
    assert len(service.requests) == 1  # sent once, never retried


def test_error_status_is_not_a_network_error(fast_client, service):
    service.answer("GET", PATH, RawAnswer(500, {"message": "boom"}))
    with pytest.raises(TideError) as ei:
        fast_client.get(PATH)
    assert not isinstance(ei.value, NetworkError)


@pytest.mark.parametrize("base", ["ftp://127.0.0.1:1", "htp://x"])
def test_other_httpx_failures_pass_unchanged(base):
    c = HttpClient("k", "s", base)
    try:
        with pytest.raises(httpx.UnsupportedProtocol):
            c.get(PATH)
    finally:
        c.close()


def test_the_client_keeps_working_after_a_failure(fast_client, service):
    service.answer("GET", PATH, RawAnswer(200, b"x" * 10_000, cut_after=10))
    with pytest.raises(NetworkError):
        fast_client.get(PATH)
    service.answer("GET", PATH, JsonAnswer("again"))
    assert fast_client.get(PATH) == "again"


# -- the redaction itself ----------------------------------------------------------


@pytest.mark.parametrize("text, redacted", [
    ("[Errno 111] Connection refused", "[Errno 111] Connection refused"),
    ("", ""),
    ("GET https://api.example.com:8443/api/v1/quota?key=abc&sig=1 failed",
     "GET /api/v1/quota failed"),
    ("cannot reach https://api.example.com:8443/api/v1/factors", "cannot reach /api/v1/factors"),
    ("at http://h.example?x=1 now", "at  now"),
    ("at http://h.example now", "at  now"),
    ("a http://u:p@h1/x?q=1 b https://h2:1/y c http://h3/z?w=2", "a /x b /y c /z"),
    ("url 'http://h/p?q=1' end", "url '/p end"),
    ("url 'http://h/p' end", "url '/p' end"),
    ("url 'http://h' end", "url ' end"),
    ("(http://h/p?q=1)", "(/p"),
    ("HTTPS://Host.example/p?q=1 kept", "HTTPS://Host.example/p?q=1 kept"),
    ("ftp://files.example/pub?x=1", "ftp://files.example/pub?x=1"),
])
def test_redact(text, redacted):
    assert _redact_network_error(httpx.ConnectError(text)) == f"{PREFIX}ConnectError): {redacted}"


def test_redact_names_the_own_class():
    assert _redact_network_error(httpx.ReadTimeout("timed out")) == f"{PREFIX}ReadTimeout): timed out"
    assert _redact_network_error(ValueError("http://h/a?b")) == f"{PREFIX}ValueError): /a"


@pytest.mark.parametrize("value, got", [(None, "NoneType"), ("text", "str"),
                                        (KeyboardInterrupt(), "KeyboardInterrupt")])
def test_redact_wants_an_exception(value, got):
    with pytest.raises(TypeError) as ei:
        _redact_network_error(value)
    assert str(ei.value) == f"Argument 'exc' has incorrect type (expected Exception, got {got})"
