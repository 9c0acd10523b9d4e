"""Streamed POST transfers: stream_post into a file and the stream_post_iter context manager."""

import hashlib
import hmac
import socket

import httpx
import pyarrow as pa
import pytest

from tidewell._http import HttpClient
from tidewell.exceptions import AuthError, NetworkError, QuotaExceededError
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import JsonAnswer, RawAnswer, StreamAnswer, arrow_stream_bytes, error_body

PATH = "/api/v1/factors/stream"
STREAM_PREFIX = "流式请求失败(不自动重试,见 stream_post docstring): 网络请求失败 ("
BODY = {"factor": ["Close"], "start_date": "2024-01-02", "名": "值"}
WIRE_BODY = '{"factor":["Close"],"start_date":"2024-01-02","名":"值"}'.encode()


def table(rows: int) -> pa.Table:
    return pa.table({
        "date": pa.array([f"2024-01-{1 + i % 28:02d}" for i in range(rows)]),
        "ukey": pa.array([f"{600000 + i % 500:06d}.XSHG" for i in range(rows)]),
        "value": pa.array([i * 0.25 for i in range(rows)], pa.float64()),
        "factor": pa.array(["Close"] * rows),
    })


@pytest.fixture
def fast_client(service):
    c = HttpClient(TEST_KEY, TEST_SECRET, service.base_url, timeout=0.5)
    yield c
    c.close()


def unused_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check_signed_post(req):
    assert (req.method, req.target, req.body) == ("POST", PATH, WIRE_BODY)
    assert req.header("Content-Type") == "application/json"
    text = "\n".join(["POST", PATH, "", req.header("X-Timestamp"), req.header("X-Nonce"),
                      hashlib.sha256(WIRE_BODY).hexdigest()])
    assert req.header("X-Signature") == hmac.new(TEST_SECRET.encode(), text.encode(),
                                                 hashlib.sha256).hexdigest()
    assert req.api_key == TEST_KEY


# -- stream_post ------------------------------------------------------------------


def test_stream_post_writes_the_body(client, service, tmp_path):
    t = table(5000)
    service.answer("POST", PATH, StreamAnswer(t, batch_rows=700))
    out = tmp_path / "answer.arrow"
    out.write_bytes(b"old content that must go" * 10_000)
    result = client.stream_post(PATH, BODY, out)
    assert list(result) == ["estimated_bytes", "row_count", "actual_bytes"]
    assert result["row_count"] == 5000
    assert result["estimated_bytes"] == t.nbytes
    assert result["actual_bytes"] == out.stat().st_size
    assert out.read_bytes() == arrow_stream_bytes(t.to_batches(max_chunksize=700))
    assert pa.ipc.open_stream(out.read_bytes()).read_all().equals(t)
    check_signed_post(service.last_request)


@pytest.mark.parametrize("headers, expected", [
    ({"X-Row-Count": -1, "X-Estimated-Bytes": -1}, (0, 0)),  # -1 leaves the header out
    ({"X-Row-Count": "1200", "X-Estimated-Bytes": ""}, (0, 1200)),
    ({"X-Row-Count": "", "X-Estimated-Bytes": "99"}, (99, 0)),
])
def test_stream_post_size_headers(client, service, tmp_path, headers, expected):
    answer = StreamAnswer(table(10), row_count=headers["X-Row-Count"] if headers["X-Row-Count"] == -1
                          else None, estimated_bytes=-1 if headers["X-Estimated-Bytes"] == -1 else None)
    answer.headers = {k: v for k, v in headers.items() if v != -1}
    service.answer("POST", PATH, answer)
    r = client.stream_post(PATH, BODY, tmp_path / "o")
    assert (r["estimated_bytes"], r["row_count"]) == expected


def test_stream_post_empty_body(client, service, tmp_path):
    service.answer("POST", PATH, RawAnswer(200, b""))
    out = tmp_path / "empty"
    assert client.stream_post(PATH, BODY, out) == {"estimated_bytes": 0, "row_count": 0,
                                                   "actual_bytes": 0}
    assert out.exists()


