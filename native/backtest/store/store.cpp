// BinaryPreparedDataStoreBase: catalogue, manifest, full write, loading, tail
// update and re-layout. Python objects are handled here; the bytes of the
// matrix files are moved by io.cpp with the GIL released.
#include <pybind11/numpy.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backtest/store/glue.hpp"
#include "backtest/store/io.hpp"
#include "common/args.hpp"

namespace tidewell::store {

ModuleRef g_mod;

namespace {

using tidewell::Side;

// Holds its own reference from set_catalogue_unpickler onward, and load_metadata calls it. It must
// be set before any catalogue is read.
PyObject* g_unpickler = nullptr;  // kept for the interpreter's life

}  // namespace

void set_catalogue_unpickler(py::object cls) {
    // release() hands the caller's reference over to the global.
    g_unpickler = cls.release().ptr();
}

// A str path is encoded with the file-system encoding; a bytes path is passed through unchanged.
std::string fs_path(py::handle path) {
    py::object p = steal_or_throw(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(p.ptr())) p = steal_or_throw(PyUnicode_EncodeFSDefault(p.ptr()));
    return std::string(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
}

// Sets the Python error, then throws so pybind11 carries it back to the caller.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

namespace {

std::string repr_text(py::handle v) {
    py::object r = steal_or_throw(PyObject_Repr(v.ptr()));
    return utf8(r);
}

// errno is set right before PyErr_SetFromErrno..., which reads it, so the OSError gets the code
// and file name that SysError recorded.
[[noreturn]] void raise_os_error(const SysError& e) {
    py::object name = steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(
        e.path().data(), static_cast<Py_ssize_t>(e.path().size())));
    errno = e.err();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Runs file work without the GIL and turns its failures into Python errors.
template <typename F>
void run_io(F&& work) {
    try {
        py::gil_scoped_release release;
        work();
    } catch (const SysError& e) {
        raise_os_error(e);
    } catch (const ShortFile& e) {
        raise(PyExc_ValueError, std::string("矩阵文件长度不足，与元信息不符: ") + e.what());
    } catch (const std::overflow_error&) {
        raise(PyExc_ValueError, "矩阵尺寸超出范围");
    }
}

// The catalogue's "file" entry comes from a downloaded archive: only a plain
// file name inside the store directory is accepted.
void check_file_name(py::handle file) {
    // Rejects a non-exact str, the empty name, any '/', '\\' or NUL (and ':' on Windows), and "."
    // and "..". For example, "a/b.dat" fails.
    bool ok = PyUnicode_CheckExact(file.ptr());
    if (ok) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(file.ptr());
        const int kind = PyUnicode_KIND(file.ptr());
        const void* data = PyUnicode_DATA(file.ptr());
        ok = n > 0;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '/' || c == '\\' || c == 0) ok = false;
#ifdef _WIN32
            if (c == ':') ok = false;
#endif
        }
        if (ok) {
            std::string s = utf8(file);
            ok = s != "." && s != "..";
        }
    }
    if (!ok)
        raise(PyExc_ValueError, "数据集文件名无效，只接受存储目录内的文件名: " + repr_text(file));
}

// np.dtype of a catalogue "dtype": element types that hold Python objects
// (pointers) or have no size cannot live in a raw file.
py::object storage_dtype(py::handle spec) {
    // Rejects object-holding dtypes and size-less ones such as np.dtype("U"), whose itemsize is 0.
    py::object dt = mod("np").attr("dtype")(spec);
    if (truthy(dt.attr("hasobject")) || dt.attr("itemsize").cast<long long>() <= 0) {
        raise(PyExc_ValueError, "不支持的矩阵存储类型: " + repr_text(dt));
    }
    return dt;
}

uint64_t itemsize_of(py::handle dt) {
    return dt.attr("itemsize").cast<uint64_t>();
}

// A catalogue "shape": exactly two non-negative integers.
std::pair<uint64_t, uint64_t> parse_shape(py::handle shape) {
    // Any sequence is accepted. bool is refused explicitly because it is an int subclass, so
    // (True, 3) fails. Values that are negative or beyond long long also fail.
    py::object t = steal_or_throw(PySequence_Tuple(shape.ptr()));
    bool ok = PyTuple_GET_SIZE(t.ptr()) == 2;
    uint64_t dims[2] = {0, 0};
    for (Py_ssize_t i = 0; ok && i < 2; ++i) {
        PyObject* v = PyTuple_GET_ITEM(t.ptr(), i);
        if (PyBool_Check(v) || !PyIndex_Check(v)) {
            ok = false;
            break;
        }
        py::object n = steal_or_throw(PyNumber_Index(v));
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || x < 0) {
            ok = false;
            break;
        }
        dims[i] = static_cast<uint64_t>(x);
    }
    if (!ok) raise(PyExc_ValueError, "数据集形状无效: " + repr_text(shape));
    return {dims[0], dims[1]};
}

// Turns the overflow that checked_bytes may throw into a ValueError.
uint64_t matrix_bytes(uint64_t rows, uint64_t cols, uint64_t item) {
    try {
        return checked_bytes(rows, cols, item);
    } catch (const std::overflow_error&) {
        raise(PyExc_ValueError, "矩阵尺寸超出范围");
    }
}

// int(time.time() * 1000) as text, with the clock read from the module.
py::object epoch_ms_text() {
    // The float seconds are multiplied by 1000 and truncated by int(), so 12.3456 seconds gives
    // "12345".
    py::object t = mod("time").attr("time")();
    py::object ms = steal_or_throw(PyNumber_Multiply(t.ptr(), py::int_(1000).ptr()));
    return py::str(steal_or_throw(PyNumber_Long(ms.ptr())));
}

// path.with_name(path.name + infix + epoch milliseconds)
py::object stamped_sibling(py::handle path, const char* infix) {
    // Example: a path ending in "store" with infix ".tmp_" becomes "store.tmp_12345".
    py::object name = add(add(path.attr("name"), py::str(infix)), epoch_ms_text());
    return path.attr("with_name")(name);
}

py::object timestamp_now() {
    return mod("pd").attr("Timestamp").attr("now")().attr("isoformat")();
}

