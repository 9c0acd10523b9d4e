"""The local market for one's own scripts: the README's `python -m tests.service` on its own,
the README's script against it, and the synthetic market's factor with a signal."""

import json
import queue
import re
import socket
import subprocess
import sys
import threading
from datetime import date
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tests.service.market import Market, get_market

ROOT = Path(__file__).resolve().parent.parent
SERVICE_URL_IN_README = "http://127.0.0.1:8765"


def readme_blocks(language: str) -> list:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(rf"```{language}\n(.*?)```", text, flags=re.S)


def readme_script() -> str:
    """The script of one's own that the README shows."""
    (script,) = [b for b in readme_blocks("python") if f'"{SERVICE_URL_IN_README}")' in b]
    return script


def readme_service_command(port: int) -> list:
    """The README's command that starts the local service, with this interpreter in place of
    the virtual environment's and `port` in place of the README's, which may be taken here."""
    (line,) = [line for block in readme_blocks("sh") for line in block.splitlines()
               if "-m tests.service" in line]
    argv = line.split("#")[0].split()
    assert argv == [".venv/bin/python", "-m", "tests.service", "--port",
                    SERVICE_URL_IN_README.rsplit(":", 1)[1]]
    return [sys.executable, *argv[1:-1], str(port)]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def standalone(child_env):
    """The README's `python -m tests.service --port N` in a child process: the port and what
    it printed, stopped afterwards."""
    port = free_port()
    proc = subprocess.Popen(readme_service_command(port), cwd=ROOT, env=child_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    printed = []
    try:
        while not printed or not printed[-1].startswith("serving until interrupted"):
            try:
                printed.append(lines.get(timeout=120).rstrip("\n"))
            except queue.Empty:
                pytest.fail(f"the service printed {printed} and then nothing: "
                            f"{proc.poll()} {proc.stderr.read() if proc.poll() is not None else ''}")
        yield port, printed
    finally:
        proc.terminate()
        rc = proc.wait(timeout=30)
    assert rc == 0, proc.stderr.read()


def test_own_script_against_the_standalone_service(standalone, tmp_path, child_env):
    port, printed = standalone
    fields = dict(line.split(None, 1) for line in printed
                  if line.split(None, 1)[0] in ("base_url", "access_key", "sign_secret"))
    assert fields["base_url"] == f"http://127.0.0.1:{port}"
    assert (fields["access_key"], fields["sign_secret"]) == ("test-key", "test-secret")
    init = f"tidewell.init({fields['access_key']!r}, {fields['sign_secret']!r}, " \
           f"{fields['base_url']!r})"
    assert init in printed
    assert "synthetic market" in printed[1] and "not real prices" in printed[1]

    script = readme_script()
    assert f'tidewell.init("test-key", "test-secret", "{SERVICE_URL_IN_README}")' in script
    assert len(script.strip().splitlines()) <= 12
    script = script.replace(SERVICE_URL_IN_README, fields["base_url"]) + """
import json
from pathlib import Path
print(json.dumps({
    "store": sorted(p.name for p in (Path.home() / ".tidewell/backtest_data/enviroment_data")
                    .iterdir()),
    "dates": [close.index[0], close.index[-1]], "stocks": close.shape[1],
    "groups": [int(g) for g in result.group_daily_return.columns],
    "group_days": len(result.group_daily_return), "best_group": result.best_group,
    "ic_days": int(result.rank_ic.notna().sum()), "paths": result.plot_paths,
    "benchmarks": result.benchmark_summary["benchmark_name"].tolist(),
}))
"""
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    run = subprocess.run([sys.executable, "-c", script], cwd=work, capture_output=True, text=True,
                         env=dict(child_env, HOME=str(home), MPLBACKEND="Agg"), timeout=600)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])

    market = get_market()
    assert "metadata.pkl" in got["store"] and "manifest.json" in got["store"]
    assert got["dates"] == [d.strftime("%Y%m%d") for d in (market.first_day, market.last_day)]
    assert got["stocks"] == len(market.stocks)
    assert got["groups"] == [1, 2, 3, 4, 5] and got["best_group"] in got["groups"]
    assert got["group_days"] > 500 and got["ic_days"] > 500
    assert got["benchmarks"][0] == "000852"
    assert got["paths"] == {"main": "reversal_5d.png"}
    assert (work / "reversal_5d.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [p.name for p in work.iterdir()] == ["reversal_5d.png"]


def test_busy_port_is_one_line_that_names_another(child_env):
    """A port that another server holds: one line naming it and a free one, no traceback."""
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        run = subprocess.run([sys.executable, "-m", "tests.service", "--port", str(port)],
                             cwd=ROOT, env=child_env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and run.stdout == ""
    assert "Traceback" not in run.stderr
    (line,) = run.stderr.splitlines()
    other = re.fullmatch(rf"port {port} on 127\.0\.0\.1 is already in use: pass another one, "
                         r"e\.g\. --port (\d+) \(free now\), or --port 0 for any free one", line)
    assert other, line
    assert int(other.group(1)) != port
    with socket.socket() as s:
        s.bind(("127.0.0.1", int(other.group(1))))


# -- the factor with a signal -----------------------------------------------------------


def daily_rank_ic(factor: np.ndarray, target: np.ndarray) -> pd.Series:
    f = pd.DataFrame(factor)
    t = pd.DataFrame(target).where(f.notna())
    return f.where(t.notna()).rank(axis=1).corrwith(t.rank(axis=1), axis=1)


@pytest.mark.parametrize("market", [
    pytest.param(lambda: get_market(), id="default"),
    pytest.param(lambda: Market(seed=7, start=date(2019, 3, 1), end=date(2020, 9, 30)), id="seed7"),
])
def test_next_day_alpha_knows_a_little_of_the_next_day(market):
    m = market()
    alpha, opens = m.factors["next_day_alpha"], m.factors["Open"]
    with np.errstate(divide="ignore", invalid="ignore"):
        ahead = np.full(opens.shape, np.nan)
        ahead[:-2] = opens[2:] / opens[1:-1] - 1.0  # next open to the open after
        past = np.full(opens.shape, np.nan)
        past[1:] = opens[1:] / opens[:-1] - 1.0
    ic_ahead = daily_rank_ic(alpha, ahead).dropna()
    assert 0.04 < ic_ahead.mean() < 0.08 and len(ic_ahead) == len(m.days) - 2
    assert (ic_ahead > 0).mean() > 0.6
    assert abs(daily_rank_ic(alpha, past).mean()) < 0.01
    # defined wherever the stock has an open, the last two days included
    assert np.array_equal(np.isnan(alpha), np.isnan(opens))


def test_next_day_alpha_is_served_like_the_other_factors(market_client, market_service):
    from tidewell._factor import FactorService

    market = market_service.state["market"]
    day = market.days[-1].item()
    got = FactorService(market_client).get_factors(factor=["next_day_alpha", "reversal_5d"],
                                                   start_date=day, end_date=day)
    codes = [s.ukey for s in market.stocks]
    for name in ("next_day_alpha", "reversal_5d"):
        part = got[got["factor"] == name]
        expected = market.factors[name][-1]
        assert len(part) == int(np.isfinite(expected).sum())
        np.testing.assert_array_equal(
            part.set_index("ukey")["value"].reindex(codes).to_numpy(), expected)
    listed = FactorService(market_client).list_factors()
    assert "next_day_alpha" in [f["factorname"] for f in listed]
