// Normalisers of dates, labels and matrices, and the file-name-safe keys.
//
// Text rules follow Python's own str methods (strip, isdigit, isalnum) through
// the interpreter's Unicode tables; the one date parse goes to pandas, once
// per index, for the labels that are not already eight digits.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backtest/store/glue.hpp"
#include "common/args.hpp"

namespace tidewell::store {

namespace {

using tidewell::Side;

// A view of a str's code points that reads the kind, data pointer and length once, so each at(i)
// is a table read with no call. The view holds no reference, so the str must outlive it.
struct Text {
    int kind;
    const void* data;
    Py_ssize_t n;
    explicit Text(py::handle s)
        : kind(PyUnicode_KIND(s.ptr())),
          data(PyUnicode_DATA(s.ptr())),
          n(PyUnicode_GET_LENGTH(s.ptr())) {}
    // No bounds check: every caller keeps i within [0, n).
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// str.strip() without arguments.
py::object strip_text(py::handle s) {
    // Trims from both ends by Python's whitespace rule. For example, "  x " gives a=2, b=3 and the
    // substring "x".
    Text t(s);
    Py_ssize_t a = 0, b = t.n;
    while (a < b && Py_UNICODE_ISSPACE(t.at(a))) ++a;
    while (b > a && Py_UNICODE_ISSPACE(t.at(b - 1))) --b;
    // Nothing was trimmed, so the same object comes back and no new str is made.
    if (a == 0 && b == t.n) return py::reinterpret_borrow<py::object>(s);
    return steal_or_throw(PyUnicode_Substring(s.ptr(), a, b));
}

// str.isdigit() of s[a:b] (false when empty).
bool is_digits(const Text& t, Py_ssize_t a, Py_ssize_t b) {
    // The empty range gives false, as "".isdigit() does. ISDIGIT also accepts digit characters
    // outside ASCII, as str.isdigit does.
    if (a >= b) return false;
    for (Py_ssize_t i = a; i < b; ++i) {
        if (!Py_UNICODE_ISDIGIT(t.at(i))) return false;
    }
    return true;
}

// Matches the text a float label prints as, such as "20240131.0". The n >= 2 test keeps the reads
// inside the string.
bool ends_with_dot_zero(const Text& t) {
    return t.n >= 2 && t.at(t.n - 2) == '.' && t.at(t.n - 1) == '0';
}

// Exactly eight characters of the regular-expression class \d.
bool is_eight_decimals(const Text& t) {
    // This uses ISDECIMAL, not ISDIGIT: a superscript digit counts for str.isdigit but not for \d.
    // So "1234567²" is not eight decimals and goes on to the date parser.
    if (t.n != 8) return false;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (!Py_UNICODE_ISDECIMAL(t.at(i))) return false;
    }
    return true;
}

// Builds a str from a vector of code points. The resulting str is stored in the narrowest kind its
// characters allow, and an empty vector yields "".
py::object from_ucs4(const std::vector<Py_UCS4>& cps) {
    return steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(),
                                                    static_cast<Py_ssize_t>(cps.size())));
}

// A bytes or bytearray label decoded as strict UTF-8, anything else as str().
py::object label_text(py::handle label) {
    // Any subclass of bytes or bytearray also passes these checks. Invalid UTF-8 raises instead of
    // being replaced.
    PyObject* o = label.ptr();
    if (PyBytes_Check(o)) {
        return steal_or_throw(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), "strict"));
    }
    if (PyByteArray_Check(o)) {
        return steal_or_throw(
            PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), "strict"));
    }
    return steal_or_throw(PyObject_Str(o));
}