@pytest.mark.parametrize("answer, exc", [
    (RawAnswer(429, error_body("QUOTA_EXCEEDED", "额度不足", remaining=3, required=9)),
     QuotaExceededError),
    (RawAnswer(401, {"code": "NOPE", "message": "no"}), AuthError),
    (StreamAnswer(table(10), headers={"X-Estimated-Bytes": "abc"}), ValueError),
    (StreamAnswer(table(50_000), batch_rows=1000, cut_after=200_000), NetworkError),
    (StreamAnswer(table(50_000), batch_rows=1000, cut_after=200_000, cut_mode="reset"),
     NetworkError),
    (StreamAnswer(table(50_000), batch_rows=5000, pause=2.0), NetworkError),
])
def test_stream_post_failure_leaves_no_file(fast_client, service, tmp_path, answer, exc):
    service.answer("POST", PATH, answer)
    out = tmp_path / "answer.arrow"
    out.write_bytes(b"stale")
    with pytest.raises(exc) as ei:
        fast_client.stream_post(PATH, BODY, out)
    assert not out.exists()
    assert len(service.requests) == 1
    if exc is NetworkError:
        err = ei.value
        assert str(err).startswith(STREAM_PREFIX)
        assert isinstance(err.__cause__, (httpx.ReadError, httpx.RemoteProtocolError,
                                          httpx.TimeoutException))
        assert err.cause is err.__cause__
    if exc is QuotaExceededError:
        assert (ei.value.remaining, ei.value.required) == (3, 9)


def test_stream_post_refused_connection(tmp_path):
    c = HttpClient(TEST_KEY, TEST_SECRET, f"http://127.0.0.1:{unused_port()}")
    out = tmp_path / "never"
    try:
        with pytest.raises(NetworkError) as ei:
            c.stream_post(PATH, BODY, out)
    finally:
        c.close()
    assert str(ei.value).startswith(STREAM_PREFIX + "ConnectError): ")
    assert isinstance(ei.value.__cause__, httpx.ConnectError)
    assert not out.exists()


def test_stream_post_missing_directory(client, service, tmp_path):
    service.answer("POST", PATH, StreamAnswer(table(10)))
    with pytest.raises(FileNotFoundError):
        client.stream_post(PATH, BODY, tmp_path / "no" / "such" / "file")
    assert len(service.requests) == 1  # the request was sent first


def test_stream_post_makes_exactly_one_attempt(service, tmp_path):
    calls = []

    class Counted(HttpClient):
        def _stream_post_once(self, path, body_bytes, headers, out_file):
            calls.append((path, body_bytes, list(headers)))
            return super()._stream_post_once(path, body_bytes, headers, out_file)

    c = Counted(TEST_KEY, TEST_SECRET, service.base_url, timeout=0.5)
    service.answer("POST", PATH, StreamAnswer(table(20_000), batch_rows=1000, cut_after=50_000))
    try:
        with pytest.raises(NetworkError):
            c.stream_post(PATH, BODY, tmp_path / "o")
        assert len(calls) == 1 and len(service.requests) == 1
        assert calls[0][1] == WIRE_BODY
        assert calls[0][2] == ["X-Api-Key", "X-Sdk-Version", "X-Timestamp", "X-Nonce",
                               "X-Signature", "Content-Type"]
    finally:
        c.close()


@pytest.mark.parametrize("call, name, expected", [
    (lambda c, p: c.stream_post(1, BODY, p), "path", "str"),
    (lambda c, p: c.stream_post(PATH, [1], p), "json_body", "dict"),
    (lambda c, p: c.stream_post_iter(PATH, None), "json_body", "dict"),
    (lambda c, p: c._stream_post_once(PATH, "body", {}, p), "body_bytes", "bytes"),
    (lambda c, p: c._stream_post_once(PATH, b"", [], p), "headers", "dict"),
])
def test_stream_argument_types(client, service, tmp_path, call, name, expected):
    with pytest.raises(TypeError) as ei:
        call(client, tmp_path / "o")
    assert str(ei.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}")
    assert service.requests == [] and not (tmp_path / "o").exists()


