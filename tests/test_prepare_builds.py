"""Builds through the front end (tidewell.init) against the local service: the full and
incremental request plans, fallbacks and what each costs, the derivations, masks,
benchmark series and the payload's form."""

from datetime import date

import numpy as np
import pandas as pd
import pytest

import tidewell
import tidewell.backtest._prepare as prep
from tidewell.backtest._prepare import GroupPreparedDataBuilder as Builder
from tidewell.exceptions import NetworkError, TideError
from tests.conftest import TEST_KEY, TEST_SECRET
from tests.service import LocalService
from tests.service.endpoints import install
from tests.service.market import get_market
from tests.service.prepare import (
    COMPOSITE_STREAM,
    FACTOR_STREAM,
    factor_names,
    install_builder_faults,
)

FIRST, LAST = date(2024, 5, 6), date(2024, 7, 31)
START, END = "20240506", "20240731"
COMPONENTS = prep.COMPONENT_FACTOR_NAMES
BATCH = prep.BUILD_INPUT_NAMES + COMPONENTS
MISSING_COLUMNS = "因子查询返回结果缺少 ukey/date 列"


def market():
    return get_market(n_stocks=120, start=FIRST, end=LAST)


@pytest.fixture
def svc():
    """The local service on a small market, the builder's switches, and tidewell.init on it."""
    service = LocalService(keys={TEST_KEY: TEST_SECRET})
    install(service, market(), today=LAST)
    service.state["faults"] = install_builder_faults(service)
    service.start()
    tidewell.init(TEST_KEY, TEST_SECRET, service.base_url)
    try:
        yield service
    finally:
        tidewell.close()
        service.stop()


def faults(service):
    return service.state["faults"]


def plan(service):
    """The requests the service recorded: factor lists, or "composite"."""
    out = []
    for r in service.requests:
        if r.path == FACTOR_STREAM:
            names = factor_names(r)
            out.append(names[0] if len(names) == 1 else tuple(names))
        elif r.path == COMPOSITE_STREAM:
            out.append("composite")
    return out


def market_matrix(name, first=FIRST, last=LAST):
    m = market()
    rows = m.day_range(first, last)
    values = m.factors[name][rows]
    frame = pd.DataFrame(values, index=[d.item().strftime("%Y%m%d") for d in m.days[rows]],
                         columns=[s.code for s in m.stocks])
    return frame.dropna(how="all", axis=0).dropna(how="all", axis=1)


def strip_stamps(payload):
    meta = dict(payload["meta"])
    meta.pop("created_at", None)
    meta.pop("updated_at", None)
    return meta


def assert_same_data(a, b):
    assert list(a) == list(b)
    for key in a:
        if key == "benchmark_dict":
            for name in a[key]:
                pd.testing.assert_series_equal(a[key][name], b[key][name])
        else:
            pd.testing.assert_frame_equal(a[key], b[key])


# -- request plans ----------------------------------------------------------------


def test_full_plan_reads_every_factor_alone(svc):
    payload = Builder(START, END).build()
    assert plan(svc) == prep.REQUIRED_FACTOR_NAMES + prep.OPTIONAL_FACTOR_NAMES + COMPONENTS + [
        "composite"]
    first = svc.requests[0].json
    assert first == {"factor": ["rq_industry_exposure_new"], "start_date": "2024-05-06",
                     "end_date": "2024-07-31"}
    bench = svc.requests[-1].json
    assert bench["ukeys"] == ["000852.XSHG", "000300.XSHG", "000905.XSHG"]
    assert "fields" not in bench
    assert "created_at" in payload["meta"] and "updated_at" not in payload["meta"]


def test_incremental_plan_is_one_batched_request(svc):
    b = Builder(START, END)
    source, masks, bench, names = b._read_source_data(1)
    assert plan(svc) == [tuple(BATCH), "composite"]
    assert list(source)[0] == "Close"
    assert list(source) == ["Close"] + [n for n in prep.REQUIRED_FACTOR_NAMES if n != "Close"] \
        + prep.OPTIONAL_FACTOR_NAMES
    assert list(masks) == COMPONENTS and names == COMPONENTS and list(bench) == [
        "000852", "000300", "000905"]


@pytest.mark.parametrize("flag,incremental", [(1, True), ("yes", True), (0, False),
                                              (None, False)])
def test_plan_follows_the_truth_value(svc, flag, incremental):
    Builder(START, END)._read_source_data(flag)
    assert (len(plan(svc)) == 2) is incremental


def test_both_plans_give_the_same_data(svc):
    b = Builder(START, END)
    full, inc = b.build(), b.build_incremental()
    assert_same_data(full["data"], inc["data"])
    assert strip_stamps(full) == strip_stamps(inc)
    assert "updated_at" in inc["meta"] and "created_at" not in inc["meta"]
    again = b.build()
    assert_same_data(full["data"], again["data"])


