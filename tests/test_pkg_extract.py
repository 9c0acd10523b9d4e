"""Checked extraction of the benchmark package and the lifting of a wrapping folder."""

from __future__ import annotations

import errno
import os
import zipfile
import zlib
from pathlib import Path

import pytest

from tests.service.package import CATALOGUE, damage_member, hostile_package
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
    # only "/" separates: backslashes and drive prefixes are plain characters
    ("..\\..\\w.dat", ["..\\..\\w.dat"]),
    ("C:\\w.dat", ["C:\\w.dat"]),
    ("C:/w.dat", ["C:/w.dat"]),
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
    assert sorted(p.name for p in tmp_path.iterdir()) == ["outside", "p.zip", "store"]


@pytest.mark.parametrize("via, lands", [("a/../store", "store"), ("hop/../store", "x/store")])
def test_directory_named_through_dotdot_or_a_link(tmp_path, monkeypatch, via, lands):
    """A data directory named with ".." (after a link, too) gets the members where it lies."""
    real = tmp_path / "real"
    for d in ("a", "store", "x/y", "x/store"):
        (real / d).mkdir(parents=True)
    (real / "hop").symlink_to(real / "x" / "y", target_is_directory=True)
    monkeypatch.chdir(real)
    before = tree(real)
    archive = make_zip(tmp_path / "p.zip", GOOD + [("pkg/c.dat", b"c")])

    _pkg._extract_zip(archive, via)
    expected = {**before, **{f"{lands}/{k}": v for k, v in {
        CATALOGUE: b"cat", "close_price.dat": b"\x01" * 16, "pkg": None, "pkg/c.dat": b"c"}.items()}}
    assert tree(real) == expected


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


MATRICES = [(CATALOGUE, b"catalogue"), ("a.dat", bytes(range(256)) * 64),
            ("b.dat", b"\x07\x01" * 8192)]


@pytest.mark.parametrize("spoil, cause", [
    ("inflate", zlib.error),
    ("encrypted", RuntimeError),
    ("compression", NotImplementedError),
    ("file_and_dir", NotADirectoryError),                     # "x", then "x/y"
    ([("x/y", b"1"), ("x", b"2")], IsADirectoryError),
    (["x/", ("x", b"2")], IsADirectoryError),
    ([("x", b"1"), "x/"], FileExistsError),
])
def test_unreadable_or_untreeable_archive_is_damaged(tmp_path, spoil, cause):
    """Whatever the reader cannot read, or members that no directory tree can hold side by
    side, is a damaged package; the data directory stays as it was, without staging."""
    store = tmp_path / "store"
    store.mkdir()
    (store / ".hidden").write_bytes(b"h")
    archive = make_zip(tmp_path / "p.zip", MATRICES if isinstance(spoil, str) else MATRICES + spoil,
                       compression=zipfile.ZIP_DEFLATED)
    if isinstance(spoil, str):
        archive = hostile_package(archive, spoil, tmp_path / "hostile")

    with pytest.raises(TideError) as info:
        _pkg._extract_zip(archive, store)
    assert str(info.value) == DAMAGED
    assert type(info.value.__cause__) is cause
    assert tree(store) == {".hidden": b"h"}


def test_disk_errors_stay_the_disks_own(tmp_path):
    """The same kind of error met in the data directory itself is no damage of the archive."""
    store = tmp_path / "store"
    (store / "a.dat").mkdir(parents=True)
    (store / "a.dat" / "mine").write_bytes(b"m")
    archive = make_zip(tmp_path / "p.zip", MATRICES)
    with pytest.raises(OSError) as info:
        _pkg._extract_zip(archive, store)
    assert not isinstance(info.value, TideError)
    assert info.value.errno == errno.EISDIR
    assert not (store / CATALOGUE).exists()
    assert not [p for p in store.iterdir() if p.name.startswith(".unpack-")]


