// tidewell._download: decodes a streamed Arrow IPC answer while it arrives.
//
// `_StreamReader` turns the client's iterator of body chunks into the raw
// byte stream that the Arrow reader pulls from. A read of n bytes copies each
// byte once: the chunks are gathered by reference and copied straight into the
// result, and only the unread tail of the last chunk is kept in `_buffer`, so
// reading stays linear in the body size however the reads and chunks fall.
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "common/args.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;

namespace {

tidewell::ModuleRef g_mod;
py::handle g_pull_one;  // the class's own _pull_one, to tell when it was replaced

// Copies above this size run with the GIL released.
constexpr Py_ssize_t kReleaseGilBytes = 1 << 20;

using tidewell::def_override;
using tidewell::or_none;
using tidewell::truthy;

// next(it): false at the end of the source; other exceptions pass unchanged.
bool next_item(py::handle it, py::object& out) {
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                     Py_TYPE(it.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    out = py::reinterpret_steal<py::object>(item);
    return true;
}

py::bytearray buffer_of(py::handle self) {
    py::object buf = self.attr("_buffer");
    if (!PyByteArray_CheckExact(buf.ptr())) {
        throw py::type_error("_StreamReader._buffer must be a bytearray");
    }
    return py::reinterpret_borrow<py::bytearray>(buf);
}

void append(py::bytearray& buf, const char* data, Py_ssize_t len) {
    Py_ssize_t old = PyByteArray_GET_SIZE(buf.ptr());
    if (PyByteArray_Resize(buf.ptr(), old + len) != 0) throw py::error_already_set();
    std::memcpy(PyByteArray_AS_STRING(buf.ptr()) + old, data, static_cast<size_t>(len));
}

// Removes the first n bytes (CPython moves the start pointer, no copy).
void drop_front(py::bytearray& buf, Py_ssize_t n) {
    if (n > 0 && PySequence_DelSlice(buf.ptr(), 0, n) != 0) throw py::error_already_set();
}

// A chunk as bytes: bytes unchanged, anything bytearray.extend takes otherwise.
py::bytes as_bytes(py::object chunk) {
    if (PyBytes_CheckExact(chunk.ptr())) return py::reinterpret_steal<py::bytes>(chunk.release());
    py::bytearray tmp;
    tmp.attr("extend")(chunk);
    return py::bytes(PyByteArray_AS_STRING(tmp.ptr()),
                     static_cast<size_t>(PyByteArray_GET_SIZE(tmp.ptr())));
}

// ---------------------------------------------------------------------------
// _StreamReader

void reader_init(py::object self, py::object chunks) {
    g_mod.attr("io").attr("RawIOBase").attr("__init__")(self);
    self.attr("_chunks") = chunks;
    self.attr("_buffer") = py::bytearray();
}

bool reader_pull_one(py::object self) {
    py::object chunk;
    if (!next_item(self.attr("_chunks"), chunk)) return false;
    if (truthy(chunk)) {
        py::bytearray buf = buffer_of(self);
        if (PyBytes_CheckExact(chunk.ptr())) {
            append(buf, PyBytes_AS_STRING(chunk.ptr()), PyBytes_GET_SIZE(chunk.ptr()));
        } else {
            buf.attr("extend")(chunk);
        }
    }
    return true;
}

// n as the reader takes it: None reads to the end (-1), numbers go through int().
Py_ssize_t read_size(py::handle n) {
    if (n.is_none()) return -1;
    py::int_ v = tidewell::arg_int(n, "n");
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || x > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    if (overflow < 0 || x < 0) return -1;
    return static_cast<Py_ssize_t>(x);
}

// Spec'd path: _pull_one called through self (used when a subclass or an
// instance replaced it).
py::bytes read_via_pull_one(py::object self, Py_ssize_t n) {
    py::object pull = self.attr("_pull_one");
    if (n < 0) {
        while (truthy(pull())) {
        }
        py::bytearray buf = buffer_of(self);
        py::bytes data(PyByteArray_AS_STRING(buf.ptr()),
                       static_cast<size_t>(PyByteArray_GET_SIZE(buf.ptr())));
        if (PyByteArray_Resize(buf.ptr(), 0) != 0) throw py::error_already_set();
        return data;
    }
    while (PyByteArray_GET_SIZE(buffer_of(self).ptr()) < n) {
        if (!truthy(pull())) break;
    }
    py::bytearray buf = buffer_of(self);
    Py_ssize_t take = std::min(n, PyByteArray_GET_SIZE(buf.ptr()));
    py::bytes data(PyByteArray_AS_STRING(buf.ptr()), static_cast<size_t>(take));
    drop_front(buf, take);
    return data;
}

struct Piece {
    const char* data;
    Py_ssize_t len;
};

// The same reads, with each byte copied once: chunks are held by reference
// until the result is assembled.
py::bytes read_direct(py::object self, Py_ssize_t n) {
    py::bytearray buf = buffer_of(self);
    Py_ssize_t have = PyByteArray_GET_SIZE(buf.ptr());
    if (n >= 0 && have >= n) {
        py::bytes data(PyByteArray_AS_STRING(buf.ptr()), static_cast<size_t>(n));
        drop_front(buf, n);
        return data;
    }
    py::object chunks = self.attr("_chunks");
    std::vector<py::bytes> pulled;
    Py_ssize_t total = have;
    try {
        py::object chunk;
        while ((n < 0 || total < n) && next_item(chunks, chunk)) {
            if (!truthy(chunk)) continue;
            py::bytes b = as_bytes(std::move(chunk));
            total += PyBytes_GET_SIZE(b.ptr());
            pulled.push_back(std::move(b));
        }
    } catch (py::error_already_set&) {
        // what was pulled stays readable, as if each chunk had gone into the buffer
        for (auto& b : pulled) append(buf, PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
        throw;
    }
    Py_ssize_t take = n < 0 ? total : std::min(n, total);
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, take);
    if (raw == nullptr) throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);

    std::vector<Piece> pieces;
    pieces.reserve(pulled.size() + 1);
    if (have > 0) pieces.push_back({PyByteArray_AS_STRING(buf.ptr()), have});
    for (auto& b : pulled)
        pieces.push_back({PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr())});
    char* dst = PyBytes_AS_STRING(out.ptr());
    Py_ssize_t rest_at = 0;  // where the unread tail starts in the last piece
    auto copy_all = [&]() {
        Py_ssize_t left = take;
        for (const Piece& p : pieces) {
            Py_ssize_t k = std::min(left, p.len);
            std::memcpy(dst, p.data, static_cast<size_t>(k));
            dst += k;
            left -= k;
            rest_at = k;
        }
    };
    if (take >= kReleaseGilBytes) {
        py::gil_scoped_release nogil;
        copy_all();
    } else {
        copy_all();
    }
    // Keep the unread tail of the last chunk; the buffer itself is used up.
    if (!pulled.empty()) {
        const py::bytes& last = pulled.back();
        Py_ssize_t tail = PyBytes_GET_SIZE(last.ptr()) - rest_at;
        if (PyByteArray_Resize(buf.ptr(), 0) != 0) throw py::error_already_set();
        if (tail > 0) append(buf, PyBytes_AS_STRING(last.ptr()) + rest_at, tail);
    } else {
        drop_front(buf, take);
    }
    return out;
}

