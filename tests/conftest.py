"""Shared fixtures: the local market-data service and a signed client on it."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.service import LocalService  # noqa: E402

# Every test talks to 127.0.0.1; a proxy set in the environment must not catch it.
for _var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
    os.environ.pop(_var, None)

TEST_KEY = "test-key"
TEST_SECRET = "test-secret"


@pytest.fixture
def service():
    """A started local service with one key; stopped afterwards."""
    svc = LocalService(keys={TEST_KEY: TEST_SECRET})
    svc.start()
    try:
        yield svc
    finally:
        svc.stop()


@pytest.fixture
def client(service):
    """An HttpClient signed with the service's key; closed afterwards."""
    from tidewell._http import HttpClient

    http = HttpClient(TEST_KEY, TEST_SECRET, service.base_url, timeout=10.0)
    try:
        yield http
    finally:
        http.close()


@pytest.fixture
def market_service():
    """A started local service with the query endpoints on the shared synthetic market."""
    from tests.service.endpoints import install

    svc = LocalService(keys={TEST_KEY: TEST_SECRET})
    install(svc)
    svc.start()
    try:
        yield svc
    finally:
        svc.stop()


@pytest.fixture
def market_client(market_service):
    """An HttpClient on the market service; closed afterwards."""
    from tidewell._http import HttpClient

    http = HttpClient(TEST_KEY, TEST_SECRET, market_service.base_url, timeout=30.0)
    try:
        yield http
    finally:
        http.close()