def test_unencodable_body_touches_nothing(client, service, tmp_path):
    with pytest.raises(TypeError):
        client.stream_post(PATH, {"x": {1}}, tmp_path / "o")
    with pytest.raises(TypeError):
        with client.stream_post_iter(PATH, {"x": {1}}):
            pass
    assert service.requests == [] and not (tmp_path / "o").exists()


# -- stream_post_iter -------------------------------------------------------------


def test_stream_post_iter_yields_the_body_in_chunks(client, service):
    t = table(30_000)
    service.answer("POST", PATH, StreamAnswer(t, batch_rows=4000))
    with client.stream_post_iter(PATH, BODY) as chunks:
        parts = list(chunks)
    assert b"".join(parts) == arrow_stream_bytes(t.to_batches(max_chunksize=4000))
    assert all(len(p) == 65536 for p in parts[:-1]) and 0 < len(parts[-1]) <= 65536
    check_signed_post(service.last_request)


def test_stream_chunk_size_is_read_at_call_time(client, service, monkeypatch):
    import tidewell._http as http_mod

    monkeypatch.setattr(http_mod, "STREAM_CHUNK_SIZE", 1000)
    service.answer("POST", PATH, RawAnswer(200, b"z" * 4500))
    with client.stream_post_iter(PATH, BODY) as chunks:
        assert [len(c) for c in chunks] == [1000] * 4 + [500]


def test_stream_post_iter_empty_body(client, service):
    service.answer("POST", PATH, RawAnswer(200, b""))
    with client.stream_post_iter(PATH, BODY) as chunks:
        assert list(chunks) == []


def test_stream_post_iter_error_status_before_the_block(client, service):
    service.answer("POST", PATH, RawAnswer(401, {"code": "X", "message": "denied"}))
    ran = []
    with pytest.raises(AuthError, match="^denied$"):
        with client.stream_post_iter(PATH, BODY):
            ran.append(1)
    assert ran == []


def test_stream_post_iter_caller_error_passes_and_closes(client, service):
    service.answer("POST", PATH, StreamAnswer(table(50_000), batch_rows=1000))
    with pytest.raises(ValueError, match="mine"):
        with client.stream_post_iter(PATH, BODY) as chunks:
            next(iter(chunks))
            raise ValueError("mine")
    with pytest.raises((httpx.StreamClosed, httpx.ReadError)):
        next(iter(chunks))  # the response was closed: nothing more can be read
    service.answer("POST", PATH, StreamAnswer(table(3)))
    with client.stream_post_iter(PATH, BODY) as chunks:  # the pool is fine afterwards
        assert b"".join(chunks)


def test_stream_post_iter_timeout_inside_the_block(fast_client, service):
    service.answer("POST", PATH, StreamAnswer(table(20_000), batch_rows=5000, pause=2.0))
    got = []
    with pytest.raises(NetworkError) as ei:
        with fast_client.stream_post_iter(PATH, BODY) as chunks:
            for c in chunks:
                got.append(c)
    assert got  # the first batches arrived before the pause
    assert str(ei.value).startswith(STREAM_PREFIX + "ReadTimeout): ")
    assert isinstance(ei.value.__cause__, httpx.ReadTimeout)
    assert ei.value.cause is ei.value.__cause__


def test_stream_post_iter_slow_answer(fast_client, service):
    service.answer("POST", PATH, JsonAnswer("late", delay=2.0))
    with pytest.raises(NetworkError) as ei:
        with fast_client.stream_post_iter(PATH, BODY):
            pass
    assert isinstance(ei.value.__cause__, httpx.ReadTimeout)


def test_stream_post_iter_refused_connection():
    c = HttpClient(TEST_KEY, TEST_SECRET, f"http://127.0.0.1:{unused_port()}")
    try:
        with pytest.raises(NetworkError) as ei:
            with c.stream_post_iter(PATH, BODY):
                pass
    finally:
        c.close()
    assert str(ei.value).startswith(STREAM_PREFIX + "ConnectError): ")


def test_stream_post_iter_sends_only_when_entered(client, service):
    service.answer("POST", PATH, StreamAnswer(table(3)))
    cm = client.stream_post_iter(PATH, BODY)
    assert service.requests == []
    with cm as chunks:
        b"".join(chunks)
    assert len(service.requests) == 1
