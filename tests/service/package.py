"""The benchmark package: a real store directory in a zip, and the service that hands it out.

    zip_path = build_package(tmp_path, n_stocks=40, last_date=date(2024, 3, 29))
    host = install_package(svc, zip_path)      # address endpoint + archive host
    host.address.update(content_type="text/html")   # address switches
    host.files.update(ignore_range=True)             # archive host switches
    host.serve(hostile_package(zip_path, "inflate", tmp_path))   # another archive, same address

The archive holds what tidewell's own store writes (`BinaryPreparedDataStoreBase.write_full`)
for the seventeen datasets of the prepared-data schema and the three benchmarks, derived
from the synthetic market in the units the builder produces: split and dividend per
share, permission masks as booleans, and so on. The address endpoint is signed like every
`/api/v1/...` endpoint; the archive host (`/files/<name>`) is plain and records what each
request carried, so tests can check that no service header reaches it.
"""

from __future__ import annotations

import shutil
import struct
import tempfile
import zipfile
import zlib
from dataclasses import dataclass, field
from datetime import date
from pathlib import Path
from typing import Any, Optional

import numpy as np
import pandas as pd

from .market import COMPONENT_FACTORS, Market, get_market
from .server import JsonAnswer, LocalService, RawAnswer, Request, ServiceError, error_body

ADDRESS_PATH = "/api/v1/backtest-data/benchmark-data"
FILES_ROOT = "/files/"
REDIRECT_ROOT = "/moved/"

BASE_MATRIX_DTYPE = {
    "industry_matrix": "float64",
    "close_price": "float64",
    "open_price": "float64",
    "close_price_valid": "float64",
    "prev_close": "float64",
    "buy_price": "float64",
    "sell_price": "float64",
    "rq_get_split": "float64",
    "rq_get_dividend": "float64",
    "can_buy_stock": "bool",
    "cant_sell_stock": "bool",
    "forward_return_rank_cache": "float64",
}
COMPONENT_FACTOR_NAMES = list(COMPONENT_FACTORS)
BENCHMARK_INDEX_CODES = {"000852": "000852.XSHG", "000300": "000300.XSHG",
                         "000905": "000905.XSHG"}
CATALOGUE = "metadata.pkl"


def schema() -> dict:
    """The prepared-data schema: the twelve base keys, then one key per constituent factor."""
    from tidewell.backtest._store import component_dataset_key

    out = dict(BASE_MATRIX_DTYPE)
    for name in COMPONENT_FACTOR_NAMES:
        out[component_dataset_key(name)] = "float64"
    return out


# ---------------------------------------------------------------------------
# The payload, derived from the market as the builder derives it


def _shift_rows(m: np.ndarray, k: int) -> np.ndarray:
    """Row i takes row i - k (k > 0: down, k < 0: up); rows without a source are missing."""
    out = np.full_like(m, np.nan)
    if k > 0:
        out[k:] = m[:-k]
    else:
        out[:k] = m[-k:]
    return out


def package_payload(market: Market) -> dict:
    """A full-build payload of the whole market: seventeen datasets and three benchmarks."""
    from tidewell.backtest._store import component_dataset_key

    days = [str(d).replace("-", "") for d in market.days]
    codes = [s.code for s in market.stocks]
    f = market.factors

    def frame(values: np.ndarray) -> pd.DataFrame:
        return pd.DataFrame(values, index=days, columns=codes)

    close = f["Close"]
    open_ = f["Open"]
    valid = close * 0.0 + 1.0  # 1.0 where the close is a number, missing elsewhere
    suspended = f["rq_is_suspended"] == 1.0
    buy = f["tick_vwap_price_935_1005"]
    sell = f["tick_vwap_price_925_1000"]
    with np.errstate(divide="ignore", invalid="ignore"):
        forward = _shift_rows(open_, -2) / _shift_rows(open_, -1) - 1.0
    forward[~np.isfinite(forward)] = np.nan
    data = {
        "industry_matrix": frame(f["rq_industry_exposure_new"]),
        "close_price": frame(close),
        "open_price": frame(open_),
        "close_price_valid": frame(valid),
        "prev_close": frame(_shift_rows(close, 1)),
        "buy_price": frame(buy),
        "sell_price": frame(sell),
        # ten-share counts and cash become per-share figures, dividends after tax
        "rq_get_split": frame(f["split_coefficient_to"] / 10.0 * valid),
        "rq_get_dividend": frame(f["rq_get_dividend"] / 10.0 * 0.9 + (valid - 1.0)),
        "can_buy_stock": frame(~(buy == f["limit_up"]) & ~suspended),
        "cant_sell_stock": frame((sell == f["limit_down"]) | suspended),
        "forward_return_rank_cache": frame(forward).rank(axis=1, method="average"),
    }
    for name in COMPONENT_FACTOR_NAMES:
        data[component_dataset_key(name)] = frame(f[name])
    data["benchmark_dict"] = {
        name: pd.Series(market.index_bars[code]["daily_return"], index=days,
                        name="composite_return")
        for name, code in BENCHMARK_INDEX_CODES.items()
    }
    meta = {
        "start_date": days[0],
        "end_date": days[-1],
        "ddb_start": days[0],
        "ddb_end": days[-1],
        "component_names": list(COMPONENT_FACTOR_NAMES),
        "component_dataset_keys": {n: component_dataset_key(n) for n in COMPONENT_FACTOR_NAMES},
        "created_at": pd.Timestamp.now().isoformat(),
    }
    return {"version": 1, "meta": meta, "data": data}