def test_staging_leftovers_are_removed_before_unpacking(tmp_path):
    """Only folders named as the staging folders are, and only in the data directory."""
    store = tmp_path / "store"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"k")
    build(store, {".unpack-k2x_9q7a/a.dat": b"half", ".unpack-k2x_9q7a/sub/b": b"b",
                  ".unpack-0zz": None, ".unpack-Upper/x": b"x", ".unpack-note": b"a file",
                  "pkg/.unpack-abcdefgh/x": b"x"})
    (store / ".unpack-link").symlink_to(outside, target_is_directory=True)
    archive = make_zip(tmp_path / "p.zip", GOOD)

    _pkg._extract_zip(archive, store)
    assert tree(store) == {".unpack-Upper": None, ".unpack-Upper/x": b"x",
                           ".unpack-note": b"a file", ".unpack-link": None, "pkg": None,
                           "pkg/.unpack-abcdefgh": None, "pkg/.unpack-abcdefgh/x": b"x",
                           CATALOGUE: b"cat", "close_price.dat": b"\x01" * 16}
    assert tree(outside) == {"keep": b"k"}


def test_missing_data_directory_is_created(tmp_path):
    store = tmp_path / "a" / "store"
    _pkg._extract_zip(make_zip(tmp_path / "p.zip", GOOD), store)
    assert tree(store) == {CATALOGUE: b"cat", "close_price.dat": b"\x01" * 16}


def test_catalogue_is_placed_after_every_matrix(tmp_path, monkeypatch):
    """Whatever the archive order, the catalogue is the last file to appear, and
    when it lands the staging folder holds nothing else (a kill after it leaves
    no more than an empty folder)."""
    store = tmp_path / "store"
    store.mkdir()
    archive = make_zip(tmp_path / "p.zip", [(CATALOGUE, b"c"), ("d/", b""), ("d/a.dat", b"a"),
                                            ("b.dat", b"b")])
    seen = []
    real_replace = os.replace

    class Spy:
        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def replace(src, dst):
            if Path(dst).parent == store or Path(dst).parent == store / "d":
                staging_left = [p.name for s in store.glob(".unpack-*") for p in s.rglob("*")]
                seen.append((Path(dst).name, sorted(p.name for p in store.iterdir()
                                                   if not p.name.startswith(".")),
                             sorted(staging_left)))
            real_replace(src, dst)

    monkeypatch.setattr(_pkg, "os", Spy())
    _pkg._extract_zip(archive, store)
    assert [n for n, _, _ in seen] == ["a.dat", "b.dat", CATALOGUE]
    name, top, staging_left = seen[-1]
    assert top == ["b.dat", "d"]
    assert [n for n in staging_left if not n.startswith(".catalogue-")] == []
    assert not list(store.glob(".unpack-*"))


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


# A lift cut short by a kill, as the next unpacking of the package finds it: the folder
# filled again, its catalogue inside, earlier copies of some of its entries at the top.
INTERRUPTED = [
    # finished: the stale copies replaced, the catalogue lifted, hidden entries left alone
    ({"a.dat": b"old", ".outer": b"o", "w/metadata.pkl": b"m", "w/a.dat": b"a",
      "w/b.dat": b"b", "w/.inner": b"i"},
     {"a.dat": b"a", "b.dat": b"b", ".outer": b"o", ".inner": b"i", CATALOGUE: b"m"}),
    # a lifted directory is replaced whole, and so is a name whose kind has changed
    ({"sub/x": b"old", "sub/gone": b"g", "f": b"file", "d/y": b"old", "w/metadata.pkl": b"m",
      "w/sub/x": b"x", "w/f/z": b"z", "w/d": b"now a file"},
     {"sub": None, "sub/x": b"x", "f": None, "f/z": b"z", "d": b"now a file",
      CATALOGUE: b"m"}),
    # an entry that the folder does not hold stands beside it: nothing is lifted
    ({"notes.txt": b"n", "w/metadata.pkl": b"m", "w/a.dat": b"a"}, None),
    ({"a.dat": b"old", "notes.txt": b"n", "w/metadata.pkl": b"m", "w/a.dat": b"a"}, None),
    # no catalogue in the folder, or in two folders, or one at the top already
    ({"a.dat": b"old", "w/a.dat": b"a"}, None),
    ({"v/metadata.pkl": b"m", "w/metadata.pkl": b"m", "w/v": b"v"}, None),
    ({"metadata.pkl": b"m", "a.dat": b"old", "w/metadata.pkl": b"m2", "w/a.dat": b"a"}, None),
]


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
] + INTERRUPTED)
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