bool pull_one_replaced(py::handle self) {
    py::object bound = self.attr("_pull_one");
    PyObject* func = PyMethod_Check(bound.ptr()) ? PyMethod_GET_FUNCTION(bound.ptr()) : nullptr;
    return func != g_pull_one.ptr();
}

py::bytes reader_read(py::object self, py::object n) {
    Py_ssize_t size = read_size(n);
    if (size == 0) return py::bytes("", 0);
    if (pull_one_replaced(self)) return read_via_pull_one(self, size);
    return read_direct(self, size);
}

py::object reader_readall(py::object self) {
    return self.attr("read")(-1);
}

py::int_ reader_readinto(py::object self, py::object b) {
    Py_ssize_t want = PyObject_Length(b.ptr());
    if (want < 0) throw py::error_already_set();
    py::object data = self.attr("read")(want);
    Py_ssize_t got = PyObject_Length(data.ptr());
    if (got < 0) throw py::error_already_set();
    PyObject* sl = PySlice_New(nullptr, py::int_(got).ptr(), nullptr);
    if (sl == nullptr) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(sl);
    if (PyObject_SetItem(b.ptr(), slice.ptr(), data.ptr()) != 0) throw py::error_already_set();
    return py::int_(got);
}

// ---------------------------------------------------------------------------
// stream_decode

