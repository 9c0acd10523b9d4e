"""A data preparation killed in a child interpreter, and what the next call makes of it.

The child runs `tidewell.prepare_backtest_data()` against a local service on a data
directory of its own. It is killed from outside (SIGKILL, or SIGINT as Ctrl-C sends it),
or kills itself with one of them at a chosen moment (`at`): the moment the package's
staging folder exists ("staging"), the moment the first entry of a wrapping folder has
been lifted to the top of the data directory ("lifting"), the moment the catalogue has
landed from the staging folder ("catalogue"), or the moment the catalogue has been lifted
out of the wrapping folder, the lift's last move ("lifted"). The next preparation then
runs in the calling process; `judge` says whether it healed: it must succeed, leave no
part file, no staging folder and no emptied wrapping folder, and load the same data as a
clean preparation.

Shared by tests/test_service_prepare.py and bench/pkg_kill_trials.py.

    python tests/_pkg_kill.py BASE_URL DATA_DIR KEY SECRET [SIGKILL|SIGINT [MOMENT]]
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path
from typing import Optional

STAGING_PREFIX = ".unpack-"


def part_file(data_dir: Path) -> Path:
    return Path(data_dir).parent / "temp" / "benchmark.part"


def staging_folders(data_dir: Path) -> list:
    data_dir = Path(data_dir)
    if not data_dir.is_dir():
        return []
    return sorted(p for p in data_dir.iterdir() if p.name.startswith(STAGING_PREFIX))


def emptied_wrap(data_dir: Path) -> list:
    """The wrapping folder (named like the data directory) when a lift left it empty."""
    wrap = Path(data_dir) / Path(data_dir).name
    if wrap.is_dir() and not wrap.is_symlink() and not any(wrap.iterdir()):
        return [wrap]
    return []


def leftovers(data_dir: Path) -> list:
    """What a finished preparation must not leave: the part file, staging folders, an
    emptied wrapping folder."""
    part = part_file(data_dir)
    return (([part] if os.path.lexists(part) else []) + staging_folders(data_dir)
            + emptied_wrap(data_dir))


def spawn(base_url: str, data_dir: Path, key: str, secret: str, *,
          stage_signal: Optional[str] = None, at: str = "staging", env: Optional[dict] = None,
          stderr=subprocess.DEVNULL) -> subprocess.Popen:
    args = [sys.executable, str(Path(__file__).resolve()), base_url, str(data_dir), key, secret]
    if stage_signal:
        args += [stage_signal, at]
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=stderr)


def same_data(a: dict, b: dict) -> bool:
    """Two loaded data maps hold the same matrices and benchmark series, labels included."""
    if a.keys() != b.keys():
        return False
    for key, x in a.items():
        y = b[key]
        if key == "benchmark_dict":
            if x.keys() != y.keys() or not all(x[n].equals(y[n]) and x[n].index.equals(y[n].index)
                                               for n in x):
                return False
        elif not (x.equals(y) and x.index.equals(y.index) and x.columns.equals(y.columns)
                  and (x.dtypes == y.dtypes).all()):
            return False
    return True


VERDICTS = ("recovered", "recovered later", "manual cleanup", "wrong data")


def judge(service, data_dir: Path, reference: dict, tries: int = 3) -> str:
    """The next preparations after a kill, by `service` on `data_dir`, one of VERDICTS:
    "recovered" (the first one succeeds, leaves nothing behind and loads `reference`),
    "recovered later" (the same, by a later one of `tries` calls), "wrong data" (a
    preparation succeeds but loads something else) or "manual cleanup" (no call succeeds,
    or the one that does leaves a part file or a staging folder behind)."""
    from tidewell.backtest import _service

    _service._DEFAULT_DATA_DIR = Path(data_dir)
    for attempt in range(tries):
        try:
            service.prepare_backtest_data()
        except Exception:  # noqa: BLE001 - a failed call is what is being counted
            continue
        if not same_data(service.load_backtest_data().data, reference):
            return "wrong data"
        if leftovers(data_dir):
            return "manual cleanup"
        return "recovered" if attempt == 0 else "recovered later"
    return "manual cleanup"


class _Tripped:
    """A module of `_pkg` (tempfile or os) whose function `name` sends `sig` to this
    process right after it has done its work, when `when(arguments)` holds."""

    def __init__(self, real, name, sig, when=lambda *args: True):
        self._real, self._name, self._sig, self._when = real, name, sig, when

    def __getattr__(self, name):
        attr = getattr(self._real, name)
        if name != self._name:
            return attr

        def tripped(*args, **kwargs):
            result = attr(*args, **kwargs)
            if self._when(*args):
                os.kill(os.getpid(), self._sig)
            return result
        return tripped


def _child(base_url: str, data_dir: str, key: str, secret: str,
           stage_signal: Optional[str] = None, at: str = "staging") -> None:
    import tidewell
    from tidewell.backtest import _pkg, _service

    _service._DEFAULT_DATA_DIR = Path(data_dir)
    if stage_signal:
        sig = getattr(signal, stage_signal)
        if at == "staging":  # the staging folder is the last thing made
            _pkg.tempfile = _Tripped(_pkg.tempfile, "mkdtemp", sig)
        else:
            top = Path(data_dir).resolve()

            def renamed(src, dst):
                """(from where, is it the catalogue) of a rename to the top."""
                src, dst = Path(src).resolve(), Path(dst).resolve()
                if dst.parent != top or src.parent.parent != top:
                    return None, False
                folder = src.parent.name
                where = "staging" if folder.startswith(STAGING_PREFIX) else \
                    "wrap" if not folder.startswith(".") else None
                return where, dst.name == "metadata.pkl"

            moments = {
                "lifting": lambda src, dst: renamed(src, dst)[0] == "wrap",
                "catalogue": lambda src, dst: renamed(src, dst) == ("staging", True),
                "lifted": lambda src, dst: renamed(src, dst) == ("wrap", True),
            }
            _pkg.os = _Tripped(_pkg.os, "replace", sig, moments[at])
    tidewell.init(key, secret, base_url, timeout=30.0)
    tidewell.prepare_backtest_data()


if __name__ == "__main__":
    _child(*sys.argv[1:])
