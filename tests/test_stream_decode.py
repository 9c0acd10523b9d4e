"""Streamed Arrow decoding: the chunk reader and stream_decode over the local service."""

import io

import httpx
import pandas as pd
import pyarrow as pa
import pytest

import tidewell._download as dl
from tidewell._download import _StreamReader, stream_decode
from tidewell._http import HttpClient
from tidewell.exceptions import AuthError, NetworkError
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import JsonAnswer, RawAnswer, StreamAnswer, arrow_stream_bytes

PATH = "/api/v1/factors/stream"
BODY = {"factor": ["alpha_1"], "start_date": "2024-01-02"}


def factor_table(rows: int, start: int = 0) -> pa.Table:
    idx = range(start, start + rows)
    return pa.table({
        "date": pa.array([f"2024-{1 + i // 28 % 12:02d}-{1 + i % 28:02d}" for i in idx]),
        "ukey": pa.array([f"{i % 900:06d}.XSHE" for i in idx]),
        "value": pa.array([float(i) / 7 if i % 11 else None for i in idx], pa.float64()),
        "factor": pa.array(["alpha_1"] * rows),
    })


# -- _StreamReader ------------------------------------------------------------------


def test_reader_is_a_raw_io_stream():
    r = _StreamReader(iter([]))
    assert isinstance(r, io.RawIOBase)
    assert _StreamReader.__mro__[1] is io.RawIOBase
    assert (r.readable(), r.writable(), r.seekable()) == (True, False, False)
    assert r._buffer == bytearray() and type(r._buffer) is bytearray
    assert not r.closed


@pytest.mark.parametrize("chunks, reads, results", [
    ([b"abc", b"", b"defg"], [2, 5, 1], [b"ab", b"cdefg", b""]),
    ([b"abc", b"defg"], [None, 10], [b"abcdefg", b""]),
    ([b"abc", b"defg"], [-1, 10], [b"abcdefg", b""]),
    ([b"abc", b"defg"], [0, 3, 0, 4], [b"", b"abc", b"", b"defg"]),
    ([b"abcdefgh"], [2.9, True, 100], [b"ab", b"c", b"defgh"]),
    ([b"a", b"b", b"c", b"d"], [3, 3], [b"abc", b"d"]),
    ([b"", b"", b"xy"], [1, 1, 1], [b"x", b"y", b""]),
    ([bytearray(b"ab"), memoryview(b"cd"), [101, 102]], [5, 1], [b"abcde", b"f"]),
    ([], [4, None], [b"", b""]),
])
def test_reader_reads(chunks, reads, results):
    r = _StreamReader(iter(chunks))
    got = [r.read(n) for n in reads]
    assert got == results
    assert all(type(g) is bytes for g in got)


def test_readall_and_read_default():
    assert _StreamReader(iter([b"12", b"34"])).readall() == b"1234"
    assert _StreamReader(iter([b"12", b"34"])).read() == b"1234"


def test_read_pulls_only_what_it_needs():
    pulled = []

    def source():
        for c in (b"abc", b"def", b"ghi"):
            pulled.append(c)
            yield c

    r = _StreamReader(source())
    assert r.read(0) == b"" and pulled == []
    assert r.read(2) == b"ab" and pulled == [b"abc"]
    assert r.read(1) == b"c" and pulled == [b"abc"]
    assert r.read(4) == b"defg" and pulled == [b"abc", b"def", b"ghi"]
    assert r._buffer == bytearray(b"hi")


def test_readinto():
    r = _StreamReader(iter([b"12", b"3456"]))
    b = bytearray(b"....")
    assert r.readinto(b) == 4 and b == bytearray(b"1234")
    assert r.readinto(b) == 2 and b == bytearray(b"5634")
    assert r.readinto(b) == 0 and b == bytearray(b"5634")
    m = bytearray(6)
    assert _StreamReader(iter([b"xyz"])).readinto(memoryview(m)) == 3 and m[:3] == b"xyz"


