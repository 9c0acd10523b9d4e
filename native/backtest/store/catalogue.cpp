// The catalogue "metadata.pkl" and the manifest "manifest.json": reading the
// catalogue with an unpickler that resolves no class, checking that what is
// written into it is plain data, and building and writing the manifest.
#include <string>
#include <unordered_set>
#include <vector>

#include "backtest/store/glue.hpp"
#include "backtest/store/io.hpp"
#include "common/args.hpp"

namespace tidewell::store {

namespace {

using tidewell::Side;

// Holds the reference that set_catalogue_unpickler releases from pybind11; load_metadata calls it
// with the open catalogue file and then calls load() on the result.
PyObject* g_unpickler = nullptr;  // kept for the interpreter's life

// Runs body() and closes the Python file `f` on every way out; a failure of
// the body wins over one of the close.
template <typename F>
void closing(const py::object& f, F&& body) {
    // On success the close runs outside the try, so a failing close still reaches the caller; in
    // the manifest's case that is where a late write error would surface.
    try {
        body();
    } catch (...) {
        try {
            f.attr("close")();
        } catch (...) {
        }
        throw;
    }
    f.attr("close")();
}

// The catalogue is read back by an unpickler that resolves no class, so only
// exact built-in containers and scalars may go into it.
class PlainCheck {
  public:
    // Sets the reported path to `root` and walks the value; seen_ is not cleared, so every shown
    // caller uses a fresh PlainCheck for each run.
    void run(py::handle v, const std::string& root) {
        where_ = root;
        visit(v.ptr());
    }

  private:
    // Containers already visited: a list reached twice, such as one shared by share_equal_lists,
    // or a cycle, is checked once and the walk ends instead of looping.
    std::unordered_set<PyObject*> seen_;
    // Path from the root to the current node, for example metadata['datasets']['a'][3];
    // visit_child grows it and cuts it back.
    std::string where_;

    // Exact type checks refuse subclasses of int, float and str, whose pickle would have to name
    // their class; bool needs no exact check because it cannot be subclassed.
    static bool scalar(PyObject* v) {
        return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
               PyUnicode_CheckExact(v);
    }

    [[noreturn]] void fail(PyObject* v) {
        raise(PyExc_TypeError,
              "准备数据元信息只能保存基本数据（字典、列表、文本、数字、布尔值、None），" + where_ +
                  " 的类型为 " + Py_TYPE(v)->tp_name);
    }

    // Scalars return before the path is touched; if visit throws, where_ stays extended, which is
    // the path fail has just reported.
    void visit_child(PyObject* v, const std::string& segment) {
        if (scalar(v)) return;
        const size_t keep = where_.size();
        where_ += segment;
        visit(v);
        where_.resize(keep);
    }

    // The type is checked before seen_ is updated, so a refused object is never recorded;
    // Py_EnterRecursiveCall limits depth, so very deep nesting raises RecursionError instead of
    // exhausting the C stack, and Leave balances it on every exit, throws included.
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
                // PyDict_Next gives borrowed references; holding them keeps key and value alive
                // while repr_text and the recursion run Python code.
                py::object hold_k = py::reinterpret_borrow<py::object>(key);
                py::object hold_v = py::reinterpret_borrow<py::object>(value);
                // The segment is built before the key check, so a refused key is named by its
                // repr.
                const std::string segment = "[" + repr_text(key) + "]";
                if (!scalar(key) && !PyTuple_CheckExact(key)) {
                    where_ += segment;
                    fail(key);
                }
                // Tuple keys are walked as well, so their elements must also be plain.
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
    // Anything not shaped as a dict with a dict under "datasets" is left alone; the PlainCheck
    // that follows reports what is wrong with it.
    if (!PyDict_Check(metadata.ptr())) return;
    PyObject* datasets = PyDict_GetItemString(metadata.ptr(), "datasets");
    if (datasets == nullptr || !PyDict_Check(datasets)) return;
    py::object hold = py::reinterpret_borrow<py::object>(datasets);
    // Distinct lists met so far. Example: if datasets a, b and c have equal index lists, a's list
    // is kept, and b's and c's entries are set to a's object, so the pickle memo writes it once;
    // sizes are compared first to skip most element comparisons.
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
                if (PyList_GET_SIZE(s) != PyList_GET_SIZE(v)) continue;
                // Element comparison can run Python __eq__; an error from it propagates as a
                // Python exception.
                int eq = PyObject_RichCompareBool(s, v, Py_EQ);
                if (eq < 0) throw py::error_already_set();
                if (eq == 1) {
                    // Changes the caller's metadata in place; the replaced list is not added to
                    // seen.
                    if (PyDict_SetItemString(info, field, s) != 0) throw py::error_already_set();
                    shared = true;
                    break;
                }
            }
            if (!shared) seen.push_back(v);
        }
    }
}

}  // namespace

