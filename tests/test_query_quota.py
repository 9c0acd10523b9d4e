"""QuotaService and the service's allowance: the Quota record, field conversion, and
the accounting that spends stream answers and refuses them with 402 once spent."""

import typing

import pytest

import tidewell._quota as quota_mod
from tidewell._factor import FactorService
from tidewell._quota import Quota, QuotaService
from tidewell.exceptions import QuotaExceededError
from tests.conftest import TEST_KEY
from tests.service import JsonAnswer
from tests.service.endpoints import install

PATH = "/api/v1/quota"
FIELDS = ["daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes",
          "remaining_days", "license_type"]


def test_record_type():
    assert typing.is_typeddict(Quota)
    assert Quota.__total__ is False
    assert Quota.__module__ == "tidewell._quota"
    assert list(Quota.__annotations__) == FIELDS
    assert Quota.__annotations__["remaining_days"] == (int | None)
    assert Quota.__annotations__["license_type"] is str
    assert Quota.__optional_keys__ == frozenset(FIELDS) and not Quota.__required_keys__
    assert Quota(available_bytes=1) == {"available_bytes": 1}
    assert quota_mod._PUBLIC_INT_FIELDS == tuple(FIELDS[:4])
    assert QuotaService.__doc__ == "用户配额查询服务。"
    assert QuotaService.__mro__ == (QuotaService, object)
    assert not hasattr(quota_mod, "__all__")


@pytest.mark.parametrize("payload,expected", [
    ({"daily_quota_bytes": 10, "daily_used_bytes": 2, "extra_quota_bytes": 0,
      "available_bytes": 8, "remaining_days": None, "license_type": "pro"},
     {"daily_quota_bytes": 10, "daily_used_bytes": 2, "extra_quota_bytes": 0,
      "available_bytes": 8, "remaining_days": None, "license_type": "pro"}),
    ({"license_type": "trial", "remaining_days": 30.0, "available_bytes": "12",
      "daily_used_bytes": 12.7, "daily_quota_bytes": True},
     {"daily_quota_bytes": 1, "daily_used_bytes": 12, "available_bytes": 12,
      "remaining_days": 30, "license_type": "trial"}),
    ({"available_bytes": 5, "owner": "someone"}, {"available_bytes": 5}),
    ({"license_type": 3}, {"license_type": "3"}),
    ({"license_type": None}, {"license_type": "None"}),
    ({}, {}),
    ([], {}),
    ("text", {}),
    (None, {}),
])
def test_fields_and_conversions(service, client, payload, expected):
    service.answer("GET", PATH, JsonAnswer(payload))
    out = QuotaService(client).get_quota()
    assert out == expected
    assert list(out) == [k for k in FIELDS if k in out]  # declared order, whatever the answer's
    assert all(type(out[k]) is int for k in FIELDS[:4] if k in out)
    req = service.last_request
    assert (req.method, req.path, req.raw_query, req.body) == ("GET", PATH, "", b"")


@pytest.mark.parametrize("payload,error", [
    ({"available_bytes": None}, TypeError),
    ({"daily_used_bytes": [1]}, TypeError),
    ({"remaining_days": "forever"}, ValueError),
    ({"extra_quota_bytes": "1.5"}, ValueError),
])
def test_unconvertible_fields_fail_the_call(service, client, payload, error):
    service.answer("GET", PATH, JsonAnswer(payload))
    with pytest.raises(error):
        QuotaService(client).get_quota()


def test_takes_no_argument(service, client):
    with pytest.raises(TypeError):
        QuotaService(client).get_quota("today")
    assert service.requests == []


def test_stream_answers_spend_the_allowance_then_are_refused(service, client):
    install(service, quota={"daily_quota_bytes": 200_000, "extra_quota_bytes": 50_000,
                            "remaining_days": None, "license_type": "trial"})
    quota = QuotaService(client)
    factors = FactorService(client)

    start = quota.get_quota()
    assert start == {"daily_quota_bytes": 200_000, "daily_used_bytes": 0,
                     "extra_quota_bytes": 50_000, "available_bytes": 250_000,
                     "remaining_days": None, "license_type": "trial"}

    df = factors.get_factors(factor="Close", start_date="2024-01-02", end_date="2024-01-12")
    after = quota.get_quota()
    spent = after["daily_used_bytes"]
    assert spent > 0 and not df.empty
    assert after["available_bytes"] == 250_000 - spent
    assert quota.get_quota() == after  # asking costs nothing

    # spend until the next answer no longer fits: refused whole, with what is left
    with pytest.raises(QuotaExceededError) as info:
        for _ in range(100):
            factors.get_factors(factor="Close", start_date="2024-01-03", end_date="2024-01-03")
    err = info.value
    left = quota.get_quota()
    assert err.status_code == 402 and err.code == "QUOTA_EXCEEDED"
    assert err.remaining == left["available_bytes"] and err.required > err.remaining
    assert left["daily_used_bytes"] > 200_000  # the extra balance was drawn on
    assert left["extra_quota_bytes"] == left["available_bytes"]

    # an empty answer costs nothing and still passes; a key's book is its own
    assert factors.get_factors(factor="Close", start_date="2034-01-02").empty
    assert service.state["quota"].book("other").available_bytes == 200_000 + 50_000


def test_market_service_quota(market_client):
    out = QuotaService(market_client).get_quota()
    assert list(out) == FIELDS
    assert out["available_bytes"] == out["daily_quota_bytes"] - out["daily_used_bytes"] + \
        out["extra_quota_bytes"]


def test_books_per_key(service, client):
    from tests.service.market import QuotaBook

    install(service, quota_books={TEST_KEY: QuotaBook(daily_quota_bytes=0, extra_quota_bytes=0,
                                                      remaining_days=3)})
    assert QuotaService(client).get_quota()["remaining_days"] == 3
    with pytest.raises(QuotaExceededError) as info:
        FactorService(client).get_factors(factor="Close", start_date="2024-01-02",
                                          end_date="2024-01-02")
    assert info.value.remaining == 0 and info.value.required > 0


class PlanName(str):
    pass


def test_license_type_of_a_str_subclass_comes_back_as_str(service, client):
    class Tagging:  # the client's answer with the plan name as a str subclass
        def get(self, path):
            data = client.get(path)
            data["license_type"] = PlanName(data["license_type"])
            return data

    service.answer("GET", PATH, JsonAnswer({"license_type": "pro", "available_bytes": 1}))
    out = QuotaService(Tagging()).get_quota()
    assert out == {"available_bytes": 1, "license_type": "pro"}
    assert type(out["license_type"]) is str