@pytest.mark.parametrize("n, got", [("3", "str"), (b"3", "bytes"), ([3], "list")])
def test_read_size_type(n, got):
    with pytest.raises(TypeError) as ei:
        _StreamReader(iter([b"abc"])).read(n)
    assert str(ei.value) == f"Argument 'n' has incorrect type (expected int, got {got})"


def test_source_that_is_not_an_iterator():
    r = _StreamReader([b"abc"])
    with pytest.raises(TypeError):
        r.read(1)


def test_source_errors_pass_and_pulled_bytes_stay():
    def source():
        yield b"abc"
        raise KeyError("broken source")

    r = _StreamReader(source())
    with pytest.raises(KeyError):
        r.read(10)
    assert r.read(10) == b"abc"  # nothing pulled was lost


def test_pull_one_through_self():
    class Counting(_StreamReader):
        pulls = 0

        def _pull_one(self):
            Counting.pulls += 1
            return super()._pull_one()

    r = Counting(iter([b"ab", b"", b"cd"]))
    assert r._pull_one() is True and r._buffer == bytearray(b"ab")
    assert r.read(3) == b"abc"
    assert r.read() == b"d"
    assert r._pull_one() is False
    assert Counting.pulls == 5


@pytest.mark.parametrize("sizes", [[1], [7], [64], [1000, 3], [65536]])
def test_arrow_reader_over_odd_chunks(sizes):
    t = factor_table(3000)
    data = arrow_stream_bytes(t.to_batches(max_chunksize=400))
    chunks, pos, i = [], 0, 0
    while pos < len(data):
        n = sizes[i % len(sizes)]
        chunks.append(data[pos:pos + n])
        chunks.append(b"")
        pos += n
        i += 1
    reader = pa.ipc.open_stream(_StreamReader(iter(chunks)))
    assert reader.read_all().equals(t)


# -- stream_decode ------------------------------------------------------------------


def test_module_names():
    assert dl.HttpClient is HttpClient
    assert dl.ipc is pa.ipc and dl.pa is pa and dl.pd is pd


def test_decode_multi_batch(client, service):
    t = factor_table(10_000)
    service.answer("POST", PATH, StreamAnswer(t, batch_rows=3500))
    frames, schema = stream_decode(client, PATH, BODY)
    assert isinstance(frames, list) and len(frames) == 3
    assert schema.equals(t.schema)
    for frame, batch in zip(frames, t.to_batches(max_chunksize=3500)):
        pd.testing.assert_frame_equal(frame, batch.to_pandas())
    assert [len(f) for f in frames] == [3500, 3500, 3000]
    assert list(frames[1].index) == list(range(3500))  # each keeps its own index
    req = service.last_request
    assert (req.method, req.target) == ("POST", PATH)
    assert req.body == b'{"factor":["alpha_1"],"start_date":"2024-01-02"}'
    assert req.api_key == TEST_KEY


def test_decode_with_date_type_and_pauses(service):
    t = pa.table({"date": pa.array([pd.Timestamp("2024-01-02").date()] * 6, pa.date32()),
                  "ukey": ["000300.XSHG"] * 6, "close": [1.0, 2, 3, 4, 5, 6]})
    service.answer("POST", PATH, StreamAnswer(t, batch_rows=2, pause=0.2))
    c = HttpClient(TEST_KEY, TEST_SECRET, service.base_url, timeout=2)
    try:
        frames, schema = stream_decode(c, PATH, BODY)
    finally:
        c.close()
    assert len(frames) == 3 and schema.field("date").type == pa.date32()
    assert pd.concat(frames, ignore_index=True).equals(t.to_pandas())


def test_decode_schema_only(client, service):
    schema = factor_table(1).schema
    service.answer("POST", PATH, StreamAnswer([], schema=schema))
    frames, got = stream_decode(client, PATH, BODY)
    assert frames == [] and got.equals(schema)
    empty = pd.DataFrame(columns=got.names)
    assert list(empty.columns) == ["date", "ukey", "value", "factor"]