@pytest.mark.parametrize("inner", [{"w/.meta": b"inner"}, {"w/.meta/y": b"y"}])
def test_flatten_onto_a_taken_hidden_name_fails_without_a_catalogue(tmp_path, inner):
    """A lifted name that a directory at the top already holds is not put inside it; the
    failed lift leaves no catalogue at the top beside matrices still in the folder."""
    store = tmp_path / "store"
    store.mkdir()
    build(store, {".meta/keep": b"k", "w/metadata.pkl": b"m", "w/a.dat": b"a", **inner})
    with pytest.raises(OSError):
        _pkg.flatten_single_subdir(store)
    after = tree(store)
    assert {k: v for k, v in after.items() if k.startswith(".meta")} == {
        ".meta": None, ".meta/keep": b"k"}
    assert CATALOGUE not in after and after["w/metadata.pkl"] == b"m"


def test_flatten_replaces_a_hidden_file_of_the_same_name(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    build(store, {".h": b"old", "w/.h": b"new", "w/metadata.pkl": b"m"})
    _pkg.flatten_single_subdir(store)
    assert tree(store) == {".h": b"new", CATALOGUE: b"m"}


def test_interrupted_lift_follows_no_link(tmp_path):
    """Stale copies that are links are replaced as links; a folder that is a link is not
    lifted. Nothing outside the data directory changes."""
    outside = tmp_path / "outside"
    build(outside, {"d/x": b"out", "f": b"out", "w/metadata.pkl": b"m", "w/a.dat": b"a"})
    before = tree(outside)
    finished, refused = tmp_path / "finished", tmp_path / "refused"
    build(finished, {"w/metadata.pkl": b"m", "w/d/x": b"x", "w/f": b"f"})
    (finished / "d").symlink_to(outside / "d", target_is_directory=True)
    (finished / "f").symlink_to(outside / "f")
    build(refused, {"a.dat": b"old"})
    (refused / "w").symlink_to(outside / "w", target_is_directory=True)
    expected_refused = tree(refused)

    _pkg.flatten_single_subdir(finished)
    _pkg.flatten_single_subdir(refused)
    assert tree(finished) == {"d": None, "d/x": b"x", "f": b"f", CATALOGUE: b"m"}
    assert tree(refused) == expected_refused
    assert tree(outside) == before


def test_flatten_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        _pkg.flatten_single_subdir(tmp_path / "nope")


# What a kill leaves once the catalogue has landed, beside the data directory and in it.
LEFTOVERS = {"temp/benchmark.part": b"PK\x03\x04", "store/.unpack-a1b2c3d_/.catalogue-0": b"c",
             "store/.unpack-zzzz9999": None, "store/store": None}


@pytest.mark.parametrize("catalogue", ["file", "link", "missing", "folder"])
def test_leftovers_go_only_beside_a_catalogue(tmp_path, catalogue):
    """Without a catalogue file at the top (a link to one counts, as for the store) the part
    file is what a download resumes: nothing goes."""
    top = tmp_path / "top"
    build(top, {**LEFTOVERS, "store/a.dat": b"a", "temp/keep": b"k"})
    cat = top / "store" / CATALOGUE
    if catalogue == "file":
        cat.write_bytes(b"m")
    elif catalogue == "folder":
        cat.mkdir()
    elif catalogue == "link":
        (tmp_path / "elsewhere").write_bytes(b"m")
        cat.symlink_to(tmp_path / "elsewhere")
    before = tree(top)
    _pkg._remove_leftovers(store_dir=str(top / "store"))
    if catalogue in ("file", "link"):
        assert tree(top) == {"store": None, "store/a.dat": b"a",
                             "store/metadata.pkl": before["store/metadata.pkl"],
                             "temp": None, "temp/keep": b"k"}
    else:
        assert tree(top) == before