def test_cut_batched_request_falls_back_to_single_reads(svc):
    baseline = Builder(START, END).build_incremental()
    svc.clear_requests()
    faults(svc).cut_batched = True
    payload = Builder(START, END).build_incremental()
    assert plan(svc) == [tuple(BATCH)] + BATCH + ["composite"]
    assert_same_data(baseline["data"], payload["data"])


def test_error_status_of_the_batched_request_is_not_a_fallback(svc):
    faults(svc).batched_status = 500
    with pytest.raises(TideError) as err:
        Builder(START, END).build_incremental()
    assert not isinstance(err.value, NetworkError)
    assert plan(svc) == [tuple(BATCH)]


@pytest.mark.parametrize("name,extra", [
    ("limit_up", ["limit_up"]),                    # found by the fallback read
    ("split_coefficient_to", ["split_coefficient_to"]),
    (COMPONENTS[2], [COMPONENTS[2]]),
])
def test_name_left_out_of_the_batch_costs_one_read(svc, name, extra):
    baseline = Builder(START, END).build_incremental()
    svc.clear_requests()
    faults(svc).omit_from_batch = name
    payload = Builder(START, END).build_incremental()
    assert plan(svc) == [tuple(BATCH)] + extra + ["composite"]
    assert_same_data(baseline["data"], payload["data"])


def test_required_name_without_data_is_asked_twice(svc):
    faults(svc).empty_name = "limit_up"
    b = Builder(START, END)
    source, *_ = b._read_source_data(True)
    assert plan(svc) == [tuple(BATCH), "limit_up", "limit_up", "composite"]
    assert source["limit_up"].shape == (0, 0)
    data = b._build_from_matrices(source)
    # without limit prices only suspensions stop a purchase
    suspended = source["rq_is_suspended"].reindex_like(data["can_buy_stock"]) == 1
    assert (data["can_buy_stock"] == ~suspended).all().all()


def test_optional_name_without_data_becomes_the_placeholder(svc):
    faults(svc).empty_name = "split_coefficient_to"
    b = Builder(START, END)
    source, *_ = b._read_source_data(True)
    assert plan(svc) == [tuple(BATCH), "split_coefficient_to", "composite"]
    close = source["Close"]
    split = source["split_coefficient_to"]
    assert split.index.equals(close.index) and split.columns.equals(close.columns)
    assert split.isna().all().all()


def test_full_plan_placeholder(svc):
    faults(svc).empty_name = "rq_is_suspended"
    source, *_ = Builder(START, END)._read_source_data(False)
    assert source["rq_is_suspended"].shape == source["Close"].shape
    assert source["rq_is_suspended"].isna().all().all()


@pytest.mark.parametrize("incremental,reads", [(True, 2), (False, 1)])
def test_constituent_without_data_fails_the_build_naming_it(svc, incremental, reads):
    name = "rq_index_components_new_932000.INDX"
    faults(svc).empty_name = name
    b = Builder(START, END)
    with pytest.raises(ValueError) as err:
        b.build_incremental() if incremental else b.build()
    assert str(err.value) == f"成分股矩阵缺失，无法精确生成二进制缓存: ['{name}']"
    assert plan(svc).count(name) == reads


@pytest.mark.parametrize("incremental", [True, False])
def test_close_without_data_is_named(svc, incremental):
    faults(svc).empty_name = "Close"
    b = Builder(START, END)
    with pytest.raises(ValueError, match="必需因子无数据.*Close"):
        b.build_incremental() if incremental else b.build()


def test_answer_without_instrument_keys(svc):
    faults(svc).drop_ukey = True
    with pytest.raises(KeyError, match=MISSING_COLUMNS):
        Builder(START, END).build_incremental()
    assert plan(svc) == [tuple(BATCH)]


class FlakyClient:
    """The real client, with NetworkError for the factor requests `fail` picks."""

    def __init__(self, fail):
        self.real = tidewell.singleton.get_instance()
        self.fail = fail
        self.asked = []

    def get_factors(self, **kw):
        self.asked.append(kw["factor"])
        if self.fail(kw["factor"]):
            raise NetworkError("connection dropped", cause=OSError("reset"))
        return self.real.get_factors(**kw)

    def get_composite(self, **kw):
        return self.real.get_composite(**kw)


def use_client(monkeypatch, fail):
    client = FlakyClient(fail)
    monkeypatch.setattr(prep, "get_instance", lambda: client)
    return client