// The string dtype pandas gives a list of str when it keeps them in Arrow
// storage, else None (the caller then lets pandas infer from the list).
py::object arrow_text_dtype(py::handle pd) {
    // Asks pandas how it stores a one-element list of str. The answer tells whether pandas' string
    // option keeps Arrow-backed strings. Only a StringDtype whose storage is "pyarrow" is
    // returned.
    py::list probe;
    probe.append(py::str("0"));
    py::object dt = pd.attr("Index")(probe).attr("dtype");
    // PyObject_IsInstance returns -1 on error, 0 or 1 otherwise.
    int is_string = PyObject_IsInstance(dt.ptr(), pd.attr("StringDtype").ptr());
    if (is_string < 0) throw py::error_already_set();
    if (is_string == 0) return py::none();
    py::object storage = py::getattr(dt, "storage", py::none());
    if (!py::isinstance<py::str>(storage) || storage.cast<std::string>() != "pyarrow") {
        return py::none();
    }
    return dt;
}

// numpy's "U8" ordering: the first eight code points, padded with NUL.
// `key` is compared in full (a longer key widens the common width).
int compare_u8(const Text& elem, const Text& key) {
    // The element is cut to eight code points, as numpy's cast to "U8" cuts it. The key keeps its
    // full length, and the shorter side is padded with 0. Example: key "1234567" against element
    // "12345678" differs at i=7, where '8' > 0, so the result is 1.
    const Py_ssize_t en = elem.n < 8 ? elem.n : 8;
    const Py_ssize_t width = key.n > 8 ? key.n : 8;
    for (Py_ssize_t i = 0; i < width; ++i) {
        Py_UCS4 a = i < en ? elem.at(i) : 0;
        Py_UCS4 b = i < key.n ? key.at(i) : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// numpy.searchsorted over the list seen as "U8"; false when an element that
// the search reaches is not an exact str (the caller then asks numpy).
bool search_u8(PyObject* list, py::handle key, bool right, Py_ssize_t* out) {
    // Binary search that leaves lo at the first element >= key (left side) or > key (right side).
    // Example: ["a1","a2","a3"] with key "a2" gives 1 on the left side and 2 on the right. The
    // list must already be sorted in U8 order. *out is written only when the search succeeds.
    Text k(key);
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        Py_ssize_t mid = lo + ((hi - lo) >> 1);
        PyObject* e = PyList_GET_ITEM(list, mid);
        // Only the probed elements are type-checked, so a non-str that the search never reaches
        // goes unnoticed.
        if (!PyUnicode_CheckExact(e)) return false;
        int c = compare_u8(Text(e), k);
        bool go_right = right ? c <= 0 : c < 0;
        if (go_right) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *out = lo;
    return true;
}

// The innermost active scope of each kind on this thread. Each thread has its own pointers, so one
// thread's cache or dtype probe is never seen by another.
thread_local IndexReuse* t_reuse = nullptr;
thread_local TextDtypeScope* t_dtype = nullptr;

py::object build_text_index(py::handle seq, Py_ssize_t start, Py_ssize_t stop, py::handle name);

}  // namespace

// Scopes stack: each one remembers the scope it hides and restores it on destruction. They must
// therefore be destroyed in reverse order of creation, as automatic variables are.
IndexReuse::IndexReuse() : prev_(t_reuse) {
    t_reuse = this;
}
IndexReuse::~IndexReuse() {
    t_reuse = prev_;
}

// Only the outermost TextDtypeScope on a thread becomes active; nested ones leave the pointer
// alone. Example: clean_matrix inside write_full shares write_full's single dtype probe.
TextDtypeScope::TextDtypeScope() : active_(t_dtype == nullptr) {
    if (active_) t_dtype = this;
}
TextDtypeScope::~TextDtypeScope() {
    if (active_) t_dtype = nullptr;
}

// Caching applies only while an IndexReuse is active, for an exact list and a name that is None or
// an exact str. An entry matches on the list object's identity, the range and the name. Each hit
// returns a new view of the cached Index, so the cached object itself is never handed out.
py::object text_index(py::handle seq, Py_ssize_t start, Py_ssize_t stop, py::handle name) {
    IndexReuse* reuse = t_reuse;
    const bool keyed = reuse != nullptr && PyList_CheckExact(seq.ptr()) &&
                       (name.is_none() || PyUnicode_CheckExact(name.ptr()));
    if (!keyed) return build_text_index(seq, start, stop, name);
    // None maps to "" and a name maps to "=" + name. So a name of "" (key "=") stays distinct from
    // no name (key "").
    const std::string key = name.is_none() ? std::string() : "=" + utf8(name);
    for (const auto& e : reuse->entries) {
        if (e.seq.ptr() == seq.ptr() && e.start == start && e.stop == stop && e.name == key) {
            return e.index.attr("view")();
        }
    }
    py::object index = build_text_index(seq, start, stop, name);
    // The entry holds a reference to the list, so its address cannot be reused by another list
    // while the scope lasts.
    reuse->entries.push_back({py::reinterpret_borrow<py::object>(seq), start, stop, key, index});
    return index.attr("view")();
}

namespace {

// Fast path: an exact list with a non-empty range, under an Arrow string dtype, becomes a pyarrow
// large_string array built straight from the strs' UTF-8 bytes. Any other case falls back to
// pd.Index over a slice copy.
py::object build_text_index(py::handle seq, Py_ssize_t start, Py_ssize_t stop, py::handle name) {
    py::object pd = mod("pd");
    const bool is_list = PyList_CheckExact(seq.ptr());
    if (is_list && stop > start) {
        // The first build on the thread under a TextDtypeScope probes pandas; every later build in
        // that scope reuses the answer, including a None answer.
        TextDtypeScope* scope = t_dtype;
        py::object dt;
        if (scope != nullptr && scope->known) {
            dt = scope->dtype;
        } else {
            dt = arrow_text_dtype(pd);
            if (scope != nullptr) {
                scope->dtype = dt;
                scope->known = true;
            }
        }
        if (!dt.is_none()) {
            const Py_ssize_t n = stop - start;
            // First pass collects each element's UTF-8 pointer and size. The pointers point into
            // the str objects, which the list keeps alive until the copy below.
            std::vector<const char*> ptrs(static_cast<size_t>(n));
            std::vector<Py_ssize_t> sizes(static_cast<size_t>(n));
            uint64_t total = 0;
            bool ok = true;
            for (Py_ssize_t i = 0; i < n && ok; ++i) {
                PyObject* e = PyList_GET_ITEM(seq.ptr(), start + i);
                if (!PyUnicode_CheckExact(e)) {
                    ok = false;
                    break;
                }
                Py_ssize_t sz = 0;
                const char* p = PyUnicode_AsUTF8AndSize(e, &sz);
                if (p == nullptr) {  // lone surrogates: let pandas decide
                    PyErr_Clear();
                    ok = false;
                    break;
                }
                ptrs[static_cast<size_t>(i)] = p;
                sizes[static_cast<size_t>(i)] = sz;
                total += static_cast<uint64_t>(sz);
            }
            if (ok) {
                // large_string uses n+1 64-bit offsets, and element i spans bytes offset[i] to
                // offset[i+1]. Example: ["ab","","c"] gives offsets 0,2,2,3 over the characters
                // "abc".
                py::object offsets = steal_or_throw(PyBytes_FromStringAndSize(
                    nullptr, static_cast<Py_ssize_t>((n + 1) * sizeof(int64_t))));
                py::object chars = steal_or_throw(
                    PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
                char* off = PyBytes_AS_STRING(offsets.ptr());
                char* dst = PyBytes_AS_STRING(chars.ptr());
                int64_t pos = 0;
                // Offsets go in by memcpy, so no int64 alignment of the bytes buffer is assumed.
                std::memcpy(off, &pos, sizeof pos);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    const size_t sz = static_cast<size_t>(sizes[static_cast<size_t>(i)]);
                    if (sz > 0) std::memcpy(dst + pos, ptrs[static_cast<size_t>(i)], sz);
                    pos += static_cast<int64_t>(sz);
                    std::memcpy(off + (i + 1) * static_cast<Py_ssize_t>(sizeof pos), &pos,
                                sizeof pos);
                }
                py::object pa = py::module_::import("pyarrow");
                py::list buffers;
                // The validity buffer is None, so the array has no null entries.
                buffers.append(py::none());
                buffers.append(pa.attr("py_buffer")(offsets));
                buffers.append(pa.attr("py_buffer")(chars));
                py::object arr = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(),
                                                                       py::int_(n), buffers);
                return pd.attr("Index")(arr, py::arg("dtype") = dt, py::arg("name") = name);
            }
        }
    }
    // A non-list sequence is passed whole, so start and stop are ignored for it.
    py::object values = is_list ? steal_or_throw(PyList_GetSlice(seq.ptr(), start, stop))
                                : py::reinterpret_borrow<py::object>(seq);
    return pd.attr("Index")(values, py::arg("name") = name);
}

}  // namespace