def write_store(store_dir: Path, market: Market) -> Path:
    """The store directory that tidewell's store writes for the market's payload."""
    from tidewell.backtest._store import BinaryPreparedDataStoreBase

    store = BinaryPreparedDataStoreBase(Path(store_dir), schema(), 1, "float64")
    store.write_full(package_payload(market))
    return Path(store_dir)


def build_package(directory: Path, *, market: Optional[Market] = None, n_stocks: int = 300,
                  start: date = date(2024, 1, 1), last_date: Optional[date] = None,
                  wrap: Optional[str] = None, compression: int = zipfile.ZIP_DEFLATED,
                  name: str = "benchmark.zip") -> Path:
    """Writes a benchmark package into `directory` and returns the zip's path.

    The store comes from `market`, or from the shared market of `n_stocks` stocks from
    `start` to `last_date` (today when None; a date in the future is allowed). With the
    defaults it is the market that `endpoints.install` serves, so a refresh of the unpacked
    store from the query endpoints continues the same prices. The files
    stand at the archive's top level, or inside the one folder `wrap`; the catalogue is
    the first member, so a later damaged member would catch an extraction that trusts it.
    """
    if market is None:
        market = get_market(start=start, end=last_date or date.today(), n_stocks=n_stocks)
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    zip_path = directory / name
    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        store_dir = write_store(Path(tmp) / "store", market)
        files = sorted(p.name for p in store_dir.iterdir())
        files.sort(key=lambda n: n != CATALOGUE)
        prefix = f"{wrap}/" if wrap else ""
        with zipfile.ZipFile(zip_path, "w", compression=compression) as zf:
            if wrap:
                zf.writestr(zipfile.ZipInfo(prefix), b"")
            for fname in files:
                zf.write(store_dir / fname, prefix + fname)
    return zip_path


def damage_member(zip_path: Path, member: str, how: str = "crc") -> None:
    """Spoils one member in place: "crc" flips a byte of its data (a stored member then
    fails its checksum), "header" breaks the signature of its local header."""
    with zipfile.ZipFile(zip_path) as zf:
        info = zf.getinfo(member)
    with open(zip_path, "r+b") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        if how == "header":
            f.seek(info.header_offset)
            f.write(b"XXXX")
            return
        if how != "crc":
            raise ValueError(f"unknown damage {how!r}")
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len + info.compress_size // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0xFF]))


def _central_entries(data: bytes):
    """(name, offset) of every central directory entry of a zip held in `data`."""
    end = data.rindex(b"PK\x05\x06")
    count, _, start = struct.unpack("<HII", data[end + 10:end + 20])
    out, pos = [], start
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack("<HHH", data[pos + 28:pos + 34])
        out.append((data[pos + 46:pos + 46 + name_len].decode("utf-8"), pos))
        pos += 46 + name_len + extra_len + comment_len
    return out