def test_decode_without_end_marker(client, service):
    t = factor_table(100)
    service.answer("POST", PATH, StreamAnswer(t, batch_rows=40, end_marker=False))
    frames, _ = stream_decode(client, PATH, BODY)
    assert sum(len(f) for f in frames) == 100


@pytest.mark.parametrize("answer", [
    RawAnswer(200, b""),
    RawAnswer(200, "plain text, not arrow"),
    StreamAnswer(factor_table(1000), batch_rows=100, malformed="garbage"),
    StreamAnswer(factor_table(1000), batch_rows=100, malformed="truncate"),
    StreamAnswer(factor_table(1000), batch_rows=100, malformed="corrupt"),
])
def test_decode_broken_streams(client, service, answer):
    service.answer("POST", PATH, answer)
    with pytest.raises((pa.ArrowInvalid, OSError)) as ei:
        stream_decode(client, PATH, BODY)
    assert not isinstance(ei.value, NetworkError)
    service.answer("POST", PATH, StreamAnswer(factor_table(5)))
    assert len(stream_decode(client, PATH, BODY)[0]) == 1  # the client is still usable


def test_decode_error_status_makes_no_reader(client, service, monkeypatch):
    made = []
    real = dl._StreamReader
    monkeypatch.setattr(dl, "_StreamReader", lambda chunks: made.append(1) or real(chunks))
    service.answer("POST", PATH, RawAnswer(401, {"code": "INVALID_API_KEY", "message": "who"}))
    with pytest.raises(AuthError, match="^who$"):
        stream_decode(client, PATH, BODY)
    assert made == []
    service.answer("POST", PATH, StreamAnswer(factor_table(5)))
    stream_decode(client, PATH, BODY)
    assert made == [1]  # read at call time


@pytest.mark.parametrize("cut_mode, cause", [("close", httpx.RemoteProtocolError),
                                             ("reset", httpx.ReadError)])
def test_decode_connection_cut_mid_stream(client, service, cut_mode, cause):
    service.answer("POST", PATH, StreamAnswer(factor_table(50_000), batch_rows=2000,
                                              cut_after=300_000, cut_mode=cut_mode))
    with pytest.raises(NetworkError) as ei:
        stream_decode(client, PATH, BODY)
    assert str(ei.value).startswith("流式请求失败(不自动重试,见 stream_post docstring): ")
    assert isinstance(ei.value.__cause__, cause)


def test_decode_timeout_between_batches(service):
    service.answer("POST", PATH, StreamAnswer(factor_table(20_000), batch_rows=5000, pause=2.0))
    c = HttpClient(TEST_KEY, TEST_SECRET, service.base_url, timeout=0.5)
    try:
        with pytest.raises(NetworkError) as ei:
            stream_decode(c, PATH, BODY)
    finally:
        c.close()
    assert isinstance(ei.value.__cause__, httpx.ReadTimeout)


@pytest.mark.parametrize("args, name, expected, got", [
    ((PATH, [BODY]), "body", "dict", "list"),
    ((None, BODY), "api_path", "str", "NoneType"),
    ((b"/x", None), "api_path", "str", "bytes"),
])
def test_decode_argument_types(client, service, args, name, expected, got):
    with pytest.raises(TypeError) as ei:
        stream_decode(client, *args)
    assert str(ei.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert service.requests == []


def test_decode_uses_only_stream_post_iter(client, service):
    calls = []

    class Spy(HttpClient):
        def stream_post_iter(self, path, json_body):
            calls.append((path, json_body))
            return super().stream_post_iter(path, json_body)

    service.answer("POST", PATH, StreamAnswer(factor_table(10)))
    s = Spy(TEST_KEY, TEST_SECRET, service.base_url)
    try:
        frames, _ = stream_decode(s, PATH, BODY)
    finally:
        s.close()
    assert calls == [(PATH, BODY)] and len(frames) == 1


def test_decode_json_error_answer_is_an_arrow_error(client, service):
    service.answer("POST", PATH, JsonAnswer({"not": "arrow"}))
    with pytest.raises((pa.ArrowInvalid, OSError)):
        stream_decode(client, PATH, BODY)
