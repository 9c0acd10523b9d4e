"""The benchmark package download: address, resumable transfer, progress bar, log lines."""

from __future__ import annotations

import logging
import zipfile
from datetime import date, timedelta
from pathlib import Path

import httpx
import numpy as np
import pytest

from tests.service.package import (
    ADDRESS_PATH, CATALOGUE, build_package, damage_member, install_package)
from tests.test_http_transport import unused_port
from tidewell.backtest import _pkg
from tidewell.exceptions import NetworkError, TideError

SERVICE_HEADERS = ("X-Api-Key", "X-Sdk-Version", "X-Timestamp", "X-Nonce", "X-Signature")
MISSING_URL = "服务端未返回有效的回测基准数据下载地址"
DAMAGED = "回测基准数据包损坏,无法解压"


@pytest.fixture
def data_dir(tmp_path) -> Path:
    return tmp_path / "home" / "backtest_data"


def part_of(data_dir: Path) -> Path:
    return data_dir.parent / "temp" / "benchmark.part"


def assert_unpacked(data_dir: Path, zip_path: Path) -> None:
    """Every member of the archive stands in the data directory with the same bytes."""
    with zipfile.ZipFile(zip_path) as zf:
        names = [n for n in zf.namelist() if not n.endswith("/")]
        assert names
        for name in names:
            assert (data_dir / name).read_bytes() == zf.read(name), name


class BarRecorder:
    """Stands in for tqdm: keeps its settings and every advance."""

    made: list = []

    def __init__(self, **kwargs) -> None:
        self.kwargs = kwargs
        self.updates: list = []
        self.closed = False
        BarRecorder.made.append(self)

    def update(self, n) -> None:
        self.updates.append(n)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    BarRecorder.made = []
    monkeypatch.setattr(_pkg, "tqdm", BarRecorder)
    return BarRecorder.made


def test_happy_path_logs_unpacks_and_keeps_service_headers_away(
        client, package_service, data_dir, caplog, bars):
    caplog.set_level(logging.INFO, logger="tidewell")
    out = _pkg.download_benchmark_package(client, str(data_dir))

    assert out == data_dir and isinstance(out, Path)
    assert_unpacked(data_dir, package_service.zip_path)
    assert not part_of(data_dir).exists() and part_of(data_dir).parent.is_dir()
    assert [r.getMessage() for r in caplog.records if r.name == "tidewell"] == [
        "开始下载回测基准数据包", "回测基准数据包下载完成"]

    address, download = package_service.svc.requests
    assert address.path == ADDRESS_PATH and address.raw_query == ""
    assert all(address.header(h) for h in SERVICE_HEADERS)
    assert download.path == "/files/benchmark.zip"
    names = {n.lower() for n in download.header_names()}
    assert not names & {h.lower() for h in SERVICE_HEADERS}
    assert "range" not in names

    (bar,) = bars
    assert bar.kwargs == {
        "total": package_service.size, "initial": 0, "unit": "B", "unit_scale": True,
        "unit_divisor": 1024, "desc": "下载基准数据",
        "bar_format": "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
        "mininterval": 1.0,
    }
    assert sum(bar.updates) == package_service.size and bar.closed


def test_store_of_the_package_loads_with_every_dataset(client, package_service, data_dir):
    from tidewell.backtest._store import BinaryPreparedDataStoreBase

    from tests.service.package import schema

    _pkg.download_benchmark_package(client, data_dir)
    store = BinaryPreparedDataStoreBase(data_dir, schema(), 1, "float64")
    meta = store.load_metadata()
    assert list(meta["datasets"])[:17] == list(schema())
    assert list(meta["benchmarks"]) == ["000852", "000300", "000905"]
    payload = store.load()
    data = payload["data"]
    assert data["can_buy_stock"].dtypes.unique().tolist() == [bool]
    assert data["close_price"].index[-1] == "20240329"
    assert set(data["benchmark_dict"]) == {"000852", "000300", "000905"}
    # per-share corporate actions: a split "to 13 per 10" is 1.3, never 13
    splits = data["rq_get_split"].to_numpy()
    splits = splits[~np.isnan(splits)]
    assert ((splits > 1.0) & (splits <= 2.0)).all()
    closes = data["close_price"].to_numpy()
    assert np.array_equal(np.isnan(data["close_price_valid"].to_numpy()), np.isnan(closes))


