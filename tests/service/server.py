"""A local market-data service: a real HTTP/1.1 server on 127.0.0.1.

It checks what a client sends by its own rules (the signed text is rebuilt here
from the raw request, never with the client's code), records every request, and
answers through pluggable routes:

    svc = LocalService(keys={"test-key": "test-secret"})
    svc.add_route("GET", "/api/v1/quota", lambda req: JsonAnswer({...}))
    with svc:
        ... svc.base_url ... svc.requests ...

A route handler receives a `Request` and returns a `JsonAnswer`, a
`StreamAnswer` or a `RawAnswer`, or raises `ServiceError` for a JSON error body.
The answers carry the fault switches (delays, pauses, cut connections,
malformed streams) that tests need.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import re
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable, Optional
from urllib.parse import parse_qsl

API_ROOT = "/api/"
SIGNED_HEADERS = ("X-Api-Key", "X-Sdk-Version", "X-Timestamp", "X-Nonce", "X-Signature")
ARROW_STREAM_TYPE = "application/vnd.apache.arrow.stream"
_NONCE_RE = re.compile(r"[0-9a-f]{64}")
_TIMESTAMP_RE = re.compile(r"(0|[1-9][0-9]{0,15})")
_END_OF_STREAM = b"\xff\xff\xff\xff\x00\x00\x00\x00"


# ---------------------------------------------------------------------------
# Answers a route can give


class ServiceError(Exception):
    """Raised by a handler: answer `status` with the JSON error object `body`."""

    def __init__(self, status: int, body: Any, headers: Optional[dict] = None) -> None:
        super().__init__(status, body)
        self.status = status
        self.body = body
        self.headers = dict(headers or {})


@dataclass
class _Faults:
    delay: float = 0.0  # seconds to wait before the status line
    cut_after: Optional[int] = None  # close the connection after this many body bytes
    cut_mode: str = "close"  # "close" (orderly FIN) or "reset" (RST)


@dataclass
class JsonAnswer:
    """Success in the service envelope: {"code":0,"data":payload,"message":"ok"}.

    A payload of {"items": [...], "total": N} is how the service sends a page.
    With envelope=False the payload is sent as the whole body.
    """

    payload: Any = None
    status: int = 200
    headers: dict = field(default_factory=dict)
    envelope: bool = True
    delay: float = 0.0
    cut_after: Optional[int] = None
    cut_mode: str = "close"

    def body_bytes(self) -> bytes:
        doc = {"code": 0, "data": self.payload, "message": "ok"} if self.envelope else self.payload
        return json.dumps(doc, ensure_ascii=False).encode("utf-8")


@dataclass
class RawAnswer:
    """Any status with any body: bytes as they are, text as UTF-8, other values as JSON."""

    status: int = 200
    body: Any = b""
    headers: dict = field(default_factory=dict)
    content_type: Optional[str] = None
    delay: float = 0.0
    cut_after: Optional[int] = None
    cut_mode: str = "close"

    def body_bytes(self) -> bytes:
        if isinstance(self.body, (bytes, bytearray, memoryview)):
            return bytes(self.body)
        if isinstance(self.body, str):
            return self.body.encode("utf-8")
        return json.dumps(self.body, ensure_ascii=False).encode("utf-8")

    def default_content_type(self) -> Optional[str]:
        if self.content_type is not None:
            return self.content_type or None
        if isinstance(self.body, (bytes, bytearray, memoryview)):
            return "application/octet-stream" if self.body else None
        if isinstance(self.body, str):
            return "text/plain; charset=utf-8"
        return "application/json"


@dataclass
class StreamAnswer:
    """An Arrow IPC stream, written batch by batch and sent chunked.

    `data` is a pyarrow Table (cut into batches of `batch_rows` rows) or a list
    of RecordBatches; a table with no rows, or an empty list with `schema`,
    gives a schema-only stream. Fault switches: `pause` between batches,
    `cut_after` body bytes then the connection is closed, `malformed`:
    "garbage" (no Arrow at all), "truncate" (the last batch cut short, then a
    clean end of the chunked body) or "corrupt" (a valid schema followed by a
    damaged message).
    """

    data: Any
    batch_rows: Optional[int] = None
    schema: Any = None
    headers: dict = field(default_factory=dict)
    row_count: Optional[int] = None  # X-Row-Count; None = the real count, -1 = header left out
    estimated_bytes: Optional[int] = None  # X-Estimated-Bytes; same convention
    end_marker: bool = True
    pause: float = 0.0
    malformed: Optional[str] = None
    delay: float = 0.0
    cut_after: Optional[int] = None
    cut_mode: str = "close"

    def batches(self) -> tuple[Any, list]:
        import pyarrow as pa

        if isinstance(self.data, pa.Table):
            schema = self.data.schema
            if self.data.num_rows == 0:
                batches = []
            else:
                batches = self.data.to_batches(max_chunksize=self.batch_rows)
        else:
            batches = list(self.data)
            schema = self.schema if self.schema is not None else batches[0].schema
            if self.batch_rows:
                cut = []
                for b in batches:
                    for off in range(0, b.num_rows, self.batch_rows):
                        cut.append(b.slice(off, self.batch_rows))
                batches = cut
        if self.schema is not None:
            schema = self.schema
        return schema, [b for b in batches if b.num_rows > 0]


class _Collector:
    """File-like sink for the Arrow stream writer: keeps what was written since the last take."""

    closed = False

    def __init__(self) -> None:
        self.parts: list[bytes] = []

    def write(self, data) -> int:
        self.parts.append(bytes(data))
        return len(data)

    def flush(self) -> None:
        pass

    def take(self) -> bytes:
        out = b"".join(self.parts)
        self.parts.clear()
        return out


def arrow_stream_pieces(schema, batches) -> Iterable[bytes]:
    """The IPC stream as pieces: the schema message, then one piece per batch, then the end."""
    import pyarrow as pa

    sink = _Collector()
    writer = pa.ipc.new_stream(sink, schema)
    yield sink.take()
    for b in batches:
        writer.write_batch(b)
        yield sink.take()
    writer.close()
    tail = sink.take()
    if tail:
        yield tail


def arrow_stream_bytes(data, schema=None) -> bytes:
    """A whole IPC stream as bytes (for tests that feed a reader directly)."""
    ans = StreamAnswer(data, schema=schema)
    return b"".join(arrow_stream_pieces(*ans.batches()))


# ---------------------------------------------------------------------------
# Requests as the handlers see them


@dataclass
class Request:
    method: str
    target: str  # raw request target as received
    path: str  # raw path before "?", not percent-decoded
    raw_query: str  # raw text after "?", "" when absent
    headers: list  # [(name, value)] in the order received
    body: bytes
    client_address: str
    query: dict = field(default_factory=dict)  # parsed query, last value wins
    api_key: Optional[str] = None
    service: Any = field(default=None, repr=False)
    route_params: dict = field(default_factory=dict)

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return default

    def header_names(self) -> list:
        return [k for k, _ in self.headers]

    @property
    def json(self) -> Any:
        """The parsed JSON body (None when empty); a bad body is a 400 INVALID_PARAMS."""
        if not self.body:
            return None
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ServiceError(400, {"code": "INVALID_PARAMS", "message": "请求体不是合法的 JSON"})


def error_body(code: str, message: str, **extra) -> dict:
    out = {"code": code, "message": message}
    out.update(extra)
    return out


# ---------------------------------------------------------------------------
# The service


@dataclass
class _Route:
    method: str
    path: str
    handler: Callable[[Request], Any]
    auth: bool
    pattern: Optional[re.Pattern] = None


def _version_tuple(text: str) -> Optional[tuple]:
    m = re.fullmatch(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:[.+-].*)?", text or "")
    if not m:
        return None
    return tuple(int(g or 0) for g in m.groups())


class LocalService:
    """The local market-data service. Start it, point an HttpClient at `base_url`."""

    def __init__(
        self,
        keys: Optional[dict] = None,
        *,
        revoked_keys: Iterable[str] = (),
        allowed_ips: Optional[dict] = None,
        min_sdk_version: Optional[str] = None,
        rate_limits: Optional[dict] = None,
        timestamp_window: float = 300.0,
        clock: Callable[[], float] = time.time,
        host: str = "127.0.0.1",
        port: int = 0,
    ) -> None:
        self.keys = dict(keys if keys is not None else {"test-key": "test-secret"})
        self.revoked_keys = set(revoked_keys)
        self.allowed_ips = dict(allowed_ips or {})  # key -> list of addresses
        self.min_sdk_version = min_sdk_version
        self.rate_limits = dict(rate_limits or {})  # key -> (requests, seconds)
        self.timestamp_window = timestamp_window
        self.clock = clock
        self.host = host
        self.port = port
        self.state: dict = {}  # free room for endpoints that keep state (quota and so on)
        self._routes: list[_Route] = []
        self._requests: list[Request] = []
        self._nonces: dict[str, float] = {}
        self._hits: dict[str, list] = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self._conns: set = set()

    # -- lifecycle --------------------------------------------------------

    def start(self) -> "LocalService":
        if self._server is not None:
            return self
        self._stopping.clear()
        server = _Server((self.host, self.port), _Handler)
        server.service = self
        self._server = server
        self.port = server.server_address[1]
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.01},
            name=f"local-service-{self.port}", daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        self._stopping.set()
        server.shutdown()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> "LocalService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def base_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    # -- routes -----------------------------------------------------------

    def add_route(self, method: str, path: str, handler: Callable[[Request], Any], *,
                  auth: Optional[bool] = None) -> None:
        """Serve `method path` with `handler`; a later route for the same pair replaces it.

        `path` may hold "{name}" segments, given to the handler in
        `request.route_params`. Paths under /api/ need a signed request unless
        auth=False.
        """
        method = method.upper()
        if auth is None:
            auth = path.startswith(API_ROOT)
        pattern = None
        if "{" in path:
            rx = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]+)", re.escape(path))
            pattern = re.compile(rx)
        with self._lock:
            self._routes = [r for r in self._routes if not (r.method == method and r.path == path)]
            self._routes.append(_Route(method, path, handler, auth, pattern))

    def answer(self, method: str, path: str, answer: Any, *, auth: Optional[bool] = None) -> None:
        """Serve a fixed answer (or raise a fixed ServiceError) for `method path`."""

        def handler(_req: Request) -> Any:
            if isinstance(answer, ServiceError):
                raise answer
            return answer

        self.add_route(method, path, handler, auth=auth)

    def remove_route(self, method: str, path: str) -> None:
        with self._lock:
            self._routes = [r for r in self._routes
                            if not (r.method == method.upper() and r.path == path)]

    def _find_route(self, method: str, path: str) -> tuple[Optional[_Route], dict, bool]:
        with self._lock:
            routes = list(self._routes)
        path_known = False
        for r in reversed(routes):
            params: Optional[dict] = None
            if r.pattern is not None:
                m = r.pattern.fullmatch(path)
                if m:
                    params = m.groupdict()
            elif r.path == path:
                params = {}
            if params is None:
                continue
            path_known = True
            if r.method == method:
                return r, params, True
        return None, {}, path_known

    # -- records ----------------------------------------------------------

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    @property
    def last_request(self) -> Request:
        with self._lock:
            return self._requests[-1]

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    def _record(self, req: Request) -> None:
        with self._lock:
            self._requests.append(req)

    # -- the service's own rules -----------------------------------------

    def signed_text(self, req: Request) -> str:
        body_hash = hashlib.sha256(req.body).hexdigest() if req.body else ""
        return "\n".join([
            req.method, req.path, req.raw_query,
            req.header("X-Timestamp", ""), req.header("X-Nonce", ""), body_hash,
        ])

    def authenticate(self, req: Request) -> None:
        """Raise ServiceError unless the request passes every rule of the service."""
        missing = [h for h in SIGNED_HEADERS[2:] if not req.header(h)]
        if req.header("X-Api-Key") is None:
            raise ServiceError(401, error_body("INVALID_API_KEY", "缺少 API Key"))
        if not req.header("X-Sdk-Version"):
            raise ServiceError(400, error_body("INVALID_PARAMS", "缺少 X-Sdk-Version 请求头"))
        if self.min_sdk_version is not None:
            have = _version_tuple(req.header("X-Sdk-Version", ""))
            need = _version_tuple(self.min_sdk_version)
            if have is None or have < need:
                raise ServiceError(426, error_body(
                    "SDK_VERSION_UNSUPPORTED",
                    f"SDK 版本过低,最低支持 {self.min_sdk_version}"))
        key = req.header("X-Api-Key")
        secret = self.keys.get(key)
        if secret is None:
            raise ServiceError(401, error_body("INVALID_API_KEY", "API Key 无效"))
        if missing:
            raise ServiceError(401, error_body(
                "INVALID_SIGNATURE", "missing signature headers: " + ", ".join(missing)))
        ts_text = req.header("X-Timestamp", "")
        nonce = req.header("X-Nonce", "")
        if not _TIMESTAMP_RE.fullmatch(ts_text):
            raise ServiceError(401, error_body("INVALID_TIMESTAMP", "时间戳格式错误"))
        now = self.clock()
        if abs(now - int(ts_text)) > self.timestamp_window:
            raise ServiceError(401, error_body("TIMESTAMP_EXPIRED", "请求时间戳超出允许范围"))
        if not _NONCE_RE.fullmatch(nonce):
            raise ServiceError(401, error_body("INVALID_NONCE", "nonce 格式错误"))
        expected = hmac.new(secret.encode("utf-8"), self.signed_text(req).encode("utf-8"),
                            hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, req.header("X-Signature", "")):
            raise ServiceError(401, error_body("INVALID_SIGNATURE", "invalid signature"))
        with self._lock:
            horizon = now - self.timestamp_window
            for n, t in list(self._nonces.items()):
                if t < horizon:
                    del self._nonces[n]
            if nonce in self._nonces:
                reused = True
            else:
                reused = False
                self._nonces[nonce] = now
        if reused:
            raise ServiceError(401, error_body("NONCE_REUSED", "nonce 已被使用(重放请求)"))
        if key in self.revoked_keys:
            raise ServiceError(403, error_body("API_KEY_REVOKED", "API Key 已被吊销"))
        allowed = self.allowed_ips.get(key)
        if allowed is not None and req.client_address not in allowed:
            raise ServiceError(403, error_body("IP_NOT_ALLOWED", "来源 IP 不在白名单内"))
        limit = self.rate_limits.get(key)
        if limit is not None:
            count, per = limit
            with self._lock:
                hits = [t for t in self._hits.get(key, []) if t > now - per]
                over = len(hits) >= count
                if not over:
                    hits.append(now)
                self._hits[key] = hits
            if over:
                raise ServiceError(429, error_body("API_KEY_RATE_LIMITED", "API Key 调用频率超限"))
        req.api_key = key

    def dispatch(self, req: Request) -> Any:
        route, params, path_known = self._find_route(req.method, req.path)
        if route is None:
            if path_known:
                raise ServiceError(405, error_body("METHOD_NOT_ALLOWED", "不支持的请求方法"))
            raise ServiceError(404, error_body("NOT_FOUND", "接口不存在"))
        if route.auth:
            self.authenticate(req)
        req.route_params = params
        return route.handler(req)

    def wait(self, seconds: float) -> bool:
        """Sleep for a fault delay; returns True when the service is stopping."""
        return self._stopping.wait(seconds) if seconds > 0 else self._stopping.is_set()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 64
    service: LocalService


class _Cut(Exception):
    """The answer closes the connection on purpose."""


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LocalMarketService/1.0"
    sys_version = ""
    timeout = 60

    @property
    def service(self) -> LocalService:
        return self.server.service  # type: ignore[attr-defined]

    def setup(self) -> None:
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.service._lock:
            self.service._conns.add(self.connection)

    def finish(self) -> None:
        with self.service._lock:
            self.service._conns.discard(self.connection)
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    def log_message(self, format: str, *args) -> None:  # quiet
        pass

    def _read_body(self) -> bytes:
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            parts = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(parts)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self) -> None:
        svc = self.service
        target = self.path
        path, sep, raw_query = target.partition("?")
        body = self._read_body()
        req = Request(
            method=self.command, target=target, path=path, raw_query=raw_query,
            headers=list(self.headers.items()), body=body,
            client_address=self.client_address[0],
            query=dict(parse_qsl(raw_query, keep_blank_values=True)), service=svc,
        )
        svc._record(req)
        try:
            answer = svc.dispatch(req)
        except ServiceError as e:
            self._send_whole(e.status, RawAnswer(e.status, e.body, e.headers).body_bytes(),
                             {"Content-Type": "application/json", **e.headers}, _Faults())
            return
        except Exception as e:  # a handler bug shows as the service's 500
            body = json.dumps(error_body("INTERNAL", f"{type(e).__name__}: {e}"),
                              ensure_ascii=False).encode("utf-8")
            self._send_whole(500, body, {"Content-Type": "application/json"}, _Faults())
            return
        self._send_answer(answer)

    def handle(self) -> None:
        self.close_connection = True
        try:
            self.handle_one_request()
            while not self.close_connection:
                self.handle_one_request()
        except _Cut:
            pass  # the answer closed the connection on purpose
        except (ConnectionError, TimeoutError):
            pass  # the client went away

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

    # -- writing answers ---------------------------------------------------

    def _faults(self, answer) -> _Faults:
        return _Faults(answer.delay, answer.cut_after, answer.cut_mode)

    def _send_answer(self, answer: Any) -> None:
        if answer is None:
            answer = JsonAnswer(None)
        if isinstance(answer, JsonAnswer):
            headers = {"Content-Type": "application/json", **answer.headers}
            self._send_whole(answer.status, answer.body_bytes(), headers, self._faults(answer))
        elif isinstance(answer, RawAnswer):
            headers = {}
            ctype = answer.default_content_type()
            if ctype:
                headers["Content-Type"] = ctype
            headers.update(answer.headers)
            self._send_whole(answer.status, answer.body_bytes(), headers, self._faults(answer))
        elif isinstance(answer, StreamAnswer):
            self._send_stream(answer)
        elif hasattr(answer, "write_to"):  # answers that write their own bodies (files)
            answer.write_to(self)
        else:
            raise TypeError(f"route returned {type(answer).__name__}")

    def _delay(self, faults: _Faults) -> None:
        if faults.delay > 0 and self.service.wait(faults.delay):
            raise _Cut()

    def _cut(self, mode: str) -> None:
        if mode == "reset":
            # linger 0 makes close() send RST in place of FIN; the file
            # objects hold the descriptor open, so they go first
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            for f in (self.rfile, self.wfile):
                try:
                    f.close()
                except (OSError, ValueError):
                    pass
            self.connection.close()
        else:
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        raise _Cut()

    def _head(self, status: int, headers: dict) -> None:
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.end_headers()

    def _send_whole(self, status: int, body: bytes, headers: dict, faults: _Faults) -> None:
        self._delay(faults)
        headers = dict(headers)
        if not any(k.lower() == "content-length" for k in headers):
            headers["Content-Length"] = str(len(body))
        self._head(status, headers)
        if self.command == "HEAD":
            return
        if faults.cut_after is not None and faults.cut_after < len(body):
            self.wfile.write(body[: faults.cut_after])
            self._cut(faults.cut_mode)
        self.wfile.write(body)

    def _send_stream(self, ans: StreamAnswer) -> None:
        faults = self._faults(ans)
        schema, batches = ans.batches()
        rows = sum(b.num_rows for b in batches)
        estimate = sum(b.nbytes for b in batches)
        headers = {"Content-Type": ARROW_STREAM_TYPE, "Transfer-Encoding": "chunked"}
        row_hdr = rows if ans.row_count is None else ans.row_count
        est_hdr = estimate if ans.estimated_bytes is None else ans.estimated_bytes
        if row_hdr != -1:
            headers["X-Row-Count"] = row_hdr
        if est_hdr != -1:
            headers["X-Estimated-Bytes"] = est_hdr
        headers.update(ans.headers)
        self._delay(faults)
        self._head(200, headers)

        sent = 0

        def chunk(data: bytes) -> None:
            nonlocal sent
            if not data:
                return
            if faults.cut_after is not None and sent + len(data) > faults.cut_after:
                part = data[: faults.cut_after - sent]
                if part:
                    self.wfile.write(b"%x\r\n" % len(part) + part)
                self._cut(faults.cut_mode)
            self.wfile.write(b"%x\r\n" % len(data))
            self.wfile.write(data)
            self.wfile.write(b"\r\n")
            sent += len(data)

        if ans.malformed == "garbage":
            chunk(b"this is not an arrow stream\n" * 4)
        else:
            pieces = list(arrow_stream_pieces(schema, batches)) if ans.malformed else None
            if ans.malformed == "truncate":
                # keep the schema, drop the end marker, cut the last batch short
                body = pieces[:-1] if pieces[-1] == _END_OF_STREAM else pieces
                last = body[-1]
                for p in body[:-1]:
                    chunk(p)
                chunk(last[: max(8, len(last) // 2)])
            elif ans.malformed == "corrupt":
                chunk(pieces[0])
                chunk(b"\xff\xff\xff\xff\x20\x00\x00\x00" + b"\x5a" * 32)
            elif ans.malformed is not None:
                raise ValueError(f"unknown malformed mode {ans.malformed!r}")
            else:
                # pieces: the schema, one per batch, then the end marker
                for i, piece in enumerate(arrow_stream_pieces(schema, batches)):
                    if piece == _END_OF_STREAM and not ans.end_marker:
                        continue
                    between = 2 <= i <= len(batches)
                    if between and ans.pause > 0 and self.service.wait(ans.pause):
                        raise _Cut()
                    chunk(piece)
        self.wfile.write(b"0\r\n\r\n")
