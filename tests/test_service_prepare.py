"""Data preparation through the local service: every state a data directory can be found
in, the completeness checks of the catalogue, the refresh to today and the summary log."""

import logging
import os
import pickle
import signal
import subprocess
from datetime import date, timedelta

import pandas as pd
import pytest

import tidewell
from tidewell.backtest import _service
from tidewell.backtest._prepare import BinaryPreparedDataStore
from tidewell.backtest._service import BacktestService
from tidewell.exceptions import TideError
from tests._service_fixtures import (BASE_KEYS, COMPONENT_KEYS, COMPONENT_NAMES, prepared_map,
                                     write_store)
from tests.conftest import TEST_KEY, TEST_SECRET, _running
from tests.service.market import get_market
from tests._pkg_kill import emptied_wrap, judge, leftovers, part_file, spawn, staging_folders
from tests.service.package import HOSTILE, build_package, hostile_package, install_package

INCOMPLETE = "回测基准数据包不完整,请删除回测数据目录后重新准备"
NO_CATALOGUE = "回测基准数据包解压后缺少元信息文件"
TAIL_FAILED = "回测数据增量更新失败:基准缺失或元信息不完整"
DAMAGED = "回测基准数据包损坏,无法解压"

TODAY = date.today()
START = TODAY - timedelta(days=120)
PAST = TODAY - timedelta(days=30)
FUTURE = TODAY + timedelta(days=20)
N_STOCKS = 20


def ymd(d) -> str:
    return d.strftime("%Y%m%d")


WRAP = "enviroment_data"


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """Packages of one market: ending a month ago (a refresh follows), the same inside one
    wrapping folder, and ending in 20 days."""
    root = tmp_path_factory.mktemp("packages")
    past = get_market(start=START, end=PAST, n_stocks=N_STOCKS)
    return {
        "past": build_package(root / "past", market=past),
        "wrapped": build_package(root / "wrapped", market=past, wrap=WRAP),
        "future": build_package(root / "future", market=get_market(start=START, end=FUTURE,
                                                                   n_stocks=N_STOCKS)),
    }


class Road:
    """The local service with the market endpoints and a package, the package's client
    initialised on it, and the service's data directory under tmp_path."""

    def __init__(self, svc, host, data_dir):
        self.svc, self.host, self.data_dir = svc, host, data_dir
        self.service = BacktestService(tidewell.singleton.get_instance().http)

    def paths(self):
        return [r.path for r in self.svc.requests]

    def downloads(self):
        return [p for p in self.paths() if p.startswith("/files/")]

    def factor_requests(self):
        return [p for p in self.paths() if p.endswith("/factors/stream")]


def make_road(tmp_path, monkeypatch, zip_path):
    from tests.service.endpoints import install

    data_dir = tmp_path / "home" / ".tidewell" / "backtest_data" / "enviroment_data"
    monkeypatch.setattr(_service, "_DEFAULT_DATA_DIR", data_dir)
    cm = _running(lambda svc: install(svc, get_market(start=START, n_stocks=N_STOCKS)))
    svc = cm.__enter__()
    host = install_package(svc, zip_path)
    tidewell.init(TEST_KEY, TEST_SECRET, svc.base_url, timeout=30.0)
    return Road(svc, host, data_dir), cm


def serving(tmp_path, monkeypatch, zip_path):
    r, cm = make_road(tmp_path, monkeypatch, zip_path)
    try:
        yield r
    finally:
        tidewell.close()
        cm.__exit__(None, None, None)


@pytest.fixture
def road(tmp_path, monkeypatch, packages):
    yield from serving(tmp_path, monkeypatch, packages["past"])


@pytest.fixture
def future_road(tmp_path, monkeypatch, packages):
    yield from serving(tmp_path, monkeypatch, packages["future"])


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger="tidewell")
    return caplog


def summary(caplog):
    """The summary lines as logged (header first), with the header's action word."""
    lines = [r.getMessage() for r in caplog.records if r.name == "tidewell"]
    heads = [i for i, line in enumerate(lines) if line.startswith("回测基准数据") and "各数据集" in line]
    assert len(heads) == 1, lines
    return lines[heads[0]:]


