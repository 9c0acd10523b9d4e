"""Checked extraction of the benchmark package and the lifting of a wrapping folder."""

from __future__ import annotations

import os
import zipfile
from pathlib import Path

import pytest

from tests.service.package import CATALOGUE, damage_member
from tidewell.backtest import _pkg
from tidewell.exceptions import TideError

ILLEGAL = "回测基准数据包含非法路径条目: "
DAMAGED = "回测基准数据包损坏,无法解压"


def make_zip(path: Path, members, compression=zipfile.ZIP_STORED) -> Path:
    """members: (name, bytes) pairs, or names ending in "/" for directory entries."""
    with zipfile.ZipFile(path, "w", compression=compression) as zf:
        for m in members:
            if isinstance(m, str):
                zf.writestr(zipfile.ZipInfo(m), b"")
            else:
                zf.writestr(m[0], m[1])
    return path


def tree(root: Path) -> dict:
    """Every path under root (links not followed) with the bytes of files."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath) / n
            rel = str(p.relative_to(root))
            out[rel] = p.read_bytes() if p.is_file() and not p.is_symlink() else None
    return out


@pytest.fixture
def layout(tmp_path):
    """A data directory with one file, a link to a directory outside, and that directory."""
    store = tmp_path / "store"
    outside = tmp_path / "outside" / "deep"
    store.mkdir()
    outside.mkdir(parents=True)
    (store / "keep.txt").write_bytes(b"keep")
    (store / "link").symlink_to(outside, target_is_directory=True)
    return store, outside


GOOD = [("metadata.pkl", b"cat"), ("close_price.dat", b"\x01" * 16)]


@pytest.mark.parametrize("bad", [
    "../x",
    "a/../../x",
    "ABSOLUTE",                 # an absolute name outside the data directory
    "link/x",                   # through the planted link to a directory outside
    "link/../../x",
    # collapses back inside on the check, but zipfile drops the ".." and would
    # write through the link: link/store/y
    "link/../../store/y",
])
def test_illegal_member_refused_with_nothing_written(tmp_path, layout, bad):
    store, outside = layout
    if bad == "ABSOLUTE":
        bad = str(tmp_path / "elsewhere" / "x")
    archive = make_zip(tmp_path / "p.zip", GOOD + [(bad, b"evil")])
    before, before_out = tree(store), tree(tmp_path / "outside")

    with pytest.raises(TideError) as info:
        _pkg._extract_zip(archive, store)
    assert type(info.value) is TideError and str(info.value) == ILLEGAL + bad
    assert tree(store) == before and tree(tmp_path / "outside") == before_out
    assert not (tmp_path / "x").exists() and not (tmp_path / "elsewhere").exists()
    assert archive.is_file()


@pytest.mark.parametrize("name, lands", [
    ("pkg/../b.dat", ["pkg/b.dat", "b.dat"]),
    ("./", []),
    ("sub/./c.dat", ["sub/c.dat"]),
])
def test_odd_but_legal_names_stay_inside(tmp_path, layout, name, lands):
    store, _ = layout
    archive = make_zip(tmp_path / "p.zip", GOOD + [name if name.endswith("/") else (name, b"ok")])
    _pkg._extract_zip(archive, store)
    assert (store / CATALOGUE).read_bytes() == b"cat"
    if lands:
        assert any((store / p).is_file() for p in lands)
    assert archive.is_file()
    assert not [p for p in store.iterdir() if p.name.startswith(".unpack-")]


def test_absolute_name_inside_the_directory_is_written_inside(tmp_path, layout):
    store, outside = layout
    name = str(store.resolve() / "abs.dat")
    archive = make_zip(tmp_path / "p.zip", [(name, b"abs")])
    _pkg._extract_zip(archive, store)
    written = [p for p in store.rglob("abs.dat")]
    assert len(written) == 1 and written[0].read_bytes() == b"abs"
    assert tree(outside) == {}


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_members_replace_existing_files_and_keep_directories(tmp_path):
    store = tmp_path / "store"
    (store / "pkg").mkdir(parents=True)
    (store / "pkg" / "a.dat").write_bytes(b"old")
    (store / "other").write_bytes(b"other")
    archive = make_zip(tmp_path / "p.zip", ["pkg/", ("pkg/a.dat", b"new"), ("pkg/b.dat", b"b"),
                                            "empty/", ("a.dat", b"1"), ("a.dat", b"2")])
    _pkg._extract_zip(archive, store)
    assert tree(store) == {"pkg": None, "pkg/a.dat": b"new", "pkg/b.dat": b"b", "other": b"other",
                           "empty": None, "a.dat": b"2"}


@pytest.mark.parametrize("body", [b"<html><body>502 Bad Gateway</body></html>", b"",
                                  b"PK\x03\x04 cut short"])
def test_not_an_archive(tmp_path, body):
    store = tmp_path / "store"
    store.mkdir()
    part = tmp_path / "benchmark.part"
    part.write_bytes(body)
    with pytest.raises(TideError) as info:
        _pkg._extract_zip(part, store)
    assert str(info.value) == DAMAGED
    assert isinstance(info.value.__cause__, zipfile.BadZipFile)
    assert list(store.iterdir()) == [] and part.read_bytes() == body


@pytest.mark.parametrize("how", ["crc", "header"])
@pytest.mark.parametrize("wrap", ["", "enviroment_data/"])
def test_damaged_later_member_leaves_the_directory_as_it_was(tmp_path, how, wrap):
    store = tmp_path / "store"
    store.mkdir()
    (store / ".hidden").write_bytes(b"h")
    members = [(wrap + CATALOGUE, b"catalogue naming a.dat and b.dat"),
               (wrap + "a.dat", b"\x00" * 4096), (wrap + "b.dat", b"\x07" * 4096)]
    archive = make_zip(tmp_path / "p.zip", members)
    damage_member(archive, wrap + "b.dat", how)

    with pytest.raises(TideError) as info:
        _pkg._extract_zip(archive, store)
    assert str(info.value) == DAMAGED
    assert isinstance(info.value.__cause__, zipfile.BadZipFile)
    assert tree(store) == {".hidden": b"h"}


def test_catalogue_is_placed_after_every_matrix(tmp_path, monkeypatch):
    """Whatever the archive order, the catalogue is the last file to appear."""
    store = tmp_path / "store"
    store.mkdir()
    archive = make_zip(tmp_path / "p.zip", [(CATALOGUE, b"c"), ("a.dat", b"a"), ("b.dat", b"b")])
    seen = []
    real_replace = os.replace

    class Spy:
        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def replace(src, dst):
            seen.append((Path(dst).name, sorted(p.name for p in store.iterdir()
                                               if not p.name.startswith("."))))
            real_replace(src, dst)

    monkeypatch.setattr(_pkg, "os", Spy())
    _pkg._extract_zip(archive, store)
    assert seen[-1] == (CATALOGUE, ["a.dat", "b.dat"])
    assert [n for n, _ in seen] == ["a.dat", "b.dat", CATALOGUE]


def test_empty_archive_writes_nothing(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    archive = make_zip(tmp_path / "p.zip", [])
    _pkg._extract_zip(archive=archive, store_dir=store)
    assert list(store.iterdir()) == []


# ---------------------------------------------------------------------------
# flatten_single_subdir


def build(root: Path, spec: dict) -> None:
    for rel, content in spec.items():
        p = root / rel
        if content is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content)


@pytest.mark.parametrize("before, after", [
    # one wrapping folder, hidden entries beside it and inside it
    ({"enviroment_data/metadata.pkl": b"m", "enviroment_data/a.dat": b"a",
      "enviroment_data/.inner": b"i", "enviroment_data/sub/x": b"x", ".outer": b"o"},
     {"metadata.pkl": b"m", "a.dat": b"a", ".inner": b"i", "sub": None, "sub/x": b"x",
      ".outer": b"o"}),
    # two levels: only the outer one is lifted
    ({"a/b/metadata.pkl": b"m"}, {"b": None, "b/metadata.pkl": b"m"}),
    # a store at the top level
    ({"metadata.pkl": b"m", "a.dat": b"a"}, None),
    # a catalogue beside one folder
    ({"metadata.pkl": b"m", "pkg/a.dat": b"a"}, None),
    # a wrapping folder named like the catalogue
    ({"metadata.pkl/a.dat": b"a"}, None),
    ({"only.dat": b"a"}, None),
    ({"a/x": b"1", "b/y": b"2"}, None),
    ({}, None),
])
def test_flatten(tmp_path, before, after):
    store = tmp_path / "store"
    store.mkdir()
    build(store, before)
    expected = tree(store) if after is None else after
    _pkg.flatten_single_subdir(store)
    assert tree(store) == expected
    if CATALOGUE in expected:  # a lifted store stays put
        _pkg.flatten_single_subdir(store_dir=str(store))
        assert tree(store) == expected


def test_flatten_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        _pkg.flatten_single_subdir(tmp_path / "nope")
