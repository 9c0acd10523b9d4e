"""Shared fixtures: the local market-data service and a signed client on it."""

import os
import sys
from contextlib import contextmanager
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.service import LocalService  # noqa: E402

# Every test talks to 127.0.0.1; a proxy set in the environment must not catch it.
for _var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
    os.environ.pop(_var, None)

TEST_KEY = "test-key"
TEST_SECRET = "test-secret"


@contextmanager
def _running(install=None):
    svc = LocalService(keys={TEST_KEY: TEST_SECRET})
    if install is not None:
        install(svc)
    svc.start()
    try:
        yield svc
    finally:
        svc.stop()


@contextmanager
def _client_on(svc, timeout):
    from tidewell._http import HttpClient

    http = HttpClient(TEST_KEY, TEST_SECRET, svc.base_url, timeout=timeout)
    try:
        yield http
    finally:
        http.close()


@pytest.fixture
def service():
    """A started local service with one key; stopped afterwards."""
    with _running() as svc:
        yield svc


@pytest.fixture
def client(service):
    """An HttpClient signed with the service's key; closed afterwards."""
    with _client_on(service, 10.0) as http:
        yield http


@pytest.fixture
def market_service():
    """A started local service with the query endpoints on the shared synthetic market."""
    from tests.service.endpoints import install

    with _running(install) as svc:
        yield svc


@pytest.fixture
def market_client(market_service):
    """An HttpClient on the market service; closed afterwards."""
    with _client_on(market_service, 30.0) as http:
        yield http


@pytest.fixture
def child_env():
    """Environment for a child interpreter that imports tidewell from where this one does."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture(scope="session")
def package_zip(tmp_path_factory):
    """A small benchmark package (40 stocks, first quarter of 2024) at the archive's top level."""
    from datetime import date

    from tests.service.package import build_package

    return build_package(tmp_path_factory.mktemp("package"), n_stocks=40,
                         start=date(2024, 1, 1), last_date=date(2024, 3, 29))


@pytest.fixture
def package_service(service, package_zip):
    """The service handing out `package_zip`: its address endpoint and archive host."""
    from tests.service.package import install_package

    return install_package(service, package_zip)