def _spoil_inflate(data: bytearray, info: zipfile.ZipInfo) -> None:
    """Flips the first byte of the member's deflated data, from its middle on, after which
    zlib itself refuses the stream (a flip that only breaks the checksum is passed over)."""
    name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset
                                                   + 30])
    start = info.header_offset + 30 + name_len + extra_len
    stream = bytes(data[start:start + info.compress_size])
    for at in range(len(stream) // 2, len(stream)):
        spoilt = bytearray(stream)
        spoilt[at] ^= 0xFF
        try:
            zlib.decompressobj(-15).decompress(bytes(spoilt))
        except zlib.error:
            data[start + at] = spoilt[at]
            return
    raise ValueError(f"no flip of {info.filename!r} upsets zlib")


# What `hostile_package` can make of an archive; each one fails only while the
# members are unpacked (the central directory is sound).
HOSTILE = ("inflate", "encrypted", "compression", "file_and_dir")


def hostile_package(zip_path: Path, kind: str, directory: Path) -> Path:
    """A spoilt copy of a package in `directory`, by `kind`:
      "inflate": the largest member's deflated data upsets zlib (zlib.error);
      "encrypted": the last member is flagged as encrypted (a password is asked for);
      "compression": the last member names a compression method no reader knows (99);
      "file_and_dir": the members "x" and "x/y" are added (no directory tree holds both).
    """
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    out = directory / f"{Path(zip_path).stem}-{kind}.zip"
    if kind == "file_and_dir":
        shutil.copyfile(zip_path, out)
        with zipfile.ZipFile(out, "a") as zf:
            zf.writestr("x", b"a file")
            zf.writestr("x/y", b"a file under a file")
        return out
    data = bytearray(Path(zip_path).read_bytes())
    with zipfile.ZipFile(zip_path) as zf:
        infos = zf.infolist()
    if kind == "inflate":
        deflated = [i for i in infos if i.compress_type == zipfile.ZIP_DEFLATED]
        _spoil_inflate(data, max(deflated, key=lambda i: i.compress_size))
    elif kind in ("encrypted", "compression"):
        last = infos[-1]
        (central,) = [pos for name, pos in _central_entries(bytes(data)) if name == last.filename]
        if kind == "encrypted":  # bit 0 of the general purpose flags, in both headers
            for pos in (last.header_offset + 6, central + 8):
                data[pos] |= 0x01
        else:  # the compression method, in both headers
            for pos in (last.header_offset + 8, central + 10):
                data[pos:pos + 2] = struct.pack("<H", 99)
    else:
        raise ValueError(f"unknown hostile archive {kind!r}")
    out.write_bytes(bytes(data))
    return out


# ---------------------------------------------------------------------------
# Serving it


class FileAnswer:
    """A file body (or its tail) written straight from disk, with the host's fault switches."""

    def __init__(self, path: Path, *, status: int = 200, start: int = 0,
                 headers: Optional[dict] = None, content_length: bool = True,
                 cut_after: Optional[int] = None, content_type: str = "application/zip") -> None:
        self.path = Path(path)
        self.status = status
        self.start = start
        self.headers = dict(headers or {})
        self.content_length = content_length
        self.cut_after = cut_after
        self.content_type = content_type

    def write_to(self, handler) -> None:
        size = self.path.stat().st_size - self.start
        headers = {"Content-Type": self.content_type, **self.headers}
        if self.content_length:
            headers["Content-Length"] = str(size)
        else:  # the end of the body is the end of the connection
            headers["Connection"] = "close"
            handler.close_connection = True
        handler._head(self.status, headers)
        if handler.command == "HEAD":
            return
        count = size if self.cut_after is None else min(size, self.cut_after)
        with open(self.path, "rb") as f:
            if count > 0:
                handler.wfile.flush()
                handler.connection.sendfile(f, self.start, count)
        if count < size:
            handler._cut("close")
        if not self.content_length:
            handler._cut("close")


@dataclass
class PackageHost:
    """The address endpoint and the archive host of one service, with their switches.

    `address` switches (the signed GET of ADDRESS_PATH):
      mode: "ok" | "missing" (no download_url) | "blank" (download_url of blanks) |
            "null" (data: null) | "empty" (data: {}) | "list" (data: [..]) | "text" (a text)
      url_padding: text put around download_url; content_type: the member's value
            (None leaves it out); extra: more members; status/code: an error answer.
    `files` switches (GET FILES_ROOT + <name>):
      ignore_range: always 200 with the whole file; no_length: no Content-Length;
      cut_after: close the connection after that many body bytes, for the next
      `cut_times` requests (None = always); status: answer that status (a JSON error
      body); html: a 200 HTML page in place of the archive; redirect: the address points
      at REDIRECT_ROOT, which answers 302 with the real file's Location.
    `serve(other)` hands out another archive under the same address from then on, as a
    host does whose package was replaced.
    """

    svc: LocalService
    zip_path: Path
    address: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)

    DEFAULT_ADDRESS = {"mode": "ok", "url_padding": "", "content_type": "application/zip",
                       "extra": {}, "status": None, "code": "INTERNAL"}
    DEFAULT_FILES = {"ignore_range": False, "no_length": False, "cut_after": None,
                     "cut_times": None, "status": None, "html": False, "redirect": False}

    def __post_init__(self) -> None:
        self.address = {**self.DEFAULT_ADDRESS, **self.address}
        self.files = {**self.DEFAULT_FILES, **self.files}
        self.name = self.zip_path.name  # the address stays when the archive is replaced

    def serve(self, zip_path: Path) -> None:
        self.zip_path = Path(zip_path)

    @property
    def url(self) -> str:
        return self.svc.url(FILES_ROOT + self.name)

    @property
    def size(self) -> int:
        return self.zip_path.stat().st_size

    def file_requests(self) -> list:
        """Every request the archive host received (redirects included), oldest first."""
        return [r for r in self.svc.requests
                if r.path.startswith(FILES_ROOT) or r.path.startswith(REDIRECT_ROOT)]

    # -- handlers ---------------------------------------------------------

    def address_answer(self, req: Request) -> Any:
        a = self.address
        if a["status"] is not None:
            raise ServiceError(a["status"], error_body(a["code"], "基准数据包地址查询失败"))
        mode = a["mode"]
        if mode == "null":
            return JsonAnswer(None)
        if mode == "empty":
            return JsonAnswer({})
        if mode == "list":
            return JsonAnswer([self.url])
        if mode == "text":
            return RawAnswer(200, self.url)
        root = REDIRECT_ROOT if self.files["redirect"] else FILES_ROOT
        payload: dict = {}
        if mode == "ok":
            payload["download_url"] = a["url_padding"] + self.svc.url(root + self.name) \
                + a["url_padding"]
        elif mode == "blank":
            payload["download_url"] = "   "
        elif mode != "missing":
            raise ValueError(f"unknown address mode {mode!r}")
        if a["content_type"] is not None:
            payload["content_type"] = a["content_type"]
        payload.update(a["extra"])
        return JsonAnswer(payload)

    def redirect_answer(self, req: Request) -> RawAnswer:
        target = self.svc.url(FILES_ROOT + req.route_params["name"])
        return RawAnswer(302, b"", headers={"Location": target})

    def file_answer(self, req: Request) -> Any:
        if req.route_params["name"] != self.name:
            raise ServiceError(404, error_body("NOT_FOUND", "文件不存在"))
        s = self.files
        if s["status"] is not None:
            raise ServiceError(s["status"], error_body("UNAVAILABLE", "文件暂不可用"))
        if s["html"]:
            return RawAnswer(200, "<!DOCTYPE html><html><body><h1>维护中</h1></body></html>",
                             content_type="text/html; charset=utf-8")
        cut = s["cut_after"]
        if cut is not None and s["cut_times"] is not None:
            if s["cut_times"] <= 0:
                cut = None
            else:
                s["cut_times"] -= 1
        size = self.size
        offset = _range_start(req.header("Range"))
        if offset is None or s["ignore_range"]:
            return FileAnswer(self.zip_path, content_length=not s["no_length"], cut_after=cut)
        if offset >= size:
            raise ServiceError(416, error_body("RANGE_NOT_SATISFIABLE", "请求范围无效"),
                               headers={"Content-Range": f"bytes */{size}"})
        return FileAnswer(self.zip_path, status=206, start=offset,
                          headers={"Content-Range": f"bytes {offset}-{size - 1}/{size}"},
                          content_length=not s["no_length"], cut_after=cut)