// Returns None for None or blank input. Seven digits get "0" appended, so "1234567" becomes
// "12345670". Eight digits are returned as they are. Anything else goes to pandas and, when
// parsed, becomes "%Y%m%d". What pandas cannot parse or format falls back to reduced().
py::object normalize_yyyymmdd(py::object date_value) {
    if (date_value.is_none()) return py::none();
    py::object text = strip_text(steal_or_throw(PyObject_Str(date_value.ptr())));
    Text t(text);
    if (t.n == 0) return py::none();
    if (t.n == 7 && is_digits(t, 0, 7)) return add(text, py::str("0"));
    if (t.n == 8 && is_digits(t, 0, 8)) return text;
    // Built only on the failure paths. It drops '-', '.' and '/' and keeps the first eight
    // remaining code points, so "12-34/5678.9" gives "12345678".
    auto reduced = [&] {
        std::vector<Py_UCS4> kept;
        for (Py_ssize_t i = 0; i < t.n && kept.size() < 8; ++i) {
            Py_UCS4 c = t.at(i);
            if (c == '-' || c == '.' || c == '/') continue;
            kept.push_back(c);
        }
        return from_ucs4(kept);
    };
    py::object pd = mod("pd");
    py::object parsed = pd.attr("to_datetime")(text, py::arg("errors") = "coerce");
    // pandas.isna on the single value parsed above returns one bool.
    if (truthy(pd.attr("isna")(parsed))) return reduced();
    // A parse outside the years 1..9999 (such as "-1") cannot be formatted;
    // it is no date, so it is treated as unparsed text rather than raising.
    try {
        return parsed.attr("strftime")("%Y%m%d");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_ValueError)) throw;
        return reduced();
    }
}