def close_dates(data_dir):
    meta = BinaryPreparedDataStore(data_dir).load_metadata()
    return meta["datasets"]["close_price"]["index"]


def recent_dates(n=10, end=None):
    end = end or TODAY - timedelta(days=10)
    return [d.strftime("%Y%m%d") for d in pd.bdate_range(end=end, periods=n)]


# --- the preparation state table -------------------------------------------------------


def test_empty_home_downloads_validates_and_refreshes(road, log):
    road.service.prepare_backtest_data()
    assert len(road.downloads()) == 1 and road.factor_requests()
    lines = summary(log)
    assert lines[0] == "回测基准数据已就绪并更新,各数据集最新日期:"
    assert "开始下载回测基准数据包" in log.text and "回测基准数据包下载完成" in log.text
    dates = close_dates(road.data_dir)
    market_days = [ymd(pd.Timestamp(d)) for d in get_market(start=START, n_stocks=N_STOCKS).days]
    assert dates[-1] == market_days[-1] > ymd(PAST)
    assert not (road.data_dir.parent / "temp" / "benchmark.part").exists()
    # the summary shows the catalogue after the update: 12 datasets, 5 masks, 3 benchmarks
    rows = lines[1:]
    assert len(rows) == 20
    assert rows[0] == f"  {'industry_matrix':<39}  {dates[-1]}"
    assert rows[12] == f"  {'成分股 ' + COMPONENT_NAMES[0]:<39}  {dates[-1]}"
    assert [r.split()[1] for r in rows[17:]] == ["000852", "000300", "000905"]
    assert all(r.startswith("  基准 ") for r in rows[17:])

    # a second call finds it complete and current up to its last two dates: refreshed again
    road.svc.clear_requests()
    log.clear()
    road.service.prepare_backtest_data()
    assert road.downloads() == [] and road.factor_requests()
    assert summary(log)[0] == "回测基准数据已更新,各数据集最新日期:"
    assert close_dates(road.data_dir) == dates


def test_future_package_needs_no_refresh(future_road, log):
    future_road.service.prepare_backtest_data()
    assert len(future_road.downloads()) == 1 and future_road.factor_requests() == []
    assert summary(log)[0] == "回测基准数据已就绪,各数据集最新日期:"
    future_road.svc.clear_requests()
    log.clear()
    future_road.service.prepare_backtest_data()
    assert future_road.svc.requests == []  # no request at all
    assert summary(log)[0] == "回测基准数据已是最新,各数据集最新日期:"


def test_store_ending_today_is_refreshed_from_its_second_to_last_date(road, log):
    dates = recent_dates(5, end=TODAY - timedelta(days=3)) + [ymd(TODAY)]
    write_store(road.data_dir, prepared_map(dates=dates))
    road.service.prepare_backtest_data()
    assert road.downloads() == []
    assert summary(log)[0] == "回测基准数据已更新,各数据集最新日期:"
    # one stored date of lookback before the second-to-last one
    first = road.svc.requests[0].json
    assert first["start_date"].replace("-", "") <= dates[-3]
    assert close_dates(road.data_dir)[:4] == dates[:4]


def test_incomplete_data_set_is_replaced(road, log):
    write_store(road.data_dir, prepared_map(components=COMPONENT_NAMES[:3]),
                components=COMPONENT_NAMES[:3])
    (road.data_dir / "notes.txt").write_text("mine")
    road.service.prepare_backtest_data()
    assert len(road.downloads()) == 1
    assert not (road.data_dir / "notes.txt").exists()
    assert summary(log)[0] == "回测基准数据已就绪并更新,各数据集最新日期:"
    meta = BinaryPreparedDataStore(road.data_dir).load_metadata()
    assert set(BASE_KEYS + COMPONENT_KEYS) <= set(meta["datasets"])


def test_directory_without_catalogue_is_extracted_over(road, log):
    road.data_dir.mkdir(parents=True)
    (road.data_dir / "notes.txt").write_text("mine")
    road.service.prepare_backtest_data()
    assert (road.data_dir / "notes.txt").read_text() == "mine"
    assert summary(log)[0] == "回测基准数据已就绪并更新,各数据集最新日期:"