class LogRecorder:
    def __init__(self, seen: list, data_dir: Path) -> None:
        self.seen, self.data_dir = seen, data_dir

    def info(self, *args) -> None:
        self.seen.append(("log", self, args, part_of(self.data_dir).exists()))


def test_steps_run_in_order_through_the_module(client, package_service, data_dir, monkeypatch):
    """Each step goes through the module's current names: the directories before the first
    log line, the part file gone before the last, the logger of that moment logging it."""
    seen: list = []
    first, second = LogRecorder(seen, data_dir), LogRecorder(seen, data_dir)
    monkeypatch.setattr(_pkg, "logger", first)

    def stream(url, dest):
        seen.append(("stream", url, dest, data_dir.is_dir() and dest.parent.is_dir()))
        dest.write_bytes(b"zip")

    def extract(archive, store_dir):
        seen.append(("extract", archive, store_dir, archive.read_bytes()))
        monkeypatch.setattr(_pkg, "logger", second)

    monkeypatch.setattr(_pkg, "_stream_download", stream)
    monkeypatch.setattr(_pkg, "_extract_zip", extract)
    assert _pkg.download_benchmark_package(client, data_dir) == data_dir
    part = part_of(data_dir)
    assert seen == [("log", first, ("开始下载回测基准数据包",), False),
                    ("stream", package_service.url, part, True),
                    ("extract", part, data_dir, b"zip"),
                    ("log", second, ("回测基准数据包下载完成",), False)]