// Returns a new list in which every element that is not an exact str (str subclasses included) is
// replaced by str() of it. The catalogue then holds only plain text.
py::list exact_text_list(py::handle seq) {
    py::list src = steal_or_throw(PySequence_List(seq.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(src.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(src.ptr(), i);
        if (!PyUnicode_CheckExact(e)) {
            PyObject* s = PyObject_Str(e);
            if (s == nullptr) throw py::error_already_set();
            PyList_SetItem(src.ptr(), i, s);  // steals s, drops e
        }
    }
    return src;
}

// ---------------------------------------------------------------------------
// Plain catalogue data.

// The catalogue is read back by an unpickler that resolves no class, so only
// exact built-in containers and scalars may go into it.
class PlainCheck {
  public:
    // seen_ is not cleared here, so a second run on the same instance skips containers it has
    // already visited.
    void run(py::handle v, const std::string& root) {
        where_ = root;
        visit(v.ptr());
    }

  private:
    std::unordered_set<PyObject*> seen_;
    std::string where_;

    // Exact int, float and str, plus None and bool, count as scalars.
    static bool scalar(PyObject* v) {
        return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
               PyUnicode_CheckExact(v);
    }

    // The message carries where_, such as metadata['datasets']['close'], and the offending type's
    // name.
    [[noreturn]] void fail(PyObject* v) {
        raise(PyExc_TypeError,
              "准备数据元信息只能保存基本数据（字典、列表、文本、数字、布尔值、None），" + where_ +
                  " 的类型为 " + Py_TYPE(v)->tp_name);
    }

    // The segment is appended only for the visit, so where_ always names the current path.
    void visit_child(PyObject* v, const std::string& segment) {
        if (scalar(v)) return;
        const size_t keep = where_.size();
        where_ += segment;
        visit(v);
        where_.resize(keep);
    }

    // seen_ stops cycles and checks each container once. This covers the lists that
    // share_equal_lists made common. The recursion guard turns very deep nesting into
    // RecursionError. Leave runs on every exit, including a throw.
    void visit(PyObject* v) {
        if (scalar(v)) return;
        const bool list = PyList_CheckExact(v), tuple = PyTuple_CheckExact(v),
                   dict = PyDict_CheckExact(v);
        if (!list && !tuple && !dict) fail(v);
        if (!seen_.insert(v).second) return;
        if (Py_EnterRecursiveCall(" while checking the catalogue") != 0) {
            throw py::error_already_set();
        }
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (dict) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(v, &pos, &key, &value)) {
                // Key and value are held because repr_text runs Python code, which could change
                // the dict.
                py::object hold_k = py::reinterpret_borrow<py::object>(key);
                py::object hold_v = py::reinterpret_borrow<py::object>(value);
                const std::string segment = "[" + repr_text(key) + "]";
                // Keys may be scalars or tuples; tuple keys are then checked like any container.
                if (!scalar(key) && !PyTuple_CheckExact(key)) {
                    where_ += segment;
                    fail(key);
                }
                if (!scalar(key)) visit_child(key, segment);
                visit_child(value, segment);
            }
            return;
        }
        const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* e = list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
            if (scalar(e)) continue;
            py::object hold = py::reinterpret_borrow<py::object>(e);
            visit_child(e, "[" + std::to_string(i) + "]");
        }
    }
};

// Datasets of one store normally share their dates and often their labels:
// equal "index" and "columns" lists become one list object, which the pickle
// then stores once, so the catalogue loads in time of its distinct labels.
void share_equal_lists(py::handle metadata) {
    // Within one pass over the datasets, each exact list held as "index" or "columns" is compared
    // with the distinct lists seen so far. A list equal to an earlier one is replaced by that
    // earlier object. pickle then records it once and unpickling gives one object. The cost is
    // quadratic in the number of distinct lists.
    if (!PyDict_Check(metadata.ptr())) return;
    PyObject* datasets = PyDict_GetItemString(metadata.ptr(), "datasets");
    if (datasets == nullptr || !PyDict_Check(datasets)) return;
    py::object hold = py::reinterpret_borrow<py::object>(datasets);
    std::vector<PyObject*> seen;
    PyObject *key, *info;
    Py_ssize_t pos = 0;
    while (PyDict_Next(datasets, &pos, &key, &info)) {
        if (!PyDict_CheckExact(info)) continue;
        for (const char* field : {"index", "columns"}) {
            PyObject* v = PyDict_GetItemString(info, field);
            if (v == nullptr || !PyList_CheckExact(v)) continue;
            bool shared = false;
            for (PyObject* s : seen) {
                if (s == v) {
                    shared = true;
                    break;
                }
                // A size mismatch skips the element-wise comparison.
                if (PyList_GET_SIZE(s) != PyList_GET_SIZE(v)) continue;
                int eq = PyObject_RichCompareBool(s, v, Py_EQ);
                if (eq < 0) throw py::error_already_set();
                if (eq == 1) {
                    if (PyDict_SetItemString(info, field, s) != 0) throw py::error_already_set();
                    shared = true;
                    break;
                }
            }
            if (!shared) seen.push_back(v);
        }
    }
}

// The pickled catalogue, after checking that it holds plain data only.
py::bytes catalogue_bytes(py::handle metadata) {
    // Sharing runs before the check, so the check meets each shared list once through seen_.
    share_equal_lists(metadata);
    PlainCheck().run(metadata, "metadata");
    py::object pickle = mod("pickle");
    return pickle.attr("dumps")(metadata, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
}

void write_bytes_new(py::handle path, const py::bytes& data) {
    const std::string p = fs_path(path);
    char* ptr = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &n) != 0) throw py::error_already_set();
    // data keeps the buffer alive during the write without the GIL.
    run_io([&] { write_new_file(p, ptr, static_cast<size_t>(n)); });
}

// ---------------------------------------------------------------------------
// The tail update's journal: files a running update_tail changed, and how to
// put each back. Re-laid files wait beside their matrix file until the new
// catalogue is ready, so the files and the catalogue switch within a few
// renames of each other; every other change is undone on failure.

struct Journal {
    // Patch: bytes overwritten in place, with an undo record. Staged: a new file waiting at tmp.
    // Replaced: the new file is in place and the old content sits at backup.
    enum class Kind { Patch, Staged, Replaced };
    struct Entry {
        Kind kind = Kind::Patch;
        std::string path;
        py::object path_obj;
        py::object tmp = py::none();
        py::object backup = py::none();
        // The old file was moved aside rather than hard-linked, so rollback must move it back.
        bool backup_by_rename = false;
        PatchUndo undo;
    };
    // Kept in the order of the changes; rollback walks it backwards.
    std::vector<Entry> entries;
    // The new catalogue's temporary file, deleted on rollback. It is cleared once it has replaced
    // the real catalogue.
    py::object catalogue_tmp = py::none();

    void add_patch(const std::string& path, py::object path_obj, PatchUndo&& undo) {
        Entry e = make(Kind::Patch, path, std::move(path_obj));
        e.undo = std::move(undo);
        entries.push_back(std::move(e));
    }

    // A re-layout's new file, to be moved into place by commit().
    void stage(const std::string& path, py::object path_obj, py::object tmp) {
        Entry e = make(Kind::Staged, path, std::move(path_obj));
        e.tmp = std::move(tmp);
        entries.push_back(std::move(e));
    }