py::tuple stream_decode(py::object http, py::object api_path, py::object body) {
    tidewell::check_str(api_path, "api_path");
    tidewell::check_dict(body, "body");
    py::list frames;
    py::object schema = py::none();

    py::object mgr = http.attr("stream_post_iter")(api_path, body);
    py::object mgr_type = py::type::of(mgr);
    py::object exit = mgr_type.attr("__exit__");
    py::object chunks = mgr_type.attr("__enter__")(mgr);
    try {
        py::object reader =
            g_mod.attr("ipc").attr("open_stream")(g_mod.attr("_StreamReader")(chunks));
        schema = reader.attr("schema");
        py::object read_next = reader.attr("read_next_batch");
        while (true) {
            PyObject* batch = PyObject_CallNoArgs(read_next.ptr());
            if (batch == nullptr) {
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyErr_Clear();
                    break;
                }
                throw py::error_already_set();
            }
            py::object b = py::reinterpret_steal<py::object>(batch);
            if (b.is_none()) break;
            frames.append(b.attr("to_pandas")());
        }
    } catch (py::error_already_set& e) {
        py::object suppress;
        try {
            suppress = exit(mgr, e.type(), e.value(), or_none(e.trace()));
        } catch (py::error_already_set& e2) {
            // as a with statement would: the block's error is the new one's context
            PyObject* ctx = PyException_GetContext(e2.value().ptr());
            if (ctx == nullptr && !e2.value().is(e.value())) {
                PyException_SetContext(e2.value().ptr(), e.value().inc_ref().ptr());
            }
            Py_XDECREF(ctx);
            throw;
        }
        if (!truthy(suppress)) throw;
        return py::make_tuple(frames, schema);
    }
    exit(mgr, py::none(), py::none(), py::none());
    return py::make_tuple(frames, schema);
}

}  // namespace

PYBIND11_MODULE(_download, m) {
    g_mod.bind(m);
    m.doc() = "Streamed Arrow IPC answers decoded into tables while they arrive.";
    m.attr("io") = py::module_::import("io");
    m.attr("Iterator") = tidewell::import_attr("collections.abc", "Iterator");
    m.attr("Any") = tidewell::import_attr("typing", "Any");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pa") = py::module_::import("pyarrow");
    m.attr("ipc") = py::module_::import("pyarrow.ipc");
    m.attr("HttpClient") = tidewell::import_attr("tidewell._http", "HttpClient");

    py::object cls = tidewell::make_class(
        m, "_StreamReader", py::make_tuple(m.attr("io").attr("RawIOBase")),
        "Read-only, forward-only byte stream over an iterator of byte chunks.");
    def_override(cls, "__init__", &reader_init, py::arg("chunks"),
                 tidewell::doc("chunks: an iterator of bytes."));
    def_override(cls, "_pull_one", &reader_pull_one,
                 "Pull one chunk into the buffer; False at the end.");
    g_pull_one = py::object(cls.attr("_pull_one")).release();  // kept for the module's life
    def_override(cls, "read", &reader_read, py::arg("n") = -1,
                 "Read at most n bytes (all the rest when n < 0 or None).");
    def_override(cls, "readall", &reader_readall, "Every remaining byte.");
    def_override(cls, "readinto", &reader_readinto, py::arg("b"),
                 "Fill the front of b; return the count.");
    def_override(cls, "readable", [](py::object) { return true; });
    def_override(cls, "writable", [](py::object) { return false; });
    def_override(cls, "seekable", [](py::object) { return false; });

    m.def("stream_decode", &stream_decode, py::arg("http"), py::arg("api_path"), py::arg("body"),
          tidewell::doc(
              "POST body to api_path as a stream and decode the Arrow IPC answer: (tables, "
              "schema).\n\n"
              "http: an HttpClient (its stream_post_iter is used); api_path: str starting with "
              "API_PREFIX; body: the JSON body (dict).\n"
              "Returns a list of pandas DataFrames, one per record batch, and the stream's "
              "pyarrow Schema; callers concatenate (an empty answer gives no tables and the "
              "schema). Nothing is retried; service errors are the TideError family."));
}