def test_home_relative_directory_is_expanded(client, package_service, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    out = _pkg.download_benchmark_package(client, "~/.tw/backtest_data")
    assert out == tmp_path / ".tw" / "backtest_data"
    assert (out / CATALOGUE).is_file() and (tmp_path / ".tw" / "temp").is_dir()


def test_module_constants():
    assert _pkg._BENCHMARK_DATA_PATH == "/api/v1/backtest-data/benchmark-data"
    assert (_pkg._CONTENT_TYPE_ZIP, _pkg._DOWNLOAD_CHUNK_SIZE) == ("application/zip", 1048576)
    assert (_pkg._TEMP_DIR_NAME, _pkg._PART_FILE_NAME) == ("temp", "benchmark.part")
    t = _pkg._DOWNLOAD_TIMEOUT
    assert isinstance(t, httpx.Timeout)
    assert (t.connect, t.read, t.write, t.pool) == (10.0, 300.0, 300.0, 300.0)


def test_cut_transfer_resumes_from_the_part_file(client, package_service, data_dir, monkeypatch,
                                                 caplog):
    caplog.set_level(logging.INFO, logger="tidewell")
    monkeypatch.setattr(_pkg, "_DOWNLOAD_CHUNK_SIZE", 4096)
    package_service.files.update(cut_after=3 * 4096 + 100, cut_times=1)

    with pytest.raises(NetworkError) as info:
        _pkg.download_benchmark_package(client, data_dir)
    assert str(info.value) == "下载回测基准数据失败: 网络错误"
    assert [r.getMessage() for r in caplog.records if r.name == "tidewell"] == [
        "开始下载回测基准数据包"]
    assert isinstance(info.value.cause, httpx.HTTPError) and info.value.__cause__ is info.value.cause
    assert part_of(data_dir).stat().st_size == 3 * 4096
    assert not (data_dir / CATALOGUE).exists()

    _pkg.download_benchmark_package(client, data_dir)
    last = package_service.file_requests()[-1]
    assert last.header("Range") == f"bytes={3 * 4096}-"
    assert_unpacked(data_dir, package_service.zip_path)
    assert not part_of(data_dir).exists()


@pytest.mark.parametrize("ignore_range, status, initial", [(False, 206, 300), (True, 200, 0)])
def test_stream_download_appends_on_206_and_restarts_on_200(
        package_service, tmp_path, bars, ignore_range, status, initial):
    package_service.files["ignore_range"] = ignore_range
    archive = package_service.zip_path.read_bytes()
    part = tmp_path / "benchmark.part"
    part.write_bytes(archive[:300] if status == 206 else b"x" * 300)

    assert _pkg._stream_download(url=package_service.url, dest=part) is True

    assert part.read_bytes() == archive
    assert package_service.file_requests()[-1].header("Range") == "bytes=300-"
    (bar,) = bars
    assert bar.kwargs["initial"] == initial and bar.kwargs["total"] == len(archive)
    assert sum(bar.updates) == len(archive) - initial


def test_no_content_length_and_redirect(package_service, tmp_path, bars):
    package_service.files.update(no_length=True, redirect=True)
    part = tmp_path / "benchmark.part"
    # without a length the end of the body is not known to be the end of the archive
    assert _pkg._stream_download(package_service.svc.url("/moved/benchmark.zip"), part) is False
    assert part.read_bytes() == package_service.zip_path.read_bytes()
    assert bars[0].kwargs["total"] is None and bars[0].kwargs["initial"] == 0
    assert [r.path for r in package_service.file_requests()] == [
        "/moved/benchmark.zip", "/files/benchmark.zip"]


@pytest.mark.parametrize("status, held", [
    (404, None), (404, b""), (500, b"PK-partial-bytes"), (503, None), (416, None)])
def test_error_status_leaves_the_part_file_as_it_was(package_service, tmp_path, bars, status,
                                                     held):
    part = tmp_path / "benchmark.part"
    if held is not None:
        part.write_bytes(held)
    package_service.files["status"] = status

    with pytest.raises(NetworkError) as info:
        _pkg._stream_download(package_service.url, part)
    assert str(info.value) == f"下载回测基准数据失败: HTTP {status}"
    assert isinstance(info.value.cause, httpx.HTTPStatusError)
    assert info.value.__cause__ is info.value.cause
    assert (part.read_bytes() if part.exists() else None) == held
    assert bars == []


@pytest.mark.parametrize("extra, restarted", [
    (b"", False),        # the part file is the whole archive: nothing to fetch
    (b"stale", True),    # longer than the archive: another package's, started again
])
def test_416_to_a_resumed_request(package_service, tmp_path, bars, extra, restarted):
    archive = package_service.zip_path.read_bytes()
    part = tmp_path / "benchmark.part"
    part.write_bytes(archive + extra)

    assert _pkg._stream_download(package_service.url, part) is True
    assert part.read_bytes() == archive
    ranges = [r.header("Range") for r in package_service.file_requests()]
    assert ranges == [f"bytes={len(archive + extra)}-"] + ([None] if restarted else [])
    assert [(b.kwargs["initial"], sum(b.updates)) for b in bars] == (
        [(0, len(archive))] if restarted else [])


def test_416_without_the_length_starts_again(package_service, tmp_path):
    """A 416 that does not say the part file is whole drops it; a failure of the fresh
    request is reported as any failed download."""
    part = tmp_path / "benchmark.part"
    part.write_bytes(b"x" * 300)
    package_service.files["status"] = 416
    with pytest.raises(NetworkError, match="^下载回测基准数据失败: HTTP 416$"):
        _pkg._stream_download(package_service.url, part)
    assert not part.exists()
    assert [r.header("Range") for r in package_service.file_requests()] == ["bytes=300-", None]


@pytest.mark.parametrize("url", [f"http://127.0.0.1:{unused_port()}/files/x.zip",
                                 "ftp://127.0.0.1/x.zip"])
def test_transport_failures_are_network_errors(tmp_path, url):
    part = tmp_path / "benchmark.part"
    with pytest.raises(NetworkError) as info:
        _pkg._stream_download(url, part)
    assert str(info.value) == "下载回测基准数据失败: 网络错误"
    assert isinstance(info.value.__cause__, httpx.HTTPError)
    assert not part.exists()


def test_url_must_be_text(tmp_path):
    with pytest.raises(TypeError, match=r"^Argument 'url' has incorrect type "
                                        r"\(expected str, got bytes\)$"):
        _pkg._stream_download(b"http://127.0.0.1/x.zip", tmp_path / "p")


@pytest.mark.parametrize("address, message", [
    ({"mode": "missing"}, MISSING_URL),
    ({"mode": "blank"}, MISSING_URL),
    ({"mode": "null"}, MISSING_URL),
    ({"mode": "empty"}, MISSING_URL),
    ({"mode": "missing", "content_type": "text/html"}, MISSING_URL),
    ({"content_type": "application/x-tar"}, "不支持的回测基准数据包格式: application/x-tar"),
    ({"content_type": " Application/Zip "}, "不支持的回测基准数据包格式: Application/Zip"),
    ({"content_type": "application/zip; charset=utf-8"},
     "不支持的回测基准数据包格式: application/zip; charset=utf-8"),
])
def test_unusable_address_answers_touch_nothing(client, package_service, data_dir, address,
                                                message):
    package_service.address.update(address)
    with pytest.raises(TideError) as info:
        _pkg.download_benchmark_package(client, data_dir)
    assert type(info.value) is TideError and str(info.value) == message
    assert not data_dir.parent.exists()
    assert package_service.file_requests() == []


@pytest.mark.parametrize("address", [
    {"content_type": None}, {"content_type": ""}, {"content_type": "  application/zip\t"},
    {"url_padding": "  \n"}, {"extra": {"size": 1, "sha256": "ab"}},
])
def test_accepted_address_answers(client, package_service, data_dir, address):
    package_service.address.update(address)
    _pkg.download_benchmark_package(client, data_dir)
    assert (data_dir / CATALOGUE).is_file()


@pytest.mark.parametrize("address", [
    {"mode": "list"}, {"mode": "text"},
    # present but not text: neither counts as absent
    {"extra": {"download_url": None}}, {"extra": {"content_type": None}},
    {"extra": {"content_type": 1}},
    {"status": 500}, {"status": 401, "code": "INVALID_API_KEY"}])
def test_odd_or_failed_address_request_fails_before_the_disk(client, package_service, data_dir,
                                                             address):
    package_service.address.update(address)
    with pytest.raises(Exception) as info:
        _pkg.download_benchmark_package(client, data_dir)
    if address.get("status"):
        assert isinstance(info.value, TideError) and info.value.status_code == address["status"]
    else:
        assert not isinstance(info.value, TideError)
    assert not data_dir.parent.exists()


def test_html_page_in_place_of_the_archive(client, package_service, data_dir):
    package_service.files["html"] = True
    with pytest.raises(TideError, match=f"^{DAMAGED}$") as info:
        _pkg.download_benchmark_package(client, data_dir)
    assert isinstance(info.value.__cause__, zipfile.BadZipFile)
    assert not part_of(data_dir).exists()
    assert list(data_dir.iterdir()) == []
    # the page is not kept as the start of a part file: the next call fetches the archive whole
    package_service.files["html"] = False
    _pkg.download_benchmark_package(client, data_dir)
    assert (data_dir / "metadata.pkl").exists()
    assert package_service.file_requests()[-1].header("Range") is None


def test_damaged_member_leaves_no_catalogue_and_no_part_file(client, service, tmp_path,
                                                             data_dir):
    zip_path = build_package(tmp_path / "pkg", n_stocks=20, compression=zipfile.ZIP_STORED,
                             start=date(2024, 1, 1), last_date=date(2024, 2, 29))
    damage_member(zip_path, "prev_close.dat", "crc")
    host = install_package(service, zip_path)
    with pytest.raises(TideError, match=f"^{DAMAGED}$"):
        _pkg.download_benchmark_package(client, data_dir)
    assert list(data_dir.iterdir()) == []
    assert not part_of(data_dir).exists()
    # the next call downloads the archive again from its start, not a range past its end
    with pytest.raises(TideError, match=f"^{DAMAGED}$"):
        _pkg.download_benchmark_package(client, data_dir)
    assert host.file_requests()[-1].header("Range") is None


def test_no_length_host_cutting_early_is_resumed(client, package_service, data_dir):
    """A body cut short without a length looks complete to the transfer; the archive then
    fails to open, and the part file is kept for the next call to resume."""
    size, third = package_service.size, -(-package_service.size // 3)
    package_service.files.update(no_length=True, cut_after=third)
    for held in (third, 2 * third):
        with pytest.raises(TideError, match=f"^{DAMAGED}$"):
            _pkg.download_benchmark_package(client, data_dir)
        assert part_of(data_dir).stat().st_size == held
    _pkg.download_benchmark_package(client, data_dir)
    assert [r.header("Range") for r in package_service.file_requests()] == [
        None, f"bytes={third}-", f"bytes={2 * third}-"]
    assert 2 * third < size
    assert_unpacked(data_dir, package_service.zip_path)
    assert not part_of(data_dir).exists()


def test_illegal_member_keeps_the_part_file(client, service, tmp_path, data_dir):
    zip_path = tmp_path / "pkg" / "benchmark.zip"
    zip_path.parent.mkdir()
    with zipfile.ZipFile(zip_path, "w") as zf:
        zf.writestr(CATALOGUE, b"catalogue")
        zf.writestr("../x", b"evil")
    host = install_package(service, zip_path)
    for _ in range(2):  # the second call finds the whole archive (416) and meets the name again
        with pytest.raises(TideError, match=r"^回测基准数据包含非法路径条目: \.\./x$"):
            _pkg.download_benchmark_package(client, data_dir)
        assert part_of(data_dir).read_bytes() == zip_path.read_bytes()
    assert [r.header("Range") for r in host.file_requests()] == [None, f"bytes={host.size}-"]
    assert list(data_dir.iterdir()) == [] and not (tmp_path / "home" / "x").exists()


@pytest.mark.parametrize("target", ["outside.bin", "missing.bin"])
def test_link_at_the_part_file_path_is_not_followed(client, package_service, tmp_path, data_dir,
                                                    target):
    outside = tmp_path / target
    if target == "outside.bin":
        outside.write_bytes(b"o" * 90)
    part_of(data_dir).parent.mkdir(parents=True)
    part_of(data_dir).symlink_to(outside)
    before = sorted(p.name for p in tmp_path.iterdir())

    with pytest.raises(OSError) as info:
        _pkg.download_benchmark_package(client, data_dir)
    assert not isinstance(info.value, TideError)
    assert (outside.read_bytes() if outside.exists() else None) == (
        b"o" * 90 if target == "outside.bin" else None)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert package_service.file_requests() == [] and part_of(data_dir).is_symlink()


@pytest.mark.parametrize("days_ahead", [-40, 40])
def test_package_last_date_is_configurable(tmp_path, days_ahead):
    from tidewell.backtest._store import BinaryPreparedDataStoreBase

    from tests.service.package import schema

    last = date.today() + timedelta(days=days_ahead)
    zip_path = build_package(tmp_path / "pkg", n_stocks=20, start=last - timedelta(days=60),
                             last_date=last)
    store_dir = tmp_path / "store"
    store_dir.mkdir()
    _pkg._extract_zip(zip_path, store_dir)
    meta = BinaryPreparedDataStoreBase(store_dir, schema(), 1, "float64").load_metadata()
    stored_last = meta["datasets"]["close_price"]["index"][-1]
    assert last - timedelta(days=12) <= date.fromisoformat(
        f"{stored_last[:4]}-{stored_last[4:6]}-{stored_last[6:]}") <= last


def test_wrapped_package_is_lifted_by_flatten(client, service, tmp_path, data_dir):
    zip_path = build_package(tmp_path / "pkg", n_stocks=20, wrap="enviroment_data",
                             start=date(2024, 1, 1), last_date=date(2024, 2, 29))
    install_package(service, zip_path)
    out = _pkg.download_benchmark_package(client, data_dir)
    assert [p.name for p in out.iterdir()] == ["enviroment_data"]
    _pkg.flatten_single_subdir(out)
    with zipfile.ZipFile(zip_path) as zf:
        expected = sorted(n.split("/", 1)[1] for n in zf.namelist() if not n.endswith("/"))
    assert sorted(p.name for p in out.iterdir()) == expected