    // A later change of a file whose new content still waits is made on top
    // of that content.
    void settle(const std::string& path) {
        // Called before a later change to the same file, so that change reads and builds on the
        // staged content.
        for (auto& e : entries) {
            if (e.kind == Kind::Staged && e.path == path) move_into_place(e);
        }
    }

    void commit() {
        for (auto& e : entries) {
            if (e.kind == Kind::Staged) move_into_place(e);
        }
    }

    // After success: the old files kept for rollback go.
    void finish() noexcept {
        // Only Replaced entries have old content to drop.
        for (auto& e : entries) {
            if (e.kind == Kind::Replaced && !e.backup.is_none()) quietly("unlink", e.backup);
        }
    }

    // Walks in reverse, so a later change to a file is undone before an earlier one. Patch undo
    // runs without the GIL, and its failures are ignored. A Staged entry has a backup only when
    // move_into_place stopped after setting it aside: a renamed original is moved back, while a
    // hard-link copy is removed because the original never moved.
    void rollback() noexcept {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            Entry& e = *it;
            switch (e.kind) {
                case Kind::Patch:
                    if (e.undo.armed) {
                        try {
                            py::gil_scoped_release release;
                            undo_patch(e.path, e.undo);
                        } catch (...) {
                        }
                    }
                    break;
                case Kind::Staged:
                    if (!e.backup.is_none()) {
                        if (e.backup_by_rename) {
                            quietly("replace", e.backup, e.path_obj);
                        } else {
                            quietly("unlink", e.backup);
                        }
                    }
                    if (!e.tmp.is_none()) quietly("unlink", e.tmp);
                    break;
                case Kind::Replaced:
                    quietly("replace", e.backup, e.path_obj);
                    break;
            }
        }
        if (!catalogue_tmp.is_none()) quietly("unlink", catalogue_tmp);
    }

  private:
    static Entry make(Kind kind, const std::string& path, py::object path_obj) {
        Entry e;
        e.kind = kind;
        e.path = path;
        e.path_obj = std::move(path_obj);
        return e;
    }

    template <typename... A>
    static void quietly(const char* fn, A&&... args) noexcept {
        try {
            mod("os").attr(fn)(std::forward<A>(args)...);
        } catch (...) {
        }
    }

    // Puts a staged file in place. The preferred way swaps the two names in
    // one step: the matrix name never goes missing, the old file stays under
    // the temporary name as the backup, and the file system is not asked to
    // flush the new file as it would be for a rename over an existing name.
    void move_into_place(Entry& e) {
        // When exchange_paths reports a swap, the job is done. Otherwise the current file is
        // hard-linked to "<name>.bak_<ms>", trying "_1" to "_999" suffixes if the name is taken,
        // and the new file is replaced over the path.
        py::object os = mod("os");
        const std::string tmp = fs_path(e.tmp);
        bool swapped = false;
        run_io([&] { swapped = exchange_paths(tmp, e.path); });
        if (swapped) {
            e.backup = e.tmp;
            e.tmp = py::none();
            e.kind = Kind::Replaced;
            return;
        }
        py::object base = stamped_sibling(e.path_obj, ".bak_");
        py::object backup = base;
        for (int n = 1;; ++n) {
            try {
                os.attr("link")(e.path_obj, backup);
                break;
            } catch (py::error_already_set& err) {
                // Any other link failure, or a name still taken after the numbered tries, moves
                // the old file aside with os.replace instead.
                if (err.matches(PyExc_FileExistsError) && n < 1000) {
                    backup = base.attr("with_name")(
                        add(add(base.attr("name"), py::str("_")), py::str(std::to_string(n))));
                    continue;
                }
                // No hard links here: move the old file aside instead.
                os.attr("replace")(e.path_obj, backup);
                e.backup_by_rename = true;
                break;
            }
        }
        // backup is recorded before the final replace, so a failing replace still leaves rollback
        // able to restore the file.
        e.backup = backup;
        os.attr("replace")(e.tmp, e.path_obj);
        e.tmp = py::none();
        e.kind = Kind::Replaced;
    }
};

// Set only while update_tail runs. With it null, re-layout and in-place patches change files
// directly, with no undo.
thread_local Journal* t_journal = nullptr;

class JournalScope {
  public:
    // Restores the pointer it hid and cannot be copied, so the restore happens exactly once.
    explicit JournalScope(Journal* j) : prev_(t_journal) { t_journal = j; }
    ~JournalScope() { t_journal = prev_; }
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;

  private:
    Journal* prev_;
};

// ---------------------------------------------------------------------------
// Tail-update helpers.

// {**catalogue_meta, **payload_meta} with the errors of that display.
py::dict merge_meta(py::handle first, py::handle second) {
    // Later keys win, as in {**a, **b}. A None argument, and an object PyDict_Update cannot read
    // as a mapping (AttributeError), get the TypeError text of that display.
    py::dict out;
    for (py::handle m : {first, second}) {
        if (m.is_none())
            raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        if (PyDict_Update(out.ptr(), m.ptr()) != 0) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise(PyExc_TypeError,
                      std::string("'") + Py_TYPE(m.ptr())->tp_name + "' object is not a mapping");
            }
            throw py::error_already_set();
        }
    }
    return out;
}

// fillna(fill) of a table, made in a numpy copy (pandas refuses a fill of
// another kind than the column's, such as False into float64).
py::object fill_missing(py::object m, py::object fill) {
    // Nothing is copied when no value is missing. Otherwise, for example, a float column [1.0,
    // nan] with fill False becomes [1.0, 0.0] in a new DataFrame with the same labels.
    py::object np = mod("np");
    py::object arr = m.attr("to_numpy")();
    py::object mask = mod("pd").attr("isna")(arr);
    if (!truthy(mask.attr("any")())) return m;
    arr = m.attr("to_numpy")(py::arg("copy") = true);
    np.attr("putmask")(arr, mask, fill);
    return mod("pd").attr("DataFrame")(arr, py::arg("index") = m.attr("index"),
                                       py::arg("columns") = m.attr("columns"));
}

// a < b, as Python compares them; exact str pairs (the dates) compare
// without a trip through the rich-comparison protocol.
bool less(PyObject* a, PyObject* b) {
    // For compact ASCII strs, bytes equal code points, so memcmp over the shorter length plus a
    // length tie-break gives Python's order. For example, "2024" < "20240101".
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
            const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
            int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                                static_cast<size_t>(na < nb ? na : nb));
            return c < 0 || (c == 0 && na < nb);
        }
        int c = PyUnicode_Compare(a, b);
        // -1 is also the "less" result, so an error is detected only through PyErr_Occurred.
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        return c < 0;
    }
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

struct MergedIndex {
    py::list final_index;
    // positions[k] is the row in final_index of new_index[k].
    std::vector<Py_ssize_t> positions;  // of each new date, in new order
};