def test_failed_tail_update_leaves_the_catalogue(road, log):
    # the store knows one benchmark; the refresh brings three
    write_store(road.data_dir, prepared_map(dates=recent_dates(), benchmarks=("000852",)))
    before = (road.data_dir / "metadata.pkl").read_bytes()
    with pytest.raises(TideError) as info:
        road.service.prepare_backtest_data()
    assert str(info.value) == TAIL_FAILED
    assert info.value.status_code is None and info.value.code is None
    assert (road.data_dir / "metadata.pkl").read_bytes() == before
    assert road.downloads() == []
    assert not [r for r in log.records if "各数据集最新日期" in r.getMessage()]
    loaded = BacktestService(None).load_backtest_data()
    assert list(loaded.data["close_price"].index) == recent_dates()


def test_failed_build_leaves_the_store(road, log):
    from tests.service.server import ServiceError, error_body

    def failing(req):
        raise ServiceError(500, error_body("INTERNAL", "因子查询失败"))

    write_store(road.data_dir, prepared_map(dates=recent_dates()))
    before = {p.name: p.read_bytes() for p in road.data_dir.iterdir()}
    road.svc.add_route("POST", "/api/v1/factors/stream", failing)
    with pytest.raises(TideError) as info:
        road.service.prepare_backtest_data()
    assert info.value.status_code == 500
    assert {p.name: p.read_bytes() for p in road.data_dir.iterdir()} == before


def test_unreadable_catalogue_changes_nothing(road):
    road.data_dir.mkdir(parents=True)
    (road.data_dir / "metadata.pkl").write_bytes(b"not a pickle")
    with pytest.raises(Exception) as info:
        road.service.prepare_backtest_data()
    assert not isinstance(info.value, TideError)
    assert road.svc.requests == []
    assert (road.data_dir / "metadata.pkl").read_bytes() == b"not a pickle"


def test_failed_download_is_reported_and_resumable(road):
    road.host.files.update(status=503)
    with pytest.raises(TideError, match="下载回测基准数据失败"):
        road.service.prepare_backtest_data()
    assert not (road.data_dir / "metadata.pkl").exists()
    road.host.files.update(status=None)
    road.service.prepare_backtest_data()
    assert close_dates(road.data_dir)


def clean_preparation(road, data_dir):
    """The data that a preparation left alone from start to end loads."""
    _service._DEFAULT_DATA_DIR = data_dir
    try:
        road.service.prepare_backtest_data()
        return road.service.load_backtest_data().data
    finally:
        _service._DEFAULT_DATA_DIR = road.data_dir


def kill_preparation(road, packages, child_env, at, sig):
    """A preparation in a child that sends itself `sig` at the moment `at` (see
    tests/_pkg_kill.py); the moments of a lift are met with the wrapped package."""
    if at in ("lifting", "lifted"):
        road.host.serve(packages["wrapped"])
    child = spawn(road.svc.base_url, road.data_dir, TEST_KEY, TEST_SECRET, stage_signal=sig,
                  at=at, env=child_env, stderr=subprocess.PIPE)
    _, err = child.communicate(timeout=120)
    assert child.returncode == -getattr(signal, sig), err.decode(errors="replace")


@pytest.mark.parametrize("sig", ["SIGKILL", "SIGINT"])
@pytest.mark.parametrize("at", ["staging", "lifting"])
def test_preparation_killed_while_unpacking_heals_on_the_next_call(road, packages, tmp_path,
                                                                   child_env, at, sig):
    """Killed the moment the staging folder appears, or (a package wrapped in one folder)
    the moment the first entry of that folder has been lifted to the top."""
    kill_preparation(road, packages, child_env, at, sig)
    assert not (road.data_dir / "metadata.pkl").exists()
    if at == "staging":
        # what used to wedge: the whole archive as the part file, staging, no catalogue
        assert part_file(road.data_dir).stat().st_size == road.host.size
        assert staging_folders(road.data_dir)
        ranges = [f"bytes={road.host.size}-"]
    else:
        # what used to wedge: a lifted store file beside the folder that keeps the rest
        top = sorted(p.name for p in road.data_dir.iterdir())
        assert len(top) == 2 and WRAP in top
        assert (road.data_dir / WRAP / "metadata.pkl").exists()
        assert leftovers(road.data_dir) == []
        ranges = [None]

    reference = clean_preparation(road, tmp_path / "clean" / "enviroment_data")
    road.svc.clear_requests()
    assert judge(road.service, road.data_dir, reference, tries=1) == "recovered"
    assert [r.header("Range") for r in road.host.file_requests()] == ranges
    assert not (road.data_dir / WRAP).exists()


