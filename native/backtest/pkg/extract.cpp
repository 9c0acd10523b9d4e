// Checked extraction of the package and the lifting of one wrapping folder.
//
// Every member name is tested against the resolved data directory before
// anything is written. The members are then unpacked into a hidden staging
// directory inside the data directory, and moved into place only once every
// one of them is written, the catalogue "metadata.pkl" last: a damaged archive
// leaves the data directory as it was, and a catalogue never stands beside
// missing or short matrices. The staged paths are the ones zipfile itself
// chose, and they are tested again before the move, since zipfile drops ".."
// and leading "/" where the first test collapsed or kept them. Staging folders
// that a killed process left behind are removed before the next one is made,
// a lift of the wrapping folder that a kill cut short is finished by the next
// one, and what a kill leaves once the catalogue has landed is removed by the
// next preparation that finds the store complete.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "backtest/pkg/pkg.hpp"
#include "common/args.hpp"
#include "common/context.hpp"

namespace tidewell::pkg {
using namespace pybind11::literals;

namespace {

const char* const kCatalogueName = "metadata.pkl";

[[noreturn]] void raise_illegal(py::handle name) {
    PyObject* msg = PyNumber_Add(py::str("回测基准数据包含非法路径条目: ").ptr(), name.ptr());
    if (msg == nullptr) throw py::error_already_set();
    raise_obj(g_mod.attr("TideError")(py::reinterpret_steal<py::object>(msg)));
}

// The archive reader's own ways of saying that it cannot read a member: a bad
// header or checksum, a decompressor that chokes on the data, data that ends
// early, an entry flagged as encrypted, a compression method it does not know.
// An OSError without an errno comes from a decompressor, never from the disk.
bool unreadable_member(py::error_already_set& e) {
    if (e.matches(g_mod.attr("zipfile").attr("BadZipFile")) ||
        e.matches(py::module_::import("zlib").attr("error")) || e.matches(PyExc_EOFError) ||
        e.matches(PyExc_NotImplementedError)) {
        return true;
    }
    if (e.matches(PyExc_RuntimeError)) return !e.matches(PyExc_RecursionError);
    if (e.matches(PyExc_OSError)) return py::object(e.value().attr("errno")).is_none();
    try {
        return e.matches(py::module_::import("lzma").attr("LZMAError"));
    } catch (py::error_already_set& missing) {
        if (!missing.matches(PyExc_ImportError)) throw;
        return false;
    }
}

// Members that cannot stand side by side in a directory tree ("x" and "x/y",
// "x" and "x/"): in a fresh staging folder only the archive itself can put a
// file where a directory is wanted, or the reverse.
bool conflicting_members(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object err = e.value().attr("errno");
    if (err.is_none()) return false;
    const int code = err.cast<int>();
    return code == ENOTDIR || code == EISDIR || code == EEXIST;
}

// Runs `step`; an archive that cannot be read (or, while it is unpacked into
// `staging`, laid out) becomes the package error, chained. The disk's own
// failures pass unchanged.
template <typename F>
void reading_archive(F&& step, bool staging = false) {
    try {
        std::forward<F>(step)();
    } catch (py::error_already_set& e) {
        if (!unreadable_member(e) && !(staging && conflicting_members(e))) throw;
        py::object failure = e.value();
        raise_from(g_mod.attr("TideError")(kDamagedMessage), failure);
    }
}

// Staging folders left by a killed unpacking: the ".unpack-" names that
// tempfile gives, real directories only.
bool is_staging_name(const std::string& name) {
    const std::string prefix = ".unpack-";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void remove_staging_leftovers(const py::object& root) {
    py::object rmtree = g_mod.attr("shutil").attr("rmtree");
    with_context(g_mod.attr("os").attr("scandir")(root), [&](py::object entries) {
        for (py::handle entry : entries) {
            if (is_staging_name(entry.attr("name").cast<std::string>()) &&
                truthy(entry.attr("is_dir")("follow_symlinks"_a = false))) {
                rmtree(entry.attr("path"), "ignore_errors"_a = true);
            }
        }
    });
}

// (base / name) resolved lies at or under root.
void check_inside(const py::object& root, const py::object& base, py::handle relative,
                  py::handle name) {
    py::object target = join(base, relative).attr("resolve")();
    if (!truthy(target.attr("is_relative_to")(root))) raise_illegal(name);
}

struct Staged {
    py::object written;   // the path zipfile wrote in the staging directory
    py::object relative;  // that path relative to the staging directory
    bool is_dir;
};

// A directory, not a link to one.
bool real_dir(py::handle path) {
    return truthy(path.attr("is_dir")()) && !truthy(path.attr("is_symlink")());
}

// Moves what zipfile wrote in `staging` to the same places under `base`, the
// catalogue last. Before the catalogue lands, the staging folder is emptied of
// all else, so that once a complete store stands only the removal of an empty
// folder (and, for the caller, of the part file) is left for a kill to cut.
void move_into_place(const std::vector<Staged>& staged, const py::object& base,
                     const py::object& staging) {
    py::object os = g_mod.attr("os");
    py::object lexists = os.attr("path").attr("lexists");
    auto place = [&](const py::object& from, const py::object& relative) {
        py::object target = join(base, relative);
        target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        os.attr("replace")(from, target);
    };
    auto is_catalogue = [](const Staged& s) {
        return !s.is_dir && py::object(s.relative.attr("name")).equal(py::str(kCatalogueName));
    };
    for (const Staged& s : staged) {
        if (s.is_dir) {
            join(base, s.relative).attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        } else if (!is_catalogue(s) && truthy(lexists(s.written))) {
            // a name repeated in the archive was staged once, by its last copy
            place(s.written, s.relative);
        }
    }
    // The catalogues wait at free names at the staging folder's top.
    std::vector<std::pair<py::object, py::object>> catalogues;  // (waiting path, relative)
    std::size_t free_name = 0;
    for (const Staged& s : staged) {
        if (!is_catalogue(s) || !truthy(lexists(s.written))) continue;
        py::object waiting;
        do {
            waiting = join(staging, py::str(".catalogue-" + std::to_string(free_name++)));
        } while (truthy(lexists(waiting)));
        os.attr("replace")(s.written, waiting);
        catalogues.emplace_back(waiting, s.relative);
    }
    py::object rmtree = g_mod.attr("shutil").attr("rmtree");
    for (py::handle entry : py::list(staging.attr("iterdir")())) {
        if (real_dir(entry)) rmtree(entry);
    }
    for (const auto& [waiting, relative] : catalogues) place(waiting, relative);
}

void unpack(const py::object& zf, const py::list& infos, const py::object& base,
            const py::object& root) {
    py::object path_cls = g_mod.attr("Path");
    base.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    remove_staging_leftovers(root);
    // Under the resolved directory: zipfile normalises the paths it writes, so a
    // ".." or a link in `base` would otherwise lead it somewhere else.
    py::object staging =
        path_cls(g_mod.attr("tempfile").attr("mkdtemp")("prefix"_a = ".unpack-", "dir"_a = root));
    try {
        std::vector<Staged> staged;
        staged.reserve(infos.size());
        py::object extract = zf.attr("extract");
        reading_archive(
            [&] {
                for (py::handle info : infos) {
                    py::object written = path_cls(extract(info, staging));
                    py::object relative = written.attr("relative_to")(staging);
                    staged.push_back({written, relative, truthy(info.attr("is_dir")())});
                }
            },
            true);
        for (std::size_t i = 0; i < staged.size(); ++i) {
            check_inside(root, base, staged[i].relative, infos[i].attr("filename"));
        }
        move_into_place(staged, base, staging);
    } catch (...) {
        g_mod.attr("shutil").attr("rmtree")(staging, "ignore_errors"_a = true);
        throw;
    }
    g_mod.attr("shutil").attr("rmtree")(staging, "ignore_errors"_a = true);
}

// A lift cut short by a kill, as the next unpacking of the same package finds
// it: the catalogue (moved last) still inside one real folder, which that
// unpacking has filled again, and every other entry at the top an earlier copy
// of one of the folder's entries. The folder, or none for any other top level.
py::object interrupted_lift(const py::list& entries) {
    py::object lexists = g_mod.attr("os").attr("path").attr("lexists");
    py::object nested = py::none();
    for (py::handle entry : entries) {
        if (!real_dir(entry) || !truthy(join(entry, py::str(kCatalogueName)).attr("is_file")())) {
            continue;
        }
        if (!nested.is_none()) return py::none();
        nested = py::reinterpret_borrow<py::object>(entry);
    }
    if (nested.is_none()) return nested;
    for (py::handle entry : entries) {
        if (entry.equal(nested)) continue;
        if (!truthy(lexists(join(nested, entry.attr("name"))))) return py::none();
    }
    return nested;
}

// Makes way at the top for `source` where its stale copy stands: a rename
// replaces a file or link in place, but not a directory, nor a file by one.
void clear_stale(const py::object& target, py::handle source) {
    if (real_dir(target)) {
        g_mod.attr("shutil").attr("rmtree")(target);
    } else if (real_dir(source)) {
        target.attr("unlink")();
    }
}

// Runs `step`; a leftover that cannot be removed is no failure of a
// preparation whose store stands.
template <typename F>
void quietly(F&& step) {
    try {
        std::forward<F>(step)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void extract_zip(py::object archive, py::object store_dir) {
    py::object base = g_mod.attr("Path")(store_dir);
    py::object root = base.attr("resolve")();
    py::object zf;
    reading_archive([&] { zf = g_mod.attr("zipfile").attr("ZipFile")(archive); });
    with_context(zf, [&](py::object opened) {
        py::list infos = opened.attr("infolist")();
        for (py::handle info : infos) {
            py::object name = info.attr("filename");
            check_inside(root, base, name, name);
        }
        unpack(opened, infos, base, root);
    });
}

void flatten_single_subdir(py::object store_dir) {
    py::object base = g_mod.attr("Path")(store_dir);
    py::list entries;
    for (py::handle entry : base.attr("iterdir")()) {
        if (!truthy(entry.attr("name").attr("startswith")("."))) entries.append(entry);
    }
    py::object nested = py::none();
    if (entries.size() == 1) {
        if (!truthy(entries[0].attr("is_dir")())) return;
        nested = entries[0];
    }
    if (truthy(join(base, py::str(kCatalogueName)).attr("exists")())) return;
    if (nested.is_none()) nested = interrupted_lift(entries);
    if (nested.is_none()) return;
    // the earlier copies an interrupted lift left at the top
    py::set stale;
    for (py::handle entry : entries) {
        if (!entry.equal(nested)) stale.add(entry.attr("name"));
    }

    // A rename: a name already at the top is replaced or the move fails, never
    // put inside a directory of that name. The catalogue goes last, so a failed
    // move leaves none at the top beside matrices still in the folder.
    py::object replace = g_mod.attr("os").attr("replace");
    py::object catalogue = py::none();
    py::list inner(nested.attr("iterdir")());
    for (py::handle entry : inner) {
        py::object name = entry.attr("name");
        if (name.equal(py::str(kCatalogueName))) {
            catalogue = py::reinterpret_borrow<py::object>(entry);
            continue;
        }
        py::object target = join(base, name);
        if (stale.contains(name)) clear_stale(target, entry);
        replace(entry, target);
    }
    if (!catalogue.is_none()) replace(catalogue, join(base, py::str(kCatalogueName)));
    nested.attr("rmdir")();
}

// A kill after the catalogue has landed leaves beside a complete store what no
// later download clears, since none follows: the part file, an emptied staging
// folder, the wrapping folder that the lift had emptied. Each is taken only by
// its exact name and kind: the part file as a regular file, staging folders as
// real directories of tempfile's names, and the wrapping folder only as the
// folder named like the data directory itself (the package is that directory
// zipped whole) and only while it is empty.
void remove_leftovers(py::object store_dir) {
    py::object root = g_mod.attr("Path")(store_dir).attr("expanduser")();
    // Before the catalogue stands, the part file is what a download resumes.
    if (!truthy(join(root, py::str(kCatalogueName)).attr("is_file")())) return;
    py::object os = g_mod.attr("os");
    py::object part = part_file_of(root);
    quietly([&] {
        if (truthy(part.attr("is_file")()) && !truthy(part.attr("is_symlink")()))
            os.attr("unlink")(part);
    });
    quietly([&] { remove_staging_leftovers(root); });
    py::object name = root.attr("name");
    if (!truthy(name)) return;
    py::object wrap = join(root, name);
    // rmdir takes no folder that holds anything
    quietly([&] {
        if (real_dir(wrap)) os.attr("rmdir")(wrap);
    });
}

}  // namespace tidewell::pkg