namespace {

// list(labels), through Index.tolist() for a pandas index (same objects as
// its iteration, without a Python call per label).
py::object label_list(py::handle labels) {
    // Isinstance errors (-1) are raised; a tolist() result that is not an exact list falls back to
    // list().
    int is_index = PyObject_IsInstance(labels.ptr(), mod("pd").attr("Index").ptr());
    if (is_index < 0) throw py::error_already_set();
    if (is_index == 1) {
        py::object out = labels.attr("tolist")();
        if (PyList_CheckExact(out.ptr())) return out;
    }
    return steal_or_throw(PySequence_List(labels.ptr()));
}

// Repeats and order of an index whose labels are all str, read in one pass;
// `known` is false when some label is not a str (pandas then decides).
struct LabelFacts {
    // True only when every label was an exact str and the whole list was examined.
    bool known = false;
    // Any label occurs more than once.
    bool repeats = false;
    // Non-decreasing: equal neighbours keep it true, matching pandas' is_monotonic_increasing.
    bool ascending = true;
};

// One pass checks order. A non-str label stops the pass and returns known=false, and the partial
// fields are then not used. Repeats are found by comparing the set's size with the list's.
LabelFacts label_facts(py::handle index) {
    LabelFacts f;
    py::object labels = index.attr("tolist")();
    if (!PyList_CheckExact(labels.ptr())) return f;
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(labels.ptr(), i);
        if (!PyUnicode_CheckExact(e)) return f;
        if (i > 0 && f.ascending) {
            int c = PyUnicode_Compare(PyList_GET_ITEM(labels.ptr(), i - 1), e);
            // PyUnicode_Compare also returns -1 for "less", so only a set error means failure.
            if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (c > 0) f.ascending = false;
        }
    }
    py::object unique = steal_or_throw(PySet_New(labels.ptr()));
    f.repeats = PySet_GET_SIZE(unique.ptr()) != n;
    f.known = true;
    return f;
}

}  // namespace