def test_batch_and_first_single_read_both_failing(svc, monkeypatch):
    client = use_client(monkeypatch, lambda f: True)
    with pytest.raises(NetworkError, match="connection dropped"):
        Builder(START, END)._read_normal_factor_batch(["Close", " Open "])
    assert client.asked == [["Close", "Open"], "Close"]


def test_network_error_drops_one_mask(svc, monkeypatch):
    client = use_client(monkeypatch, lambda f: f == COMPONENTS[1])
    masks = Builder(START, END)._component_matrices(list(COMPONENTS))
    assert list(masks) == [n for n in COMPONENTS if n != COMPONENTS[1]]
    assert client.asked == COMPONENTS


def test_batched_read_cases(svc):
    b = Builder(START, END)
    assert b._read_normal_factor_batch([]) == {} and b._read_normal_factor_batch([" ", ""]) == {}
    assert plan(svc) == []
    out = b._read_normal_factor_batch(["Close", " Open ", "Close"])
    assert list(out) == ["Close", "Open"]
    assert plan(svc) == [("Close", "Open", "Close")]
    svc.clear_requests()
    faults(svc).empty_name = "Open"
    out = b._read_normal_factor_batch(["Open", "Close", "Open"])
    assert plan(svc) == [("Open", "Close", "Open"), "Open", "Open"]
    assert out["Open"].shape == (0, 0)


def test_read_or_empty_and_batch_or_read(svc):
    b = Builder(START, END)
    ref = pd.DataFrame(1.0, index=["20240506", "20240507"], columns=["000001"])
    batch = {"Close": b._read_normal_factor_matrix("Close").iloc[::-1], "Open": pd.DataFrame()}
    svc.clear_requests()
    assert b._read_or_empty("Close", ref, batch).index.is_monotonic_increasing
    placeholder = b._read_or_empty("limit_up", ref, batch)
    assert placeholder.shape == (2, 1) and placeholder.isna().all().all()
    assert plan(svc) == []
    assert b._batch_or_read(batch, "Close").index.is_monotonic_increasing
    assert len(b._batch_or_read(batch, "Open")) > 0
    assert plan(svc) == ["Open"]
    with pytest.raises(TypeError, match="Argument 'batch' has incorrect type"):
        b._read_or_empty("Close", ref, [])


def test_prepared_matrices_match_the_market(svc):
    payload = Builder(START, END).build_incremental()
    data = payload["data"]
    for key, factor in [("close_price", "Close"), ("open_price", "Open"),
                        ("buy_price", "tick_vwap_price_935_1005"),
                        ("sell_price", "tick_vwap_price_925_1000"),
                        ("industry_matrix", "rq_industry_exposure_new")]:
        want = market_matrix(factor)
        got = data[key]
        assert list(got.index) == sorted(want.index)
        assert sorted(got.columns) == sorted(want.columns)
        np.testing.assert_array_equal(got.to_numpy(), want.loc[got.index, got.columns].to_numpy())
    mask = data["component__" + COMPONENTS[0]]
    members = market_matrix(COMPONENTS[0])
    assert sorted(mask.columns) == sorted(members.columns)
    assert set(np.unique(mask.to_numpy()[~np.isnan(mask.to_numpy())])) == {1.0}
    m = market()
    rows = m.day_range(FIRST, LAST)
    for name, code in prep.BENCHMARK_INDEX_CODES.items():
        series = data["benchmark_dict"][name]
        assert series.name == "composite_return" and series.index.name == "DataDate"
        np.testing.assert_allclose(series.to_numpy(), m.index_bars[code]["daily_return"][rows])


def test_payload_form(svc):
    payload = Builder(START, END).build()
    assert list(payload) == ["version", "meta", "data"] and payload["version"] == 1
    assert list(payload["data"]) == list(prep.BASE_MATRIX_DTYPE) + [
        "component__" + n for n in COMPONENTS] + ["benchmark_dict"]
    meta = payload["meta"]
    assert list(meta) == ["start_date", "end_date", "ddb_start", "ddb_end", "component_names",
                          "component_dataset_keys", "created_at"]
    assert (meta["start_date"], meta["end_date"]) == (START, END)
    assert meta["component_dataset_keys"] == {n: "component__" + n for n in COMPONENTS}
    assert pd.Timestamp(meta["created_at"]).year >= 2024


def test_window_without_trading_days_fails_on_the_first_benchmark(svc):
    with pytest.raises(KeyError, match=r"基准日频数据为空: 000852 \(000852.XSHG\)"):
        Builder("20240601", "20240602")._read_benchmark_dict()


def test_uninitialised_front_end(svc):
    tidewell.close()
    with pytest.raises(TideError, match="尚未初始化"):
        Builder(START, END).build_incremental()
