"""The engine's thread count: TIDEWELL_NUM_THREADS read at load, else the CPUs the process may
run on. Each case runs in a fresh interpreter, so the module load reads the variable."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VARIABLE = "TIDEWELL_NUM_THREADS"

# Prints what the default is after the load, after a set and reset through the setter, and after
# the variable changes in the running process (the load's value stays).
REPORT = """
import json, os
from tidewell.backtest import _portfolio as pf
loaded = pf._engine_threads()
pf._engine_threads(5)
pf._engine_threads(0)
reset = pf._engine_threads()
os.environ["TIDEWELL_NUM_THREADS"] = "7"
print(json.dumps([loaded, reset, pf._engine_threads(0)]))
"""

# Runs a strategy wide enough for every thread (3,000 stocks: 12 chunks of 256) again and again
# while another thread counts the process's threads; prints the count before the calls and the
# most seen during them. A count can only miss threads, never add any: the peak bounds the
# threads a call starts from below, so "at most" holds whatever the sampling.
COUNT = """
import json, os, sys, threading
cpus = json.loads(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, cpus)
import numpy as np, pandas as pd
from tidewell.backtest import _portfolio as pf

rng = np.random.default_rng(3)
index = [f"{20230101 + i}" for i in range(40)]
cols = [f"{600000 + j}" for j in range(3000)]
def frame(lo, hi):
    return pd.DataFrame(rng.uniform(lo, hi, (40, 3000)), index=index, columns=cols)
flags = pd.DataFrame(True, index=index, columns=cols)
frames = dict(signal_matrix=frame(0.0, 1e-3), can_buy_stock=flags, cant_sell_stock=~flags,
              split_factor=frame(1.0, 1.0), dividend_factor=frame(0.0, 0.0),
              close_price=frame(5, 9), prev_close=frame(5, 9), buy_price=frame(5, 9),
              sell_price=frame(5, 9))
pf.calc_strategy_vwap_daily_return(**frames)  # whatever a first call starts lazily

def tasks():
    return len(os.listdir("/proc/self/task"))
state = {"in_call": False, "seen": 0, "peak": 0}
done = threading.Event()
def poll():
    while not done.is_set():
        n = tasks()
        if state["in_call"]:
            state["peak"] = max(state["peak"], n)
            state["seen"] += 1
poller = threading.Thread(target=poll)
poller.start()
before = tasks()
calls = 0
while calls < 5 or (state["seen"] < 200 and calls < 200):
    state["in_call"] = True
    pf.calc_strategy_vwap_daily_return(**frames)
    state["in_call"] = False
    calls += 1
done.set()
poller.join()
reported = pf._engine_threads()
os.sched_setaffinity(0, cpus[:1] or [sorted(os.sched_getaffinity(0))[0]])
print(json.dumps({"before": before, "peak": state["peak"], "seen": state["seen"],
                  "reported": reported, "one_cpu": pf._engine_threads()}))
"""


def child(child_env, code, value=None, args=()):
    env = {k: v for k, v in child_env.items() if k != VARIABLE}
    # the numeric libraries' own pools stay at one thread, so every thread started is the engine's
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if value is not None:
        env[VARIABLE] = value
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          cwd=ROOT, env=env)


def cpu_count():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.parametrize("value, expected", [
    ("1", 1),
    (" 3 ", 3),            # blanks around the number, as OpenMP takes them
    ("\t04\n", 4),
    ("4096", 4096),        # more than the CPUs: taken as given, like OMP_NUM_THREADS
    ("4294967295", 4294967295),
    (None, "cpus"),        # unset
    ("", "cpus"),          # empty counts as unset
    ("  ", "cpus"),
])
def test_variable_sets_the_default_once_at_load(child_env, value, expected):
    out = child(child_env, REPORT, value)
    assert out.returncode == 0, out.stderr
    if expected == "cpus":
        expected = cpu_count()
    assert json.loads(out.stdout) == [expected, expected, expected]


@pytest.mark.parametrize("value", [
    "abc", "0", " 0 ", "-2", "+3", "1.5", "2 threads", "3 4", "0x10", "\u0663",
    "4294967296", "99999999999999999999999999",
])
def test_bad_value_fails_the_import_naming_variable_and_value(child_env, value):
    code = """
import os, sys
try:
    import tidewell.backtest._portfolio
except ImportError as e:
    cause = e.__cause__
    print(type(cause).__name__)
    print(str(cause))
else:
    sys.exit("imported")
# set right, the same process loads the module
os.environ["TIDEWELL_NUM_THREADS"] = "2"
from tidewell.backtest import _portfolio as pf
print(pf._engine_threads())
"""
    out = child(child_env, code, value)
    assert out.returncode == 0, out.stderr + out.stdout
    kind, message, after = out.stdout.rstrip("\n").split("\n")
    assert kind == "ValueError"
    assert message == f"环境变量 TIDEWELL_NUM_THREADS 的值无效，只接受正整数: {value!r}"
    assert after == "2"


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="threads are counted in /proc/self/task")


@needs_proc
def test_one_thread_by_the_variable(child_env):
    out = child(child_env, COUNT, "1", [json.dumps([])])
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["reported"] == 1 and seen["one_cpu"] == 1
    assert seen["seen"] > 0 and seen["before"] >= 2  # the main thread and the counter
    assert seen["peak"] <= seen["before"]  # no thread started


@needs_proc
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or cpu_count() < 2,
                    reason="needs sched_setaffinity and two CPUs")
def test_affinity_bounds_the_default_at_each_call(child_env):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    out = child(child_env, COUNT, None, [json.dumps(cpus)])
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["seen"] > 0 and seen["before"] >= 2
    assert seen["peak"] <= seen["before"] + 1  # the caller and at most one more
    assert seen["reported"] == 2
    # narrowed to one CPU after the load: the next call's default follows
    assert seen["one_cpu"] == 1