// prefix + sorted(set(overlap) | set(new_index)) + suffix, compared as text.
MergedIndex merge_index(const py::list& old_index, const py::list& new_index) {
    // new_index must be non-empty, and its first and last entries bound the new range. Example:
    // old [a,b,c,e] with new [c,d] gives prefix [a,b], middle {c,d}, suffix [e], so final
    // [a,b,c,d,e] and positions [2,3].
    PyObject* start = PyList_GET_ITEM(new_index.ptr(), 0);
    PyObject* end = PyList_GET_ITEM(new_index.ptr(), PyList_GET_SIZE(new_index.ptr()) - 1);
    py::list prefix, suffix;
    py::set middle_set;
    for (py::handle d : old_index) {
        if (less(d.ptr(), start)) {
            prefix.append(d);
        } else if (less(end, d.ptr())) {
            suffix.append(d);
        } else {
            middle_set.add(d);
        }
    }
    for (py::handle d : new_index) middle_set.add(d);
    py::list middle = steal_or_throw(PySequence_List(middle_set.ptr()));
    // Old dates inside the new range are merged with the new ones; the set drops repeats before
    // sorting.
    if (PyList_Sort(middle.ptr()) != 0) throw py::error_already_set();

    MergedIndex out;
    const Py_ssize_t np_ = PyList_GET_SIZE(prefix.ptr()), nm = PyList_GET_SIZE(middle.ptr()),
                     ns = PyList_GET_SIZE(suffix.ptr());
    out.final_index = py::list(np_ + nm + ns);
    Py_ssize_t k = 0;
    for (const py::list* part : {&prefix, &middle, &suffix}) {
        for (py::handle d : *part) {
            // PyList_SET_ITEM steals a reference, hence the inc_ref on each borrowed item.
            PyList_SET_ITEM(out.final_index.ptr(), k++, d.inc_ref().ptr());
        }
    }
    py::dict pos;
    for (Py_ssize_t i = 0; i < nm; ++i) {
        pos[PyList_GET_ITEM(middle.ptr(), i)] = py::int_(np_ + i);
    }
    out.positions.reserve(static_cast<size_t>(PyList_GET_SIZE(new_index.ptr())));
    for (py::handle d : new_index) out.positions.push_back(item(pos, d).cast<Py_ssize_t>());
    return out;
}