def tree(root):
    """Every path under `root`, relative to it."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("sig", ["SIGKILL", "SIGINT"])
@pytest.mark.parametrize("at", ["catalogue", "lifted"])
def test_preparation_killed_once_the_catalogue_stands_leaves_nothing(road, packages, tmp_path,
                                                                    child_env, at, sig):
    """Killed the moment the catalogue has landed from the staging folder (the whole archive
    still in the part file), or (a package wrapped in one folder) the moment the lift's last
    move has put it at the top (the emptied folder still there). The store is complete, so
    the next preparation downloads nothing; it clears what the kill left itself."""
    kill_preparation(road, packages, child_env, at, sig)
    assert (road.data_dir / "metadata.pkl").is_file()
    if at == "catalogue":
        assert part_file(road.data_dir).stat().st_size == road.host.size
        # Ctrl-C lets the unpacking remove its staging folder; a kill does not
        staging = staging_folders(road.data_dir)
        assert [list(p.iterdir()) for p in staging] == ([[]] if sig == "SIGKILL" else [])
    else:
        assert not part_file(road.data_dir).exists()
        assert emptied_wrap(road.data_dir) == [road.data_dir / WRAP]

    clean = tmp_path / "clean" / "enviroment_data"
    reference = clean_preparation(road, clean)
    road.svc.clear_requests()
    assert judge(road.service, road.data_dir, reference, tries=1) == "recovered"
    assert road.downloads() == [] and road.factor_requests()
    # the data directory and "temp" beside it hold what a clean preparation leaves
    assert tree(road.data_dir.parent) == tree(clean.parent)
    assert "temp" in tree(clean.parent) and not tree(clean.parent / "temp")


def _entry(path):
    """What stands at `path` itself: a link and its target, a folder, a file and its bytes."""
    if path.is_symlink():
        return ("link", str(path.readlink()))
    if path.is_dir():
        return ("dir",)
    return ("file", path.read_bytes())


D = "enviroment_data"
LINK_TO_FILE, LINK_TO_DIR = object(), object()


@pytest.mark.parametrize("mine", [
    # names like the part file's, and its name where no download puts it
    {"temp/benchmark.part.bak": b"b", "temp/benchmark": b"b", "temp/old/benchmark.part": b"b",
     f"{D}/benchmark.part": b"b"},
    # the part file's name, but no file of ours
    {"temp/benchmark.part": LINK_TO_FILE},
    {"temp/benchmark.part/kept": b"k"},
    # names like the staging folders', and a staging name that is a file
    {f"{D}/.unpack": None, f"{D}/.unpack-": None, f"{D}/.unpack-ABCDEFGH": None,
     f"{D}/unpack-abcdefgh": None, f"{D}/.unpack-abc.efgh": None, f"{D}/.Unpack-abcdefgh": None,
     f"{D}/.unpack-abcdefgh": b"a file", f"{D}/sub/.unpack-abcdefgh": None},
    # a staging name that is a link to a folder of one's own
    {f"{D}/.unpack-abcdefgh": LINK_TO_DIR},
    # a folder named like the wrapping one that holds something, or is a link
    {f"{D}/{D}/notes.txt": b"n"},
    {f"{D}/{D}/.hidden": b"h"},
    {f"{D}/{D}": LINK_TO_DIR},
    # empty folders of other names
    {f"{D}/data": None, f"{D}/{D}.old": None, f"{D}/.{D}": None},
])
def test_a_complete_store_keeps_the_users_own_files(future_road, tmp_path, mine):
    """Beside a complete store only the exact leftovers go, and only where they are ours."""
    r = future_road
    r.service.prepare_backtest_data()
    top = r.data_dir.parent
    outside = tmp_path / "outside"
    (outside / "folder").mkdir(parents=True)
    (outside / "folder" / "keep.txt").write_bytes(b"mine")
    (outside / "file").write_bytes(b"mine")
    for name, what in mine.items():
        path = top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if what is LINK_TO_FILE:
            path.symlink_to(outside / "file")
        elif what is LINK_TO_DIR:
            path.symlink_to(outside / "folder", target_is_directory=True)
        elif what is None:
            path.mkdir()
        else:
            path.write_bytes(what)
    # the real leftovers, where the user's entries leave room for them
    ours = [top / f"{D}/.unpack-q1w2_3r4"]
    if not any(n.startswith("temp/benchmark.part/") or n == "temp/benchmark.part" for n in mine):
        ours.append(part_file(r.data_dir))
        ours[-1].write_bytes(b"PK\x03\x04 the archive")
    if not any(n == f"{D}/{D}" or n.startswith(f"{D}/{D}/") for n in mine):
        ours.append(top / f"{D}/{D}")
        ours[-1].mkdir()
    ours[0].mkdir()
    (ours[0] / ".catalogue-0").write_bytes(b"staged")
    theirs = {p: _entry(p) for p in sorted(top.rglob("*")) if p not in ours
              and p.parent not in ours}
    outside_before = tree(outside)

    r.svc.clear_requests()
    r.service.prepare_backtest_data()
    assert r.svc.requests == []
    assert [p for p in ours if os.path.lexists(p)] == []
    assert {p: _entry(p) for p in sorted(top.rglob("*"))} == theirs
    assert tree(outside) == outside_before
    assert (outside / "folder" / "keep.txt").read_bytes() == b"mine"


@pytest.mark.parametrize("kind", HOSTILE)
def test_hostile_package_then_a_good_one(road, packages, tmp_path, kind):
    hostile = hostile_package(packages["past"], kind, tmp_path / "hostile")
    road.host.serve(hostile)
    with pytest.raises(TideError) as info:
        road.service.prepare_backtest_data()
    assert str(info.value) == DAMAGED and info.value.__cause__ is not None
    assert leftovers(road.data_dir) == []

    road.host.serve(packages["future"])
    assert packages["future"].stat().st_size != hostile.stat().st_size
    road.service.prepare_backtest_data()
    assert leftovers(road.data_dir) == []
    assert close_dates(road.data_dir)[-1] > ymd(TODAY)


def test_front_end_prepares_and_loads(road):
    tidewell.prepare_backtest_data()
    data = tidewell.load_backtest_data()
    assert list(data.data["close_price"].index) == close_dates(road.data_dir)
    assert tidewell.singleton.get_instance().backtest_service._http is \
        tidewell.singleton.get_instance().http


# --- completeness checks and the summary, on written catalogues -------------------------


def catalogue_store(tmp_path, metadata):
    store = BinaryPreparedDataStore(tmp_path / "store")
    store.store_dir.mkdir(parents=True, exist_ok=True)
    with open(store.metadata_path, "wb") as f:
        pickle.dump(metadata, f)
    return store


def complete_catalogue():
    datasets = {k: {"index": ["20240102", "20240103"]} for k in BASE_KEYS + COMPONENT_KEYS}
    datasets["benchmark_000852"] = {"index": ["20240102", "20240103"]}
    return {"datasets": datasets, "benchmarks": {"000852": "benchmark_000852"}}


def without(meta, *keys):
    meta["datasets"] = {k: v for k, v in meta["datasets"].items() if k not in keys}
    return meta


REQUIRED = ["close_price", "open_price", "can_buy_stock", "cant_sell_stock"]


@pytest.mark.parametrize("change,missing,valid", [
    (lambda m: m, [], True),
    (lambda m: {}, ["close_price 索引为空"] + REQUIRED + ["benchmarks"] + COMPONENT_KEYS, False),
    # a catalogue that unpickles to None holds nothing
    (lambda m: None, ["close_price 索引为空"] + REQUIRED + ["benchmarks"] + COMPONENT_KEYS, False),
    (lambda m: {**m, "datasets": {**m["datasets"], "close_price": {"index": []}}},
     ["close_price 索引为空"], False),
    (lambda m: without(m, "close_price"), ["close_price 索引为空", "close_price"], False),
    (lambda m: without(m, COMPONENT_KEYS[3]), [COMPONENT_KEYS[3]], True),
    (lambda m: {**m, "benchmarks": {}}, ["benchmarks"], False),
    (lambda m: without(m, "sell_price", "industry_matrix", "benchmark_000852"), [], True),
    (lambda m: without(m, "open_price", "cant_sell_stock"), ["open_price", "cant_sell_stock"],
     False),
])
def test_completeness_checks(tmp_path, change, missing, valid):
    store = catalogue_store(tmp_path, change(complete_catalogue()))
    assert BacktestService._find_missing_datasets(store) == missing
    if valid:
        assert BacktestService._validate_metadata(store) is None
    else:
        with pytest.raises(TideError) as info:
            BacktestService._validate_metadata(store)
        assert str(info.value) == INCOMPLETE


def test_validation_without_a_catalogue(tmp_path):
    store = BinaryPreparedDataStore(tmp_path / "store")
    with pytest.raises(TideError) as info:
        BacktestService._validate_metadata(store)
    assert str(info.value) == NO_CATALOGUE


@pytest.mark.parametrize("meta,rows", [
    ({}, []),
    (None, []),
    ({"datasets": {"close_price": {"index": ["20240102", "20240103"]},
                   "open_price": {"index": []},
                   "component__x_component__y": {"index": ["20240103"]},
                   "benchmark_000852": {"index": ["20240103"]},
                   "benchmark_000300": {"index": ["20240104"]},
                   "can_buy_stock": {}},
      "benchmarks": {"000852": "benchmark_000852", "000905": "benchmark_000905"}},
     [("close_price", "20240103"), ("open_price", "(空)"), ("成分股 x_y", "20240103"),
      ("benchmark_000300", "20240104"), ("can_buy_stock", "(空)"),
      ("基准 000852", "20240103"), ("基准 000905", "(空)")]),
])
def test_summary_lines(tmp_path, log, meta, rows):
    BacktestService._log_dataset_summary(catalogue_store(tmp_path, meta), action="已更新")
    lines = summary(log)
    assert lines[0] == "回测基准数据已更新,各数据集最新日期:"
    width = max((len(label) for label, _ in rows), default=0)
    assert lines[1:] == [f"  {label:<{width}}  {day}" for label, day in rows]
    records = [r for r in log.records if r.name == "tidewell"][1:]
    assert all(r.msg == "  %-*s  %s" and r.args[0] == width for r in records)


def test_summary_width_of_the_schema(tmp_path, log):
    meta = complete_catalogue()
    BacktestService._log_dataset_summary(catalogue_store(tmp_path, without(
        meta, *COMPONENT_KEYS)), action="已就绪")
    assert summary(log)[1] == "  " + "industry_matrix".ljust(25) + "  20240103"


def test_summary_argument_rules(tmp_path, log):
    store = catalogue_store(tmp_path, {"datasets": {"close_price": {"index": [20240103]}}})
    with pytest.raises(TypeError, match="needs keyword-only argument action"):
        BacktestService._log_dataset_summary(store)
    with pytest.raises(TypeError, match="Argument 'action' has incorrect type"):
        BacktestService._log_dataset_summary(store, action=1)
    with pytest.raises(TypeError, match="Expected str, got int"):
        BacktestService._log_dataset_summary(store, action="已更新")
    assert not log.records


def test_refresh_guards(tmp_path, log):
    svc = BacktestService(None)
    with pytest.raises(TypeError, match="needs keyword-only argument after_download"):
        svc._refresh_to_latest(catalogue_store(tmp_path, {"datasets": {}}))
    with pytest.raises(TideError) as info:
        svc._refresh_to_latest(catalogue_store(tmp_path, {"datasets": {"close_price": {}}}),
                               after_download=False)
    assert str(info.value) == INCOMPLETE
    for empty in ({}, None):
        with pytest.raises(KeyError, match="datasets"):
            svc._refresh_to_latest(catalogue_store(tmp_path, empty), after_download=True)
    future = [ymd(TODAY + timedelta(days=1)), ymd(TODAY + timedelta(days=2))]
    svc._refresh_to_latest(catalogue_store(tmp_path, {
        "datasets": {"close_price": {"index": future}}}), after_download=[1])
    assert summary(log)[0] == "回测基准数据已就绪,各数据集最新日期:"