def _range_start(value: Optional[str]) -> Optional[int]:
    """N of an open range "bytes=N-"; None for no header or a form the host does not serve."""
    if not value or not value.startswith("bytes=") or not value.endswith("-"):
        return None
    text = value[len("bytes="):-1]
    return int(text) if text.isdigit() else None


def install_package(svc: LocalService, zip_path: Path, **switches) -> PackageHost:
    """Serve `zip_path` on `svc`: the signed address endpoint and the plain archive host.

    `switches` may hold `address={...}` and `files={...}` (see PackageHost).
    """
    host = PackageHost(svc, Path(zip_path), **switches)
    svc.state["package"] = host
    svc.add_route("GET", ADDRESS_PATH, host.address_answer)
    svc.add_route("GET", FILES_ROOT + "{name}", host.file_answer, auth=False)
    svc.add_route("GET", REDIRECT_ROOT + "{name}", host.redirect_answer, auth=False)
    return host


def copy_package(zip_path: Path, directory: Path) -> Path:
    """A copy of a package (tests that damage one keep the shared original intact)."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    out = directory / Path(zip_path).name
    shutil.copyfile(zip_path, out)
    return out


__all__ = ["ADDRESS_PATH", "BASE_MATRIX_DTYPE", "BENCHMARK_INDEX_CODES", "COMPONENT_FACTOR_NAMES",
           "HOSTILE", "FileAnswer", "PackageHost", "build_package", "copy_package",
           "damage_member", "hostile_package", "install_package", "package_payload", "schema",
           "write_store"]