bool lists_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A C-contiguous array's bytes.
struct Bytes {
    // The pointer stays valid only while the array it came from is alive.
    const char* ptr;
    uint64_t size;
};
Bytes array_bytes(py::handle arr) {
    py::buffer_info bi = py::reinterpret_borrow<py::buffer>(arr).request();
    // Bytes are counted as elements times itemsize, which describes the whole buffer only for a
    // contiguous array. Callers pass ascontiguousarray results.
    return {static_cast<const char*>(bi.ptr),
            static_cast<uint64_t>(bi.size) * static_cast<uint64_t>(bi.itemsize)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, catalogue and manifest.

void store_init(py::object self, py::object store_dir, py::object matrix_dtype, py::object version,
                py::object float_dtype) {
    py::object converted;
    const bool numeric = tidewell::is_int_convertible(version);
    if (numeric) converted = tidewell::arg_int(version, "version", Side::Backtest);
    tidewell::check_dict(matrix_dtype, "matrix_dtype", false, Side::Backtest);
    // matrix_dtype is checked before a wrong version type is reported, so a bad matrix_dtype wins
    // when both are wrong.
    if (!numeric) tidewell::raise_arg_type_error("version", "int", version, Side::Backtest);
    tidewell::check_str(float_dtype, "float_dtype", false, Side::Backtest);

    py::object path = mod("Path")(store_dir);
    // Only the parent is created; write_full creates the store directory itself by renaming its
    // temporary directory into place.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    self.attr("store_dir") = path;
    self.attr("matrix_dtype") = matrix_dtype;
    self.attr("version") = converted;
    self.attr("float_dtype") = float_dtype;
    self.attr("metadata_path") = join(path, py::str("metadata.pkl"));
    self.attr("manifest_path") = join(path, py::str("manifest.json"));
}

py::object load_metadata(py::object self) {
    py::object path = self.attr("metadata_path");
    if (!truthy(path.attr("exists")())) {
        raise(PyExc_FileNotFoundError, "未找到准备数据元信息: " + utf8(py::str(path)));
    }
    // The file is closed on both paths. A close error after a failed load is dropped so the load's
    // own error is raised.
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object obj;
    try {
        py::object reader = py::reinterpret_borrow<py::object>(g_unpickler)(f);
        obj = reader.attr("load")();
    } catch (...) {
        try {
            f.attr("close")();
        } catch (...) {
        }
        throw;
    }
    f.attr("close")();
    // None and dict subclasses pass; any other type raises TypeError.
    if (!obj.is_none() && !PyDict_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                     Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return obj;
}

// Raises UnpicklingError naming module.name for every pair it is given; it never returns.
void refuse_class(py::object, py::object module, py::object name) {
    py::object err = mod("pickle").attr("UnpicklingError");
    std::string text =
        "准备数据元信息不允许引用类或函数: " + utf8(py::str(module)) + "." + utf8(py::str(name));
    PyErr_SetString(err.ptr(), text.c_str());
    throw py::error_already_set();
}

// A readable summary of the catalogue: each dataset's file, dtype and shape, its first and last
// date ("" for both when it has none), and its column count.
py::object manifest_payload(py::object metadata) {
    tidewell::check_dict(metadata, "metadata", false, Side::Backtest);
    py::dict out;
    for (const char* k : {"version", "created_at", "updated_at", "meta"})
        out[k] = item(metadata, k);
    py::dict datasets;
    py::object items = item(metadata, "datasets").attr("items")();
    for (py::handle kv : py::iter(items)) {
        py::object key = item(kv, py::int_(0));
        py::object entry = item(kv, py::int_(1));
        py::dict d;
        d["file"] = item(entry, "file");
        d["dtype"] = item(entry, "dtype");
        d["shape"] = item(entry, "shape");
        py::object index = item(entry, "index");
        py::object columns = item(entry, "columns");
        if (length(index) == 0) {
            d["start"] = py::str("");
            d["end"] = py::str("");
        } else {
            d["start"] = item(index, py::int_(0));
            d["end"] = item(index, py::int_(-1));
        }
        d["columns"] = py::int_(length(columns));
        datasets[key] = d;
    }
    out["datasets"] = datasets;
    out["benchmarks"] = item(metadata, "benchmarks");
    return out;
}

void write_manifest(py::object self, py::object base_dir, py::object metadata) {
    tidewell::check_dict(metadata, "metadata", false, Side::Backtest);
    py::object path = join(base_dir, py::str("manifest.json"));
    // A link planted under this name would send the write outside the store.
    py::object os = mod("os");
    // Removing a link first makes open("w") create a regular file in the store rather than follow
    // the link.
    if (truthy(os.attr("path").attr("islink")(path))) os.attr("unlink")(path);
    py::object f =
        py::module_::import("builtins").attr("open")(path, "w", py::arg("encoding") = "utf-8");
    try {
        // Goes through the instance attribute, so the summary that _manifest_payload gives on this
        // instance is what is written.
        py::object payload = self.attr("_manifest_payload")(metadata);
        mod("json").attr("dump")(payload, f, py::arg("ensure_ascii") = false,
                                 py::arg("indent") = 2);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (...) {
        }
        throw;
    }
    f.attr("close")();
}

// ---------------------------------------------------------------------------
// Full write.

py::object write_matrix(py::object self, py::object base_dir, py::object key, py::object matrix,
                        py::object dtype) {
    (void)self;
    tidewell::check_str(key, "key", false, Side::Backtest);
    tidewell::check_str(dtype, "dtype", false, Side::Backtest);
    py::object file = add(key, py::str(".dat"));
    check_file_name(file);
    py::object m = mod("clean_matrix")(matrix, py::arg("dtype") = dtype);
    py::object dt = storage_dtype(dtype);
    py::object data_path = join(base_dir, file);
    py::object np = mod("np");
    // The cleaned table, in storage dtype and C order, so the buffer is rows × cols elements, row
    // after row.
    py::object values = np.attr("ascontiguousarray")(
        m.attr("to_numpy")(py::arg("dtype") = dt, py::arg("copy") = false));
    py::buffer_info bi = py::reinterpret_borrow<py::buffer>(values).request();
    if (bi.ndim != 2) raise(PyExc_ValueError, "矩阵必须是二维表");
    const std::string p = fs_path(data_path);
    const char* ptr = static_cast<const char*>(bi.ptr);
    const size_t n = static_cast<size_t>(bi.size) * static_cast<size_t>(bi.itemsize);
    run_io([&] { write_whole_file(p, ptr, n); });

    py::dict info;
    info["kind"] = py::str("matrix");
    info["file"] = data_path.attr("name");
    // The canonical dtype name, such as "float64", not the spec as written.
    info["dtype"] = py::str(dt);
    py::list shape;
    shape.append(py::int_(bi.shape[0]));
    shape.append(py::int_(bi.shape[1]));
    info["shape"] = shape;
    // Dates and columns are stored as plain str lists, matching the file's row and column order.
    info["index"] =
        exact_text_list(m.attr("index").attr("astype")(py::str("str")).attr("tolist")());
    info["columns"] =
        exact_text_list(m.attr("columns").attr("astype")(py::str("str")).attr("tolist")());
    return info;
}

// Builds a whole new store in "<store>.tmp_<ms>" beside the old one, replacing any leftover of
// that name. The old store is then renamed to "<store>.bak_<ms>", the new one takes its name, and
// the old one is deleted. Until the final rename, the old store stays in place.
py::object write_full(py::object self, py::object payload) {
    tidewell::check_dict(payload, "payload", false, Side::Backtest);
    TextDtypeScope text_dtype;
    py::object store_dir = self.attr("store_dir");
    py::object tmp_dir = stamped_sibling(store_dir, ".tmp_");
    if (truthy(tmp_dir.attr("exists")())) mod("shutil").attr("rmtree")(tmp_dir);
    tmp_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::dict metadata;
    metadata["version"] = self.attr("version");
    metadata["created_at"] = timestamp_now();
    // A second clock read, so updated_at can differ slightly from created_at.
    metadata["updated_at"] = timestamp_now();
    metadata["meta"] = payload.attr("get")("meta", py::dict());
    py::dict datasets, benchmarks;
    metadata["datasets"] = datasets;
    metadata["benchmarks"] = benchmarks;

    py::object matrix_dtype = self.attr("matrix_dtype");
    for (py::handle kv : py::iter(matrix_dtype.attr("items")())) {
        py::object key = item(kv, py::int_(0));
        py::object dtype = item(kv, py::int_(1));
        py::object matrix = item(item(payload, "data"), key);
        datasets[key] = self.attr("_write_matrix")(tmp_dir, key, matrix, dtype);
    }
    py::object bench = item(item(payload, "data"), "benchmark_dict");
    py::object pd = mod("pd");
    for (py::handle kv : py::iter(bench.attr("items")())) {
        py::object name = item(kv, py::int_(0));
        py::object series = item(kv, py::int_(1));
        // Each benchmark becomes a one-column frame named composite_return under the key
        // "benchmark_" plus its cleaned name.
        py::object key = add(py::str("benchmark_"), mod("safe_path_part")(name));
        // str(), not a borrowed str subclass: the catalogue keeps plain text.
        benchmarks[steal_or_throw(PyObject_Str(name.ptr()))] = key;
        py::object frame =
            pd.attr("Series")(series, py::arg("name") = "composite_return").attr("to_frame")();
        datasets[key] = self.attr("_write_matrix")(tmp_dir, key, frame, self.attr("float_dtype"));
    }

    // Pickling includes the plain-data check, so a non-plain meta raises before any directory is
    // renamed.
    py::bytes pickled = catalogue_bytes(metadata);
    write_bytes_new(join(tmp_dir, py::str("metadata.pkl")), pickled);
    self.attr("_write_manifest")(tmp_dir, metadata);

    py::object old_dir = py::none();
    if (truthy(store_dir.attr("exists")())) {
        old_dir = stamped_sibling(store_dir, ".bak_");
        store_dir.attr("rename")(old_dir);
    }
    try {
        tmp_dir.attr("rename")(store_dir);
    } catch (...) {
        // The old store goes back under its name; the new one stays beside it.
        if (!old_dir.is_none()) {
            try {
                old_dir.attr("rename")(store_dir);
            } catch (...) {
            }
        }
        throw;
    }
    if (!old_dir.is_none() && truthy(old_dir.attr("exists")())) {
        mod("shutil").attr("rmtree")(old_dir);
    }
    return store_dir;
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

// Capsule destructor: it unmaps and frees the region when the last array holding the capsule goes
// away.
void release_region(void* p) {
    auto* r = static_cast<Region*>(p);
    unmap_region(*r);
    delete r;
}

}  // namespace

py::object load_matrix(py::object self, py::object info, py::object start_date, py::object end_date,
                       py::object mmap) {
    tidewell::check_dict(info, "info", false, Side::Backtest);
    const bool use_map = truthy(mmap);
    py::object file = item(info, "file");
    check_file_name(file);
    py::object path = join(self.attr("store_dir"), file);
    py::object dt = storage_dtype(item(info, "dtype"));
    const auto [rows, cols] = parse_shape(item(info, "shape"));
    const uint64_t isz = itemsize_of(dt);
    // Row size and file size are computed with overflow checks, before any file is opened.
    const uint64_t row_bytes = matrix_bytes(1, cols, isz);
    const uint64_t need = matrix_bytes(rows, cols, isz);

    const std::string p = fs_path(path);
    std::unique_ptr<ReadFile> f;
    run_io([&] {
        f = std::make_unique<ReadFile>(p);
        require_size(*f, need);
    });

    py::object index = item(info, "index");
    // The row range comes from date_slice, looked up through the module. Example: 3 float64
    // columns give row_bytes 24, so slice(2, 5) reads 72 bytes from offset 48.
    py::object sl = mod("date_slice")(index, start_date, end_date);
    const Py_ssize_t n_index = length(index);
    Py_ssize_t start = 0, stop = 0, step = 1;
    // PySlice_Unpack fails only with an error set, while a non-slice sets none, hence the two
    // branches.
    if (!PySlice_Check(sl.ptr()) || PySlice_Unpack(sl.ptr(), &start, &stop, &step) != 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_TypeError, "date_slice must give a slice");
    }
    // Clamps the bounds to the index length, so stop may end up below start; nsel is then 0.
    PySlice_AdjustIndices(n_index, &start, &stop, step);
    if (step != 1) raise(PyExc_ValueError, "date_slice must give a slice without step");
    py::object columns = item(info, "columns");
    if (static_cast<uint64_t>(n_index) != rows || static_cast<uint64_t>(length(columns)) != cols) {
        raise(PyExc_ValueError, "数据集日期或列数与形状不符: " + repr_text(file));
    }
    const uint64_t nsel = stop > start ? static_cast<uint64_t>(stop - start) : 0;
    const uint64_t sel_bytes = nsel * row_bytes;
    const uint64_t offset = static_cast<uint64_t>(start > 0 ? start : 0) * row_bytes;

    py::object np = mod("np");
    py::tuple shape = py::make_tuple(py::int_(nsel), py::int_(cols));
    py::object values;
    if (use_map && sel_bytes > 0) {
        Region r;
        // Only the selected rows are mapped. The capsule owns the region, so the mapping lasts as
        // long as the array, which is made read-only.
        run_io([&] { r = map_region(*f, offset, sel_bytes); });
        auto* held = new Region(r);
        py::capsule owner;
        try {
            owner = py::capsule(held, &release_region);
        } catch (...) {
            // Without a capsule the region would have no owner, so it is released here.
            release_region(held);
            throw;
        }
        std::vector<py::ssize_t> dims{static_cast<py::ssize_t>(nsel),
                                      static_cast<py::ssize_t>(cols)};
        std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(row_bytes),
                                         static_cast<py::ssize_t>(isz)};
        values = py::array(py::reinterpret_borrow<py::dtype>(dt), dims, strides, r.data, owner);
        values.attr("setflags")(py::arg("write") = false);
    } else {
        values = np.attr("empty")(shape, py::arg("dtype") = dt);
        if (sel_bytes > 0) {
            py::buffer_info bi = py::reinterpret_borrow<py::buffer>(values).request(true);
            void* dst = bi.ptr;
            run_io([&] { read_exact(*f, dst, offset, sel_bytes); });
        }
        // With mmap asked for but no rows, the array is still read-only, so the result does not
        // depend on the row count.
        if (use_map) values.attr("setflags")(py::arg("write") = false);
    }
    f.reset();

    py::object pd = mod("pd");
    // stop is raised to start when smaller, so an empty selection gives an empty DataDate index.
    py::object row_index =
        text_index(index, start, stop > start ? stop : start, py::str("DataDate"));
    py::object col_index = text_index(columns, 0, length(columns), py::none());
    return pd.attr("DataFrame")(values, py::arg("index") = row_index,
                                py::arg("columns") = col_index, py::arg("copy") = false);
}

// Bool gives False, float and complex give NaN, and every other kind (integers, and also kinds
// such as 'M' or 'U') gives 0.
py::object missing_value_for_dtype(py::object dtype) {
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    if (kind == "b") return py::bool_(false);
    if (kind == "f" || kind == "c") return mod("np").attr("nan");
    return py::int_(0);
}

py::object load(py::object self, py::object start_date, py::object end_date, py::object keys,
                py::object mmap) {
    tidewell::check_list(keys, "keys", true, Side::Backtest);
    py::bool_ use_map(truthy(mmap));
    py::object metadata = self.attr("load_metadata")();
    TextDtypeScope text_dtype;
    // Unpickling keeps the lists that share_equal_lists made common as one object. So each
    // distinct date list is built into an Index once per range, and the other datasets get views
    // of it.
    IndexReuse reuse;  // holds only while this load runs
    py::object wanted = keys;
    // No keys or an empty list loads every dataset named in matrix_dtype.
    if (keys.is_none() || PyList_GET_SIZE(keys.ptr()) == 0) {
        wanted = steal_or_throw(PySequence_List(self.attr("matrix_dtype").attr("keys")().ptr()));
    }
    py::dict data;
    for (py::handle key : py::iter(wanted)) {
        py::object info = item(item(metadata, "datasets"), key);
        data[key] =
            self.attr("_load_matrix")(info, start_date, end_date, py::arg("mmap") = use_map);
    }
    py::dict bench;
    py::object benchmarks = metadata.attr("get")("benchmarks", py::dict());
    for (py::handle kv : py::iter(benchmarks.attr("items")())) {
        py::object name = item(kv, py::int_(0));
        py::object info = item(item(metadata, "datasets"), item(kv, py::int_(1)));
        py::object frame =
            self.attr("_load_matrix")(info, start_date, end_date, py::arg("mmap") = use_map);
        py::object first = frame.attr(
            "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))];
        bench[name] = first.attr("rename")("composite_return");
    }
    data["benchmark_dict"] = bench;
    py::dict out;
    out["version"] = metadata.attr("get")("version");
    out["meta"] = metadata.attr("get")("meta", py::dict());
    out["data"] = data;
    return out;
}

// ---------------------------------------------------------------------------
// Re-layout and tail update.

void rewrite_matrix_with_new_layout(py::object self, py::object info, py::object final_columns,
                                    py::object final_index, py::object new_index,
                                    py::object update_values) {
    // Writes a new file in which each final row comes from an old row, an update row or the fill
    // value. Old rows whose dates are being updated, or that are missing from final_index, are not
    // used. The old columns must come first in the new layout.
    py::object np = mod("np");
    py::object dt = storage_dtype(item(info, "dtype"));
    py::object file = item(info, "file");
    check_file_name(file);
    py::object path = join(self.attr("store_dir"), file);
    const auto [old_rows, old_cols] = parse_shape(item(info, "shape"));
    py::object tmp_path = path.attr("with_name")(add(add(file, py::str(".tmp_")), epoch_ms_text()));

    // source[r]: an old row number, kFill, or kUpdate0 - k for update row k. Example: old [a,b,c],
    // final [a,b,c,d], new [c,d] gives [0, 1, kUpdate0, kUpdate0 - 1].
    RelayoutPlan plan;
    plan.itemsize = itemsize_of(dt);
    plan.old_rows = old_rows;
    plan.old_cols = old_cols;
    plan.new_rows = static_cast<uint64_t>(length(final_index));
    plan.new_cols = static_cast<uint64_t>(length(final_columns));
    // Called only for its overflow check on the new size.
    matrix_bytes(plan.new_rows, plan.new_cols, plan.itemsize);
    if (static_cast<uint64_t>(length(item(info, "columns"))) != old_cols ||
        plan.new_cols < old_cols) {
        raise(PyExc_ValueError, "数据集列数与形状不符: " + repr_text(file));
    }

    py::object fill = self.attr("_missing_value_for_dtype")(dt);
    py::bytes fill_bytes = np.attr("full")(1, fill, py::arg("dtype") = dt).attr("tobytes")();
    // One element of the fill value in storage dtype, as raw bytes.
    plan.fill = fill_bytes.cast<std::string>();

    py::set update_dates = steal_or_throw(PySet_New(new_index.ptr()));
    py::dict final_pos;
    {
        Py_ssize_t i = 0;
        for (py::handle d : py::iter(final_index)) final_pos[d] = py::int_(i++);
    }
    plan.source.assign(static_cast<size_t>(plan.new_rows), RelayoutPlan::kFill);
    uint64_t old_pos = 0;
    for (py::handle d : py::iter(item(info, "index"))) {
        // Stops after old_rows labels; the check below catches an index shorter or longer than the
        // shape.
        if (old_pos >= old_rows) break;
        if (!contains(update_dates, d) && contains(final_pos, d)) {
            plan.source[item(final_pos, d).cast<size_t>()] = static_cast<int64_t>(old_pos);
        }
        ++old_pos;
    }
    if (old_pos != old_rows || static_cast<uint64_t>(length(item(info, "index"))) != old_rows) {
        raise(PyExc_ValueError, "数据集日期数与形状不符: " + repr_text(file));
    }

    // The update rows are converted to storage dtype and made contiguous. Their shape must be
    // (len(new_index), new_cols).
    py::object upd = np.attr("ascontiguousarray")(update_values, py::arg("dtype") = dt);
    py::tuple ushape = upd.attr("shape");
    const Py_ssize_t n_new = length(new_index);
    if (PyTuple_GET_SIZE(ushape.ptr()) != 2 || ushape[0].cast<Py_ssize_t>() != n_new ||
        ushape[1].cast<uint64_t>() != plan.new_cols) {
        raise(PyExc_ValueError, "更新行的形状与新布局不符");
    }
    {
        int64_t k = 0;
        for (py::handle d : py::iter(new_index)) {
            plan.source[item(final_pos, d).cast<size_t>()] = RelayoutPlan::kUpdate0 - k;
            ++k;
        }
    }
    Bytes ub = array_bytes(upd);
    plan.update = ub.ptr;
    plan.update_rows = static_cast<uint64_t>(n_new);

    const std::string p = fs_path(path);
    const std::string tp = fs_path(tmp_path);
    // With a journal, any staged version is settled first, and the result is staged rather than
    // moved in. A failed write is staged too, so rollback removes its temporary file.
    Journal* journal = t_journal;
    if (journal != nullptr) journal->settle(p);
    try {
        run_io([&] { write_relayout(p, tp, plan); });
    } catch (...) {
        if (journal != nullptr) journal->stage(p, path, tmp_path);  // removed on rollback
        throw;
    }
    if (journal != nullptr) {
        journal->stage(p, path, tmp_path);
    } else {
        mod("os").attr("replace")(tmp_path, path);
    }
}

// Merges one dataset's new rows into its file and updates its catalogue entry in place. A column
// not yet known is appended after the old ones, in the order it first appears. It returns True
// whenever it returns.
py::object append_or_overwrite_tail(py::object self, py::object metadata, py::object key,
                                    py::object matrix) {
    tidewell::check_dict(metadata, "metadata", false, Side::Backtest);
    tidewell::check_str(key, "key", false, Side::Backtest);
    py::object info = item(item(metadata, "datasets"), key);
    py::object dt = storage_dtype(item(info, "dtype"));
    py::object m = mod("clean_matrix")(matrix);

    py::list old_columns = steal_or_throw(PySequence_List(item(info, "columns").ptr()));
    py::list new_columns =
        exact_text_list(m.attr("columns").attr("astype")(py::str("str")).attr("tolist")());
    py::set known = steal_or_throw(PySet_New(old_columns.ptr()));
    py::list extra;
    for (py::handle c : new_columns) {
        if (!contains(known, c)) extra.append(c);
    }
    py::list final_columns = steal_or_throw(PySequence_List(old_columns.ptr()));
    for (py::handle c : extra) final_columns.append(c);
    if (PyList_GET_SIZE(extra.ptr()) > 0) {
        py::object sample = steal_or_throw(PyList_GetSlice(extra.ptr(), 0, 5));
        mod("logger").attr("debug")("%s 出现新增股票列，扩列更新，示例: %s", key, sample);
    }
    if (!lists_equal(new_columns, final_columns)) {
        m = m.attr("reindex")(py::arg("columns") = final_columns);
    }
    if (py::str(dt.attr("kind")).cast<std::string>() == "b") {
        // NaN is filled with False before the bool cast, so a missing cell stays False.
        m = fill_missing(m, self.attr("_missing_value_for_dtype")(dt));
    }
    m = m.attr("astype")(dt);
    // An update with no rows touches neither the file nor the entry.
    if (length(m.attr("index")) == 0) return py::bool_(true);

    py::list old_index = steal_or_throw(PySequence_List(item(info, "index").ptr()));
    py::list new_index =
        exact_text_list(m.attr("index").attr("astype")(py::str("str")).attr("tolist")());
    MergedIndex merged = merge_index(old_index, new_index);
    const Py_ssize_t row_width = PyList_GET_SIZE(final_columns.ptr());
    py::object values = mod("np").attr("ascontiguousarray")(
        m.attr("to_numpy")(py::arg("dtype") = dt, py::arg("copy") = false));

    // contiguous: the new dates take consecutive final rows. tail_only: those rows run to the last
    // row.
    const auto& pos = merged.positions;
    bool contiguous = true;
    for (size_t i = 1; i < pos.size(); ++i) {
        if (pos[i] != pos[0] + static_cast<Py_ssize_t>(i)) {
            contiguous = false;
            break;
        }
    }
    const Py_ssize_t n_final = PyList_GET_SIZE(merged.final_index.ptr());
    const Py_ssize_t n_rows = length(values);
    const bool tail_only = pos[0] + n_rows == n_final;
    const bool same_columns = lists_equal(final_columns, old_columns);
    const bool same_index = lists_equal(merged.final_index, old_index);

    // Patching in place needs unchanged columns, contiguous rows, and either an unchanged index or
    // rows at the tail. Example: old [a,b,c] with new [c,d] gives positions [2,3] and a 4-row
    // file, so it is patched. Old [a,c] with new [b] needs a re-layout.
    if (!same_columns || !contiguous || (!same_index && !tail_only)) {
        self.attr("_rewrite_matrix_with_new_layout")(info, final_columns, merged.final_index,
                                                     new_index, values);
    } else {
        py::object file = item(info, "file");
        check_file_name(file);
        py::object path = join(self.attr("store_dir"), file);
        const auto [old_rows, old_cols] = parse_shape(item(info, "shape"));
        if (old_rows != static_cast<uint64_t>(PyList_GET_SIZE(old_index.ptr())) ||
            old_cols != static_cast<uint64_t>(PyList_GET_SIZE(old_columns.ptr()))) {
            raise(PyExc_ValueError, "数据集日期或列数与形状不符: " + repr_text(file));
        }
        const uint64_t isz = itemsize_of(dt);
        const uint64_t row_bytes = matrix_bytes(1, static_cast<uint64_t>(row_width), isz);
        const uint64_t min_size = matrix_bytes(old_rows, old_cols, isz);
        // The file size after the patch; min_size is the size before it.
        const uint64_t final_size = matrix_bytes(static_cast<uint64_t>(n_final), row_bytes, 1);
        const uint64_t offset = static_cast<uint64_t>(pos[0]) * row_bytes;
        Bytes vb = array_bytes(values);
        if (vb.size != static_cast<uint64_t>(n_rows) * row_bytes) {
            raise(PyExc_ValueError, "更新行的形状与数据集不符");
        }
        const std::string p = fs_path(path);
        Journal* journal = t_journal;
        if (journal != nullptr) journal->settle(p);
        // Undo is recorded only under a journal. An armed undo is journaled even when the patch
        // fails part-way, so rollback can restore the bytes already written.
        PatchUndo undo;
        try {
            run_io([&] {
                patch_in_place(p, offset, vb.ptr, static_cast<size_t>(vb.size), final_size,
                               min_size, journal != nullptr ? &undo : nullptr);
            });
        } catch (...) {
            if (journal != nullptr && undo.armed) journal->add_patch(p, path, std::move(undo));
            throw;
        }
        if (journal != nullptr) journal->add_patch(p, path, std::move(undo));
    }

    // Changes the caller's entry in place; update_tail pickles this same metadata afterwards.
    set_item(info, "columns", final_columns);
    set_item(info, "index", merged.final_index);
    py::list shape;
    shape.append(py::int_(n_final));
    shape.append(py::int_(row_width));
    set_item(info, "shape", shape);
    return py::bool_(true);
}

// Every key lookup happens before any file changes. A benchmark missing from the catalogue returns
// False with nothing touched. Datasets are then updated under a journal. Any False or error undoes
// all file changes. On success, the new catalogue is written, staged files are moved in and the
// catalogue replaced, backups are dropped, and the manifest is rewritten.
py::object update_tail(py::object self, py::object payload) {
    tidewell::check_dict(payload, "payload", false, Side::Backtest);
    TextDtypeScope text_dtype;
    py::object metadata = self.attr("load_metadata")();

    // Every lookup of the merge is made before any file is touched.
    py::list schema_keys = steal_or_throw(PySequence_List(self.attr("matrix_dtype").ptr()));
    py::object data = item(payload, "data");
    for (py::handle key : schema_keys) {
        item(data, key);
        item(item(metadata, "datasets"), key);
    }
    py::object bench = item(data, "benchmark_dict");
    py::list bench_items = steal_or_throw(PySequence_List(bench.attr("items")().ptr()));
    std::vector<py::object> bench_keys;
    bool missing = false;
    for (py::handle kv : bench_items) {
        py::object benchmarks = item(metadata, "benchmarks");
        // The name is looked up as str(), matching the keys write_full stored.
        py::str name(item(kv, py::int_(0)));
        if (!contains(benchmarks, name)) {
            missing = true;
            bench_keys.emplace_back(py::none());
            continue;
        }
        py::object key = item(benchmarks, name);
        item(item(metadata, "datasets"), key);
        bench_keys.push_back(key);
    }
    if (missing) return py::bool_(false);
    py::dict meta = merge_meta(metadata.attr("get")("meta", py::dict()),
                               payload.attr("get")("meta", py::dict()));
    // meta is checked before any file changes, so a non-plain value fails early.
    PlainCheck().run(meta, "meta");

    Journal journal;
    JournalScope scope(&journal);
    try {
        bool ok = true;
        for (py::handle key : schema_keys) {
            py::object r = self.attr("_append_or_overwrite_tail")(metadata, key, item(data, key));
            if (!truthy(r)) ok = false;
        }
        py::object pd = mod("pd");
        for (size_t i = 0; i < bench_keys.size(); ++i) {
            py::object series = item(bench_items[i], py::int_(1));
            py::object frame =
                pd.attr("Series")(series, py::arg("name") = "composite_return").attr("to_frame")();
            py::object r = self.attr("_append_or_overwrite_tail")(metadata, bench_keys[i], frame);
            if (!truthy(r)) ok = false;
        }
        if (!ok) {
            journal.rollback();
            return py::bool_(false);
        }
        py::object updated_at = timestamp_now();
        set_item(metadata, "updated_at", updated_at);
        // updated_at goes into meta as well as the top level.
        meta["updated_at"] = updated_at;
        set_item(metadata, "meta", meta);

        py::bytes pickled = catalogue_bytes(metadata);
        py::object target = self.attr("metadata_path");
        py::object tmp = stamped_sibling(target, ".tmp_");
        journal.catalogue_tmp = tmp;
        write_bytes_new(tmp, pickled);
        // Staged files are moved in only after the new catalogue is on disk, so files and
        // catalogue change within a few renames. A failed catalogue replace rolls back the moved
        // files through their Replaced entries.
        journal.commit();
        mod("os").attr("replace")(tmp, target);
        journal.catalogue_tmp = py::none();
    } catch (...) {
        journal.rollback();
        throw;
    }
    // Backups are removed only after the catalogue has been replaced.
    journal.finish();
    // Written after the journal is finished, so a manifest failure leaves the updated store in
    // place.
    self.attr("_write_manifest")(self.attr("store_dir"), metadata);
    return py::bool_(true);
}

}  // namespace tidewell::store