// Each label is decoded or str()-ed, stripped, and has any trailing ".0" removed. Labels that are
// then eight decimals are kept. All the others are parsed together, and any that fail to parse
// keep their cleaned text. The result is a text Index under the original index's name.
py::object normalize_date_index(py::object index) {
    py::object labels = label_list(index);
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    py::list texts(n);
    std::vector<char> eight(static_cast<size_t>(n), 0);
    bool any_to_parse = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object text = strip_text(label_text(PyList_GET_ITEM(labels.ptr(), i)));
        Text t(text);
        if (ends_with_dot_zero(t)) {
            text = steal_or_throw(PyUnicode_Substring(text.ptr(), 0, t.n - 2));
            t = Text(text);
        }
        eight[static_cast<size_t>(i)] = is_eight_decimals(t) ? 1 : 0;
        if (!eight[static_cast<size_t>(i)]) any_to_parse = true;
        texts[static_cast<size_t>(i)] = text;
    }
    if (any_to_parse) {
        // One parse for every label that is not eight digits; the others are
        // masked out, so the parser infers its format from these as a batch.
        py::object pd = mod("pd");
        py::object nan = mod("np").attr("nan");
        // Eight-digit positions become NaN, which to_datetime treats as missing, so they neither
        // get parsed nor affect format inference. dtype "object" keeps the remaining strs
        // unconverted.
        py::list masked(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            masked[static_cast<size_t>(i)] =
                eight[static_cast<size_t>(i)] ? nan : py::object(texts[static_cast<size_t>(i)]);
        }
        py::object series = pd.attr("Series")(masked, py::arg("dtype") = "object");
        py::object parsed = pd.attr("to_datetime")(series, py::arg("errors") = "coerce");
        py::list ok = parsed.attr("notna")().attr("tolist")();
        // NaT rows give NaN here, and the notna mask keeps them out. Example: ["20240102",
        // "2024-01-03"] leaves the first as it is and replaces the second with its parsed "%Y%m%d"
        // text.
        py::list formatted = parsed.attr("dt").attr("strftime")("%Y%m%d").attr("tolist")();
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (eight[static_cast<size_t>(i)]) continue;
            if (truthy(ok[static_cast<size_t>(i)])) {
                texts[static_cast<size_t>(i)] = formatted[static_cast<size_t>(i)];
            }
        }
    }
    py::object name = py::getattr(index, "name", py::none());
    return text_index(texts, 0, n, name);
}

// Unlike date labels, ".0" is cut only when everything before it is digits. "600000.0" becomes
// "600000", while "1.5.0", "AB.0" and ".0" itself stay as they are (the empty prefix is not
// digits).
py::object normalize_columns(py::object columns) {
    py::list out;
    py::object labels = label_list(columns);
    for (py::handle label : labels) {
        py::object text = strip_text(label_text(label));
        Text t(text);
        if (ends_with_dot_zero(t) && is_digits(t, 0, t.n - 2)) {
            text = steal_or_throw(PyUnicode_Substring(text.ptr(), 0, t.n - 2));
        }
        out.append(text);
    }
    return text_index(out, 0, PyList_GET_SIZE(out.ptr()), py::none());
}