// release() hands the reference to the global without decrementing it, so the class stays alive
// for the interpreter's life.
void set_catalogue_unpickler(py::object cls) {
    g_unpickler = cls.release().ptr();
}

void check_plain(py::handle value, const char* root) {
    PlainCheck().run(value, root);
}

// The pickled catalogue, after checking that it holds plain data only.
py::bytes catalogue_bytes(py::handle metadata) {
    // Sharing runs before the check, so the check then walks each shared list only once through
    // seen_.
    share_equal_lists(metadata);
    PlainCheck().run(metadata, "metadata");
    py::object pickle = mod("pickle");
    return pickle.attr("dumps")(metadata, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
}

// The path and byte pointer are taken while the GIL is held; `data` keeps the bytes object, and so
// the pointer, alive while run_io writes without the GIL.
void write_bytes_new(py::handle path, const py::bytes& data) {
    const std::string p = fs_path(path);
    char* ptr = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &n) != 0) throw py::error_already_set();
    run_io([&] { write_new_file(p, ptr, static_cast<size_t>(n)); });
}

// recover_store runs first, so a write that was killed is completed or rolled back before the
// catalogue is read.
py::object load_metadata(py::object self) {
    recover_store(self);
    py::object path = self.attr("metadata_path");
    if (!truthy(path.attr("exists")())) {
        raise(PyExc_FileNotFoundError, "未找到准备数据元信息: " + utf8(py::str(path)));
    }
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object obj;
    closing(f, [&] { obj = py::reinterpret_borrow<py::object>(g_unpickler)(f).attr("load")(); });
    // A pickled None is passed through; any other non-dict gives TypeError, for example "Expected
    // dict, got list".
    if (!obj.is_none() && !PyDict_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                     Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return obj;
}

// Takes (self, module, name) and always raises pickle.UnpicklingError naming module.name; the
// first argument is unused.
void refuse_class(py::object, py::object module, py::object name) {
    py::object err = mod("pickle").attr("UnpicklingError");
    std::string text =
        "准备数据元信息不允许引用类或函数: " + utf8(py::str(module)) + "." + utf8(py::str(name));
    PyErr_SetString(err.ptr(), text.c_str());
    throw py::error_already_set();
}

// Missing keys raise KeyError through item. Example: index [d0, d1, d2] and five columns give
// start d0, end d2 and columns 5; an empty index gives "" for both start and end.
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

// Validation runs before the file is opened, so bad metadata leaves the old manifest untouched.
// The payload is built inside closing, so if it fails the file, already truncated by opening it
// with "w", is still closed. ensure_ascii=False writes non-ASCII text as UTF-8.
void write_manifest(py::object self, py::object base_dir, py::object metadata) {
    tidewell::check_dict(metadata, "metadata", false, Side::Backtest);
    py::object path = join(base_dir, py::str("manifest.json"));
    // A link planted under this name would send the write outside the store.
    py::object os = mod("os");
    if (truthy(os.attr("path").attr("islink")(path))) os.attr("unlink")(path);
    py::object f =
        py::module_::import("builtins").attr("open")(path, "w", py::arg("encoding") = "utf-8");
    closing(f, [&] {
        py::object payload = self.attr("_manifest_payload")(metadata);
        mod("json").attr("dump")(payload, f, py::arg("ensure_ascii") = false,
                                 py::arg("indent") = 2);
    });
}

}  // namespace tidewell::store
