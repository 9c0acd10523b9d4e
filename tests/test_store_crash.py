"""A writer killed at any moment leaves the complete old or the complete new store."""

import fcntl
import os
import random

import pytest

from _store_crash import KINDS, CrashHarness, expected_verdict, run_trials, same_state
from _store_fixtures import payload, snapshot, written_store

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="the harness forks its writers")

JOURNAL = "metadata.pkl-journal"


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    return CrashHarness(tmp_path_factory.mktemp("crash"), rows=40, cols=12)


@pytest.mark.parametrize("kind", KINDS)
def test_writer_killed_at_each_step(harness, kind):
    steps = harness.steps(kind)
    assert steps, "the write passed no named step"
    for step in steps:
        verdict, killed = harness.trial(kind, step=step)
        assert killed, step
        assert verdict == expected_verdict(step), step


def test_writer_killed_at_random_moments(harness):
    tally = run_trials(harness, KINDS, random_trials=4, rng=random.Random(16), injected=False)
    for kind, counts in tally.items():
        assert counts["mixed"] == 0 and counts["lost"] == 0, (kind, counts)


def test_store_before_and_after_the_kill_windows_are_told_apart(harness):
    # The judge itself: the two states of every kind differ.
    for kind in KINDS:
        assert not same_state(harness.old, harness.new(kind))


@pytest.mark.parametrize("entry", ["load_metadata", "load", "update_tail", "write_full"])
def test_every_entry_point_puts_a_full_write_backup_back(tmp_path, entry):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    store.store_dir.rename(tmp_path / "store.bak_1700000000123")
    (tmp_path / "store.bak_1700000000001").mkdir()  # older, and without a catalogue
    (tmp_path / "store.bak_1700000000001" / "metadata.pkl").write_bytes(b"")
    (tmp_path / "store.bak_1800000000000").mkdir()  # newer, but no store: no catalogue
    if entry == "update_tail":
        assert store.update_tail(payload(dates=["20240105", "20240108"])) is True
    elif entry == "write_full":
        store.write_full(payload(base=5.0))
    else:
        getattr(store, entry)()
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["store", "store.bak_1700000000001", "store.bak_1800000000000"]
    if entry in ("load_metadata", "load"):
        assert snapshot(store.store_dir) == before
    if entry == "write_full":
        assert store.load()["data"]["close_price"].iloc[0, 0] == 5.0


def test_a_present_store_keeps_its_neighbours(tmp_path):
    store = written_store(tmp_path)
    (tmp_path / "store.bak_1700000000123").mkdir()
    (tmp_path / "store.bak_1700000000123" / "metadata.pkl").write_bytes(b"")
    store.load()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store", "store.bak_1700000000123"]


@pytest.mark.parametrize("content", [b"", b"\x00" * 40, os.urandom(300)],
                         ids=["empty", "zeros", "noise"])
def test_torn_or_foreign_journal_is_dropped_and_nothing_else_touched(tmp_path, content):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    (store.store_dir / JOURNAL).write_bytes(content)
    store.load()
    assert snapshot(store.store_dir) == before


def test_journal_of_a_running_update_is_left_alone(tmp_path):
    store = written_store(tmp_path)
    before = snapshot(store.store_dir)
    journal = store.store_dir / JOURNAL
    with open(journal, "wb") as held:
        held.write(b"\x00" * 64)
        held.flush()
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)  # as a live writer holds it
        store.load()
        assert journal.exists()
        # A second writer does not start beside the running one.
        with pytest.raises(FileExistsError):
            store.update_tail(payload(dates=["20240105", "20240108"]))
    journal.unlink()
    assert snapshot(store.store_dir) == before


def test_no_journal_outlives_an_update(tmp_path):
    store = written_store(tmp_path)
    data = payload(dates=["20240105", "20240108"], codes=["000001", "000002", "600000", "NEW"])
    assert store.update_tail({"data": data["data"]}) is True
    assert not (store.store_dir / JOURNAL).exists()
    assert store.update_tail({"data": {**data["data"], "benchmark_dict": {"nope": None}}}) is False
    assert not (store.store_dir / JOURNAL).exists()