py::object clean_matrix(py::object matrix, py::object dtype) {
    // Both normalizers and any text_index they reach share one dtype probe for this call.
    TextDtypeScope text_dtype;
    // Works on a copy, so the caller's frame keeps its labels.
    py::object m = matrix.attr("copy")();
    m.attr("index") = mod("normalize_date_index")(m.attr("index"));
    m.attr("columns") = mod("normalize_columns")(m.attr("columns"));
    // The selections below copy the table, so they run only when they change it.
    LabelFacts rows = label_facts(m.attr("index"));
    // Of duplicated rows, the last occurrence is kept. pandas is asked only when the labels were
    // not all str.
    bool dup = rows.known ? rows.repeats : truthy(m.attr("index").attr("has_duplicates"));
    if (dup) {
        py::object dup_rows = m.attr("index").attr("duplicated")(py::arg("keep") = "last");
        m = m.attr("loc")[steal_or_throw(PyNumber_Invert(dup_rows.ptr()))];
    }
    LabelFacts cols = label_facts(m.attr("columns"));
    if (cols.known ? cols.repeats : truthy(m.attr("columns").attr("has_duplicates"))) {
        py::object keep = steal_or_throw(
            PyNumber_Invert(m.attr("columns").attr("duplicated")(py::arg("keep") = "last").ptr()));
        // Same rule for columns: the last of each repeated column label is kept.
        m = m.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
    }
    // The facts describe the index before any rows were dropped, so after a dedup, or when the
    // facts are unknown, pandas re-checks the order.
    bool ascending = rows.known && !dup ? rows.ascending
                                        : truthy(m.attr("index").attr("is_monotonic_increasing"));
    if (!ascending) m = m.attr("sort_index")();
    // With no dtype, the value types are left as pandas inferred them.
    if (!dtype.is_none()) m = m.attr("astype")(dtype);
    return m;
}

// Both bounds are normalized like stored dates and are inclusive: start by the left side, end by
// the right. Example: index ["a1","a2","a3"] with both bounds equal to "a2" gives slice(1, 2). A
// None bound leaves that end open.
py::object date_slice(py::object index, py::object start_date, py::object end_date) {
    tidewell::check_list(index, "index", false, Side::Backtest);
    tidewell::check_str(start_date, "start_date", true, Side::Backtest);
    tidewell::check_str(end_date, "end_date", true, Side::Backtest);
    py::object normalize = mod("normalize_yyyymmdd");
    py::object start = normalize(start_date);
    py::object end = normalize(end_date);
    const Py_ssize_t n = PyList_GET_SIZE(index.ptr());
    Py_ssize_t left = 0, right = n;
    bool fast = (start.is_none() || PyUnicode_CheckExact(start.ptr())) &&
                (end.is_none() || PyUnicode_CheckExact(end.ptr()));
    // Fast path: binary search straight over the list's strs.
    if (fast && !start.is_none()) fast = search_u8(index.ptr(), start, false, &left);
    if (fast && !end.is_none()) fast = search_u8(index.ptr(), end, true, &right);
    // The numpy path recomputes both bounds from scratch, discarding any result the fast path
    // already found.
    if (!fast) {
        py::object np = mod("np");
        py::object values = np.attr("asarray")(index, py::arg("dtype") = "U8");
        left = 0;
        right = n;
        if (!start.is_none()) {
            left =
                np.attr("searchsorted")(values, start, py::arg("side") = "left").cast<Py_ssize_t>();
        }
        if (!end.is_none()) {
            right =
                np.attr("searchsorted")(values, end, py::arg("side") = "right").cast<Py_ssize_t>();
        }
    }
    return steal_or_throw(PySlice_New(py::int_(left).ptr(), py::int_(right).ptr(), nullptr));
}

// Each code point that is not alphanumeric, '-', '.' or '_' becomes '_', so the length is
// unchanged. For example, "CSI 300/A" becomes "CSI_300_A". Text that is empty after stripping
// becomes "unknown".
py::object safe_path_part(py::object value) {
    py::object text = strip_text(steal_or_throw(PyObject_Str(value.ptr())));
    Text t(text);
    if (t.n == 0) return py::str("unknown");
    std::vector<Py_UCS4> out(static_cast<size_t>(t.n));
    for (Py_ssize_t i = 0; i < t.n; ++i) {
        Py_UCS4 c = t.at(i);
        bool keep = Py_UNICODE_ISALNUM(c) || c == '-' || c == '.' || c == '_';
        out[static_cast<size_t>(i)] = keep ? c : static_cast<Py_UCS4>('_');
    }
    return from_ucs4(out);
}

py::object component_dataset_key(py::object component_name) {
    tidewell::check_str(component_name, "component_name", false, Side::Backtest);
    return add(mod("COMPONENT_DATASET_PREFIX"), mod("safe_path_part")(component_name));
}

}  // namespace tidewell::store
