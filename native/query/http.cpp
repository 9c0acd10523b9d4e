// tidewell._http: the signed transport to the market-data service.
//
// One pooled httpx.Client per HttpClient; every request is signed, sent once and
// never retried, because requests spend quota and burn nonces. Error statuses
// become the package's exceptions; connect, time-out, read, protocol and proxy
// failures become NetworkError with the host and query string cut out of the
// text (URLs in transport errors may carry credentials-bearing queries).
//
// The wire constants, the imported names and the sibling functions are read
// from the module when a call runs, and methods call each other through `self`,
// so rebinding or wrapping them from Python takes effect.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/raise.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Module handle, bound first thing in the module init; every function below reads constants,
// imported names and sibling functions through it each time it runs.
tidewell::ModuleRef g_mod;

// Prefix put in front of the redacted text of each NetworkError raised for a streamed POST, both
// by stream_post and by the stream_post_iter context.
const char* const kStreamPrefix = "流式请求失败(不自动重试,见 stream_post docstring): ";

// Looks the builtin up by name on each call; used here for min, dict, sorted, int and object.
py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

using tidewell::or_none;
using tidewell::truthy;

// PyObject_RichCompareBool returns -1 when the comparison raised, so the pending Python error is
// rethrown; otherwise 1 means true and 0 false, with Python semantics, so an int subclass status
// compares as Python would.
bool rich_cmp(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

using tidewell::raise_from;
using tidewell::raise_obj;

// The five httpx failure classes that count as a failed transfer.
py::tuple transport_errors() {
    // httpx is read from the module attribute, so the tuple follows a rebound httpx.
    py::object httpx = g_mod.attr("httpx");
    return py::make_tuple(httpx.attr("ConnectError"), httpx.attr("TimeoutException"),
                          httpx.attr("ReadError"), httpx.attr("RemoteProtocolError"),
                          httpx.attr("ProxyError"));
}

// matches() also accepts subclasses of the five classes, so httpx.ReadTimeout, a TimeoutException
// subclass, counts as a transport failure too.
bool is_transport_error(const py::error_already_set& e) {
    return e.matches(transport_errors());
}

// NetworkError(message, cause=exc) raised from exc.
[[noreturn]] void raise_network_error(const py::error_already_set& e, const char* prefix) {
    // The redaction goes through the module's _redact_network_error; the message is the prefix
    // plus the redacted text, or the redacted text alone when prefix is null.
    py::object redacted = g_mod.attr("_redact_network_error")(e.value());
    py::object msg = prefix ? py::str(prefix) + redacted : redacted;
    py::object err = g_mod.attr("NetworkError")(msg, "cause"_a = e.value());
    raise_from(err, e.value());
}

// Compact UTF-8 JSON: no blank after "," and ":", non-ASCII written as itself.
py::object encode_body(py::handle json_body) {
    // The same bytes are signed by _build_headers and sent as the request content, so the encoding
    // must happen once and be reused: {"a": 1, "b": [2]} becomes {"a":1,"b":[2]}.
    py::object text = g_mod.attr("json").attr("dumps")(json_body, "ensure_ascii"_a = false,
                                                       "separators"_a = py::make_tuple(",", ":"));
    return text.attr("encode")("utf-8");
}

// ---------------------------------------------------------------------------
// Module functions

py::object unwrap_envelope(py::object body) {
    // Lists, strings, numbers and other non-dict bodies come back unchanged.
    if (!PyDict_Check(body.ptr())) return body;
    // Only a dict holding both a "code" and a "data" key counts as an envelope; the value of
    // "code" is never inspected. A result below 0 means __contains__ raised.
    int has_code = PySequence_Contains(body.ptr(), py::str("code").ptr());
    if (has_code < 0) throw py::error_already_set();
    int has_data = has_code ? PySequence_Contains(body.ptr(), py::str("data").ptr()) : 0;
    if (has_data < 0) throw py::error_already_set();
    if (!has_code || !has_data) return body;
    py::object inner = body[py::str("data")];
    // A page is a data dict with both "items" and "total"; only the items survive. Example:
    // {"code":0,"data":{"items":[1,2],"total":2}} gives [1,2], while {"code":0,"data":{"x":1}}
    // gives {"x":1}.
    if (PyDict_Check(inner.ptr())) {
        int has_items = PySequence_Contains(inner.ptr(), py::str("items").ptr());
        if (has_items < 0) throw py::error_already_set();
        int has_total = has_items ? PySequence_Contains(inner.ptr(), py::str("total").ptr()) : 0;
        if (has_total < 0) throw py::error_already_set();
        if (has_items && has_total) return inner[py::str("items")];
    }
    return inner;
}

// `from . import __version__`, at call time: the package root imports this module.
py::object get_sdk_version() {
    py::object package = g_mod.attr("__package__");
    // A minimal globals dict with __package__ and __name__ lets PyImport_ImportModuleLevel resolve
    // level 1 against this module's package.
    py::dict globals;
    globals["__package__"] = package;
    globals["__name__"] = g_mod.attr("__name__");
    py::tuple fromlist = py::make_tuple("__version__");
    // With an empty name, level 1 and a non-empty fromlist, the call returns the package itself
    // rather than a submodule.
    PyObject* root = PyImport_ImportModuleLevel("", globals.ptr(), nullptr, fromlist.ptr(), 1);
    if (root == nullptr) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(root);
    PyObject* version = PyObject_GetAttrString(mod.ptr(), "__version__");
    // A missing attribute becomes the ImportError that the from-import statement would raise,
    // naming the package.
    if (version == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '__version__' from '%S'",
                     package.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(version);
}

py::str redact_network_error(py::object exc) {
    // Anything that is not an Exception instance is refused with a type error naming "exc".
    if (!PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        tidewell::raise_arg_type_error("exc", "Exception", exc);
    }
    py::object urlparse = py::module_::import("urllib.parse").attr("urlparse");
    py::str raw = py::str(exc);
    // The regular expressions run only when the text contains "://".
    if (PySequence_Contains(raw.ptr(), py::str("://").ptr()) == 1) {
        py::object re = py::module_::import("re");
        // For each URL that has a query string, urlparse the part before "?" and keep only its
        // path, which drops scheme, host and port together with the query.
        py::cpp_function keep_path([urlparse](py::object m) -> py::object {
            return urlparse(m.attr("group")(1)).attr("path");
        });
        raw = re.attr("sub")(R"((https?://[^\s]+?)\?[^\s]*)", keep_path, raw);
        raw = re.attr("sub")(R"(https?://[^/\s]+)", "", raw);
    }
    // The message is a fixed prefix, the bare type name (e.g. ConnectError) in parentheses, then
    // the redacted text.
    py::str name =
        py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
    return py::str("网络请求失败 (") + name + py::str("): ") + raw;
}

// ---------------------------------------------------------------------------
// HttpClient

void client_init(py::object self, py::object access_key, py::object sign_secret,
                 py::object base_url, py::object timeout) {
    // timeout is converted first, so any object with __float__ works, and a bad timeout fails
    // before the string checks; -1.0 with an error set means the conversion failed.
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    tidewell::check_str(access_key, "access_key");
    tidewell::check_str(sign_secret, "sign_secret");
    tidewell::check_str(base_url, "base_url");
    // Only the exact empty string is refused here.
    if (PyUnicode_GET_LENGTH(base_url.ptr()) == 0) {
        throw py::value_error("base_url 不能为空,请显式传入服务端地址");
    }
    self.attr("_access_key") = access_key;
    self.attr("_sign_secret") = sign_secret;
    self.attr("_base_url") = base_url.attr("rstrip")("/");
    // Capped against the module's MAX_TIMEOUT at construction: timeout=120 gives 60.0, timeout=5
    // gives 5.0. Connecting keeps its own fixed 10 s.
    py::object capped = builtin("min")(py::float_(t), g_mod.attr("MAX_TIMEOUT"));
    self.attr("_timeout") = capped;
    py::object httpx = g_mod.attr("httpx");
    py::object timeouts = httpx.attr("Timeout")(capped, "connect"_a = 10.0);
    // With redirects not followed, a 3xx reply reaches _handle_response as is; being below 400,
    // its body is decoded and returned like a success.
    self.attr("_client") =
        httpx.attr("Client")("base_url"_a = py::object(self.attr("_base_url")),
                             "timeout"_a = timeouts, "follow_redirects"_a = false);
}

void client_close(py::object self) {
    self.attr("_client").attr("close")();
}

py::dict client_build_headers(py::object self, py::object method, py::object path,
                              py::object body_bytes, py::object params, py::object content_type) {
    // body_bytes, params and content_type may be None; method and path must be str.
    tidewell::check_str(method, "method");
    tidewell::check_str(path, "path");
    tidewell::check_bytes(body_bytes, "body_bytes", true);
    tidewell::check_dict(params, "params", true);
    tidewell::check_str(content_type, "content_type", true);
    // The signer sees exactly the path, body bytes and params that request sends.
    py::dict sign_headers = g_mod.attr("sign_request")(self.attr("_sign_secret"), method, path,
                                                       body_bytes, "params"_a = params);
    py::dict headers;
    headers[g_mod.attr("HEADER_API_KEY")] = self.attr("_access_key");
    // The version is fetched through the module function on every call.
    headers[g_mod.attr("HEADER_SDK_VERSION")] = g_mod.attr("_get_sdk_version")();
    // Signature headers are merged after the key and version headers, so one with the same name
    // would replace them.
    for (auto item : sign_headers) headers[item.first] = item.second;
    // None or "" leaves Content-Type out entirely.
    if (!content_type.is_none() && PyUnicode_GET_LENGTH(content_type.ptr()) > 0) {
        headers["Content-Type"] = content_type;
    }
    return headers;
}

py::object client_request(py::object self, py::object method, py::object path, py::object params,
                          py::object json_body) {
    tidewell::check_str(method, "method");
    tidewell::check_str(path, "path");
    tidewell::check_dict(params, "params", true);
    // A None json_body means no body at all, not the JSON text null; both the signer and httpx
    // receive None.
    py::object body_bytes = json_body.is_none() ? py::none() : encode_body(json_body);
    py::object sorted_params = py::none();
    // Params are sorted by key so that the signed order equals the sent order: {"b":2,"a":1}
    // becomes {"a":1,"b":2}. An empty dict becomes None, the same as passing no params.
    if (!params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0) {
        sorted_params = builtin("dict")(builtin("sorted")(params.attr("items")()));
    }
    // Built through self so an override of _build_headers applies; signing happens before the
    // single send.
    py::object headers = self.attr("_build_headers")(method, path, body_bytes, sorted_params);
    try {
        py::object response = self.attr("_client").attr("request")(
            "method"_a = method.attr("upper")(), "url"_a = path, "params"_a = sorted_params,
            "content"_a = body_bytes, "headers"_a = headers);
        // Response handling sits inside the try; errors mapped by _map_status_error are not
        // transport errors and pass through the rethrow unchanged.
        return self.attr("_handle_response")(response);
    } catch (py::error_already_set& e) {
        // Only the five httpx classes (and their subclasses) become NetworkError; every other
        // error propagates as raised.
        if (is_transport_error(e)) raise_network_error(e, nullptr);
        throw;
    }
}

py::object client_get(py::object self, py::object path, py::object params) {
    tidewell::check_str(path, "path");
    tidewell::check_dict(params, "params", true);
    // Delegates through self.request, so overriding request changes get as well.
    return self.attr("request")("GET", path, "params"_a = params);
}

py::object client_post(py::object self, py::object path, py::object json_body, py::object params) {
    tidewell::check_str(path, "path");
    tidewell::check_dict(params, "params", true);
    // json_body None sends no body; the call goes through self.request like get.
    return self.attr("request")("POST", path, "json_body"_a = json_body, "params"_a = params);
}

py::object client_handle_response(py::object self, py::object response) {
    py::object status = response.attr("status_code");
    // Error statuses are never decoded as a payload here; _map_status_error returns the exception
    // and this raises it.
    if (rich_cmp(status, py::int_(400), Py_GE)) raise_obj(self.attr("_map_status_error")(response));
    py::object decoded;
    try {
        decoded = response.attr("json")();
    } catch (py::error_already_set& e) {
        // A success body that is not JSON comes back as response.text (a str) instead of raising.
        if (e.matches(g_mod.attr("json").attr("JSONDecodeError"))) return response.attr("text");
        throw;
    }
    // The decoded JSON is unwrapped through the module attribute, so a replacement of
    // _unwrap_envelope applies.
    return g_mod.attr("_unwrap_envelope")(decoded);
}

py::tuple client_parse_error_body(py::object /*self*/, py::object response) {
    py::object body;
    try {
        body = response.attr("json")();
    } catch (py::error_already_set& e) {
        // ValueError also covers JSONDecodeError, so any body that fails to decode gives (text,
        // {}).
        if (e.matches(PyExc_ValueError)) return py::make_tuple(response.attr("text"), py::dict());
        throw;
    }
    // JSON that is not an object, such as a list, is also reduced to (text, {}).
    if (!PyDict_Check(body.ptr())) return py::make_tuple(response.attr("text"), py::dict());
    // The first truthy value wins: "message", then "detail", then the raw text. For example,
    // {"message":"","detail":"bad sig"} gives "bad sig". str() turns a non-string detail such as a
    // list into text.
    py::object detail = body.attr("get")("message");
    if (!truthy(detail)) detail = body.attr("get")("detail");
    if (!truthy(detail)) detail = response.attr("text");
    return py::make_tuple(py::str(detail), body);
}

py::object quota_int(py::object body, const char* key) {
    // Missing, None, 0, "" and other falsy values give 0; otherwise int() rules apply: "12" gives
    // 12, 3.9 gives 3.
    py::object v = body.attr("get")(key, 0);
    if (!truthy(v)) v = py::int_(0);
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Returns the exception rather than raising it. The order of checks matters: status 426 wins over
// any body code, then server codes win over any status, then 401, then 402/429, then the generic
// error.
py::object client_map_status_error(py::object self, py::object response) {
    py::object status = response.attr("status_code");
    py::tuple parsed = self.attr("_parse_error_body")(response);
    py::object detail = parsed[0];
    py::object body = parsed[1];
    // body is {} whenever the reply was not a JSON object, so server_code is None and no code
    // branch can match.
    py::object server_code = body.attr("get")("code");
    // An empty detail is replaced by the fixed message of that branch.
    auto text_or = [&](const char* fallback) -> py::object {
        return truthy(detail) ? detail : py::str(fallback);
    };
    // Plain Python equality, so only an exact string matches.
    auto code_is = [&](const char* code) { return rich_cmp(server_code, py::str(code), Py_EQ); };

    if (rich_cmp(status, g_mod.attr("SDK_VERSION_STATUS"), Py_EQ)) {
        return g_mod.attr("SDKVersionError")(
            text_or("当前 SDK 版本已停止支持,请执行 `pip install -U tidewell` 升级后重试"));
    }
    if (code_is("API_KEY_REVOKED")) {
        return g_mod.attr("ApiKeyRevokedError")(text_or("API Key 已被吊销,请联系管理员或重新申请"));
    }
    if (code_is("IP_NOT_ALLOWED")) {
        return g_mod.attr("IpNotAllowedError")(text_or("请求来源 IP 不在 API Key 白名单内"));
    }
    if (code_is("API_KEY_RATE_LIMITED")) {
        return g_mod.attr("ApiKeyRateLimitError")(text_or("API Key 调用频率超限,请稍后再试"));
    }
    if (rich_cmp(status, py::int_(401), Py_EQ)) {
        // "signature" anywhere in the detail, ignoring case, selects SignatureError: "Invalid
        // Signature" gives SignatureError, "expired key" gives AuthError.
        bool sig =
            PySequence_Contains(detail.attr("lower")().ptr(), py::str("signature").ptr()) == 1;
        return g_mod.attr(sig ? "SignatureError" : "AuthError")(detail);
    }
    // A 429 carrying API_KEY_RATE_LIMITED has already returned the rate-limit error above; other
    // 402 and 429 replies carry the remaining and required counts.
    if (rich_cmp(status, py::int_(402), Py_EQ) || rich_cmp(status, py::int_(429), Py_EQ)) {
        py::object remaining = quota_int(body, "remaining");
        py::object required = quota_int(body, "required");
        return g_mod.attr("QuotaExceededError")(detail, "remaining"_a = remaining,
                                                "required"_a = required);
    }
    // Other statuses of 400 and above, such as 403 or 500, keep the status and the server code as
    // keyword arguments: "(500): " followed by the detail.
    py::object msg = py::str("服务端错误 (") + py::str(status) + py::str("): ") + detail;
    return g_mod.attr("TideError")(msg, "status_code"_a = status, "code"_a = server_code);
}

// Body bytes and headers of a streamed POST, built as `request` builds them.
std::pair<py::object, py::object> stream_request_parts(py::object self, py::object path,
                                                       py::object json_body) {
    py::object body_bytes = encode_body(json_body);
    // Streamed POSTs carry no query parameters; the signer receives None for them.
    py::object headers = self.attr("_build_headers")("POST", path, body_bytes, py::none());
    return {body_bytes, headers};
}

py::object chunk_size() {
    // Read per call, so rebinding STREAM_CHUNK_SIZE affects later streams.
    return g_mod.attr("STREAM_CHUNK_SIZE");
}

// Leaves a context manager the way a with statement would on an exception.
void exit_with_error(py::object cm, const py::error_already_set& e) {
    // The return value of __exit__ is ignored, so the error is never suppressed here and the
    // caller rethrows it; a null traceback is passed as None.
    cm.attr("__exit__")(e.type(), e.value(), or_none(e.trace()));
}

py::dict client_stream_post_once(py::object self, py::object path, py::object body_bytes,
                                 py::object headers, py::object out_file) {
    tidewell::check_str(path, "path");
    tidewell::check_bytes(body_bytes, "body_bytes");
    tidewell::check_dict(headers, "headers");
    // Set only after the size is read, so any failure before that, C++ or Python, removes the
    // partial file.
    bool success = false;
    try {
        // The stream context is entered by hand so that errors can be routed into __exit__ the way
        // a with statement would route them.
        py::object cm = self.attr("_client").attr("stream")("POST", path, "content"_a = body_bytes,
                                                            "headers"_a = headers);
        py::object response = cm.attr("__enter__")();
        py::dict result;
        try {
            if (rich_cmp(response.attr("status_code"), py::int_(400), Py_GE)) {
                // A streamed response has no content until it is read, and _map_status_error needs
                // the body to parse.
                response.attr("read")();
                raise_obj(self.attr("_map_status_error")(response));
            }
            py::object hdrs = response.attr("headers");
            auto header_int = [&](const char* name) -> py::object {
                // A missing header reads as "0" and an empty one as 0; "1024" gives 1024, and a
                // non-numeric value raises, which deletes the file.
                py::object v = hdrs.attr("get")(g_mod.attr(name), "0");
                if (!truthy(v)) v = py::int_(0);
                return builtin("int")(v);
            };
            py::object estimated = header_int("HEADER_ESTIMATED_BYTES");
            py::object row_count = header_int("HEADER_ROW_COUNT");
            // The file is opened only after the status and header checks pass; "wb" truncates any
            // existing file.
            py::object f = out_file.attr("open")("wb");
            // __exit__ is fetched before __enter__ is called, in the same order as a with
            // statement.
            py::object fcm_exit = f.attr("__exit__");
            f.attr("__enter__")();
            try {
                py::object write = f.attr("write");
                py::object it = response.attr("iter_bytes")("chunk_size"_a = chunk_size());
                for (auto chunk : it) {
                    // Empty chunks are skipped.
                    if (truthy(chunk)) write(chunk);
                }
            } catch (py::error_already_set& e) {
                // A write or iteration failure closes the file with that error, then rethrows it
                // so that the response is closed too.
                fcm_exit(e.type(), e.value(), or_none(e.trace()));
                throw;
            }
            // The file is closed before the response, so the stat below sees every written byte.
            fcm_exit(py::none(), py::none(), py::none());
            result["estimated_bytes"] = estimated;
            result["row_count"] = row_count;
        } catch (py::error_already_set& e) {
            exit_with_error(cm, e);
            throw;
        }
        cm.attr("__exit__")(py::none(), py::none(), py::none());
        // actual_bytes is the size on disk and may differ from the estimated_bytes header.
        result["actual_bytes"] = out_file.attr("stat")().attr("st_size");
        success = true;
        return result;
    } catch (...) {
        // missing_ok keeps the cleanup from failing when the file was never created.
        if (!success) out_file.attr("unlink")("missing_ok"_a = true);
        throw;
    }
}

py::object client_stream_post(py::object self, py::object path, py::object json_body,
                              py::object out_file) {
    tidewell::check_str(path, "path");
    // json_body must be a dict here; None is not accepted.
    tidewell::check_dict(json_body, "json_body");
    // Encoding and signing happen outside the try, so their errors are never converted.
    auto parts = stream_request_parts(self, path, json_body);
    try {
        // Called through self, so an override of _stream_post_once applies.
        return self.attr("_stream_post_once")(path, parts.first, parts.second, out_file);
    } catch (py::error_already_set& e) {
        if (!is_transport_error(e)) throw;
        // With missing_ok the unlink is harmless if the file is already gone; transport errors
        // then become NetworkError with the stream prefix.
        out_file.attr("unlink")("missing_ok"_a = true);
        raise_network_error(e, kStreamPrefix);
    }
}

// The context manager of stream_post_iter: entering sends the signed POST and
// gives the chunk iterator; leaving closes the response whatever happened, and
// turns a transport failure (also one raised while the caller iterated) into
// NetworkError.
class StreamPostIter {
  public:
    // Stores the arguments only; nothing is sent until __enter__.
    StreamPostIter(py::object client, py::object path, py::object json_body)
        : client_(std::move(client)), path_(std::move(path)), json_body_(std::move(json_body)) {}

    py::object enter() {
        // One entry per object: used_ is set before sending, so a second entry is refused even
        // after a failed one or after exit.
        if (used_) throw py::value_error("stream_post_iter 的上下文只能进入一次");
        used_ = true;
        auto parts = stream_request_parts(client_, path_, json_body_);
        try {
            cm_ = client_.attr("_client").attr("stream")("POST", path_, "content"_a = parts.first,
                                                         "headers"_a = parts.second);
            py::object response = cm_.attr("__enter__")();
            try {
                if (rich_cmp(response.attr("status_code"), py::int_(400), Py_GE)) {
                    response.attr("read")();
                    raise_obj(client_.attr("_map_status_error")(response));
                }
                // The iterator is lazy: chunks are fetched while the caller iterates, so transfer
                // failures surface inside the with block and reach exit.
                py::object chunks = response.attr("iter_bytes")("chunk_size"_a = chunk_size());
                // open_ becomes true only once the context is fully entered; exit does nothing
                // otherwise.
                open_ = true;
                return chunks;
            } catch (py::error_already_set& e) {
                // cm_ is moved out so the object no longer holds a response that is already
                // closed.
                py::object cm = std::move(cm_);
                exit_with_error(cm, e);
                throw;
            }
        } catch (py::error_already_set& e) {
            // Converts transport errors from stream(), __enter__ and the cleanup __exit__; mapped
            // status errors pass through unchanged.
            if (is_transport_error(e)) raise_network_error(e, kStreamPrefix);
            throw;
        }
    }

    bool exit(py::object type, py::object value, py::object trace) {
        // Acts once per successful entry; always returns False, so the caller's own exception is
        // never suppressed.
        if (!open_) return false;
        open_ = false;
        py::object cm = std::move(cm_);
        try {
            // Closes the response with the caller's exception information; a transport failure
            // while closing is converted as well.
            cm.attr("__exit__")(type, value, trace);
        } catch (py::error_already_set& e) {
            if (is_transport_error(e)) raise_network_error(e, kStreamPrefix);
            throw;
        }
        // A transport error raised inside the with block, such as a ReadError during iteration, is
        // replaced by NetworkError chained from it; any other exception propagates because False
        // is returned.
        if (!value.is_none() &&
            PyErr_GivenExceptionMatches(value.ptr(), transport_errors().ptr())) {
            py::object redacted = g_mod.attr("_redact_network_error")(value);
            py::object err =
                g_mod.attr("NetworkError")(py::str(kStreamPrefix) + redacted, "cause"_a = value);
            raise_from(err, value);
        }
        return false;
    }

  private:
    // cm_ holds the httpx stream context between enter and exit.
    py::object client_, path_, json_body_, cm_;
    bool used_ = false;
    bool open_ = false;
};

py::object client_stream_post_iter(py::object self, py::object path, py::object json_body) {
    tidewell::check_str(path, "path");
    tidewell::check_dict(json_body, "json_body");
    // Built through the module attribute; no request is made until the with statement enters it.
    return g_mod.attr("_StreamPostContext")(self, path, json_body);
}

// Appended to both streaming docstrings.
const char* const kStreamWhy =
    "流式请求不是幂等的:它消耗配额,服务端可能已经开始返回数据;客户端超时并不代表服务端已停止,"
    "自动重试会成倍增加服务端负载、再次冻结配额并消耗新的 nonce。是否重新调用由调用方决定。";

}  // namespace

PYBIND11_MODULE(_http, m) {
    // Must come first: every function looks its names up through g_mod.
    g_mod.bind(m);
    m.doc() = "Signed HTTP transport to the market-data service.";

    // Stored as module attributes so that both these functions and Python code read, and can
    // replace, the same objects.
    m.attr("json") = py::module_::import("json");
    m.attr("Iterator") = tidewell::import_attr("collections.abc", "Iterator");
    m.attr("contextmanager") = tidewell::import_attr("contextlib", "contextmanager");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("Any") = tidewell::import_attr("typing", "Any");
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("sign_request") = tidewell::import_attr("tidewell._signer", "sign_request");
    py::module_ exc = py::module_::import("tidewell.exceptions");
    for (const char* name :
         {"ApiKeyRateLimitError", "ApiKeyRevokedError", "AuthError", "IpNotAllowedError",
          "NetworkError", "TideError", "QuotaExceededError", "SDKVersionError", "SignatureError"}) {
        m.attr(name) = exc.attr(name);
    }

    // The default equals the cap, so the default timeout is never reduced.
    m.attr("DEFAULT_TIMEOUT") = 60.0;
    m.attr("MAX_TIMEOUT") = 60.0;
    // This status is mapped to SDKVersionError before any server code is checked.
    m.attr("SDK_VERSION_STATUS") = 426;
    m.attr("STREAM_CHUNK_SIZE") = 65536;
    m.attr("HEADER_API_KEY") = "X-Api-Key";
    m.attr("HEADER_SDK_VERSION") = "X-Sdk-Version";
    m.attr("HEADER_ESTIMATED_BYTES") = "X-Estimated-Bytes";
    m.attr("HEADER_ROW_COUNT") = "X-Row-Count";
    m.attr("API_VERSION") = "v1";
    // Computed once at load time as "/api/v1"; rebinding API_VERSION later leaves API_PREFIX
    // unchanged.
    m.attr("API_PREFIX") = py::str("/api/") + m.attr("API_VERSION");

    m.def("_unwrap_envelope", &unwrap_envelope, py::arg("body"),
          "Return the payload of an ApiResponse envelope (the items of a page).");
    m.def("_get_sdk_version", &get_sdk_version, "The package version sent with every request.");
    m.def("_redact_network_error", &redact_network_error, py::arg("exc"),
          "Message of a failed transfer with host, port and query string removed.");

    // StreamPostIter is exposed as _StreamPostContext, which is what stream_post_iter
    // instantiates.
    py::class_<StreamPostIter>(m, "_StreamPostContext")
        .def(py::init<py::object, py::object, py::object>())
        // By reference: pybind11 would pass None through as a null `self`.
        .def("__enter__", [](StreamPostIter& s) { return s.enter(); })
        .def("__exit__", [](StreamPostIter& s, py::object t, py::object v, py::object tb) {
            return s.exit(std::move(t), std::move(v), std::move(tb));
        });

    py::object object_type = builtin("object");
    // HttpClient is built by tidewell::make_class with object as its base, and its methods are
    // attached with def_method rather than py::class_.
    py::object cls = tidewell::make_class(m, "HttpClient", py::make_tuple(object_type),
                                          "带 AK/SK 签名的 HTTP 客户端(不自动重试)。");
    using tidewell::def_method;
    // The default timeout is read from DEFAULT_TIMEOUT once, at definition time.
    def_method(cls, "__init__", &client_init, py::arg("access_key"), py::arg("sign_secret"),
               py::arg("base_url"), py::arg("timeout") = py::object(m.attr("DEFAULT_TIMEOUT")),
               tidewell::doc(
                   "access_key, sign_secret: the account's key and signing secret (exactly str); "
                   "the secret only signs, it is never sent.\n"
                   "base_url: the service address, e.g. \"https://host:port\" (a trailing '/' is "
                   "dropped; empty is refused).\n"
                   "timeout: seconds per request, capped at MAX_TIMEOUT (60); connecting has its "
                   "own 10 s limit.\n\n"
                   "Opens a pooled HTTP client that does not follow redirects and never retries. "
                   "The creator owns it and calls close(); services handed this client never "
                   "close it."));
    def_method(cls, "close", &client_close,
               tidewell::doc("Close the pooled connections; the client is unusable afterwards."));
    // request never passes content_type, so every request, GET included, carries Content-Type
    // application/json.
    def_method(cls, "_build_headers", &client_build_headers, py::arg("method"), py::arg("path"),
               py::arg("body_bytes"), py::arg("params"), py::kw_only(),
               py::arg("content_type") = "application/json",
               tidewell::doc("The request headers: key, SDK version, the three signature headers "
                             "and Content-Type."));
    def_method(cls, "request", &client_request, py::arg("method"), py::arg("path"), py::kw_only(),
               py::arg("params") = py::none(), py::arg("json_body") = py::none(),
               tidewell::doc(
                   "Send one signed request and return the unwrapped payload.\n\n"
                   "method: \"GET\" or \"POST\"; path: starting with API_PREFIX (\"/api/v1\"); "
                   "params: query parameters (dict), sorted by name, signed and sent as sorted; "
                   "json_body: dict sent as compact JSON.\n"
                   "Returns the envelope's data (the items list of a paged answer). Failures are "
                   "the TideError family (status and code mapped), transport failures "
                   "NetworkError; nothing is retried."));
    def_method(cls, "get", &client_get, py::arg("path"), py::kw_only(),
               py::arg("params") = py::none(),
               tidewell::doc("Signed GET of path with query params; as request()."));
    def_method(cls, "post", &client_post, py::arg("path"), py::kw_only(),
               py::arg("json_body") = py::none(), py::arg("params") = py::none(),
               tidewell::doc("Signed POST of json_body (compact JSON) to path; as request()."));
    const std::string stream_post_doc = std::string(
                                            "流式 POST 写入文件,不自动重试。\n\n"
                                            "json_body 以紧凑 JSON 发送;响应体写入 out_file "
                                            "(pathlib.Path,其所在目录须已存在,失败时删除该文件)。"
                                            "返回 {\"estimated_bytes\", \"row_count\", "
                                            "\"actual_bytes\"} (字节数与行数,均为 int)。\n\n") +
                                        kStreamWhy;
    const std::string stream_iter_doc =
        std::string(
            "流式 POST,不自动重试。\n\n"
            "用法: with client.stream_post_iter(path, body) as chunks: for c in chunks: ...\n"
            "chunks 为 65536 字节的 bytes 块,只在 with 块内有效。\n\n") +
        kStreamWhy;
    def_method(cls, "stream_post", &client_stream_post, py::arg("path"), py::arg("json_body"),
               py::arg("out_file"), tidewell::doc(stream_post_doc.c_str()));
    def_method(cls, "stream_post_iter", &client_stream_post_iter, py::arg("path"),
               py::arg("json_body"), tidewell::doc(stream_iter_doc.c_str()));
    // The underscore methods have no docstrings; the public methods reach them through self, so
    // overriding them from Python changes their behaviour.
    def_method(cls, "_stream_post_once", &client_stream_post_once, py::arg("path"),
               py::arg("body_bytes"), py::arg("headers"), py::arg("out_file"));
    def_method(cls, "_handle_response", &client_handle_response, py::arg("response"));
    def_method(cls, "_parse_error_body", &client_parse_error_body, py::arg("response"));
    def_method(cls, "_map_status_error", &client_map_status_error, py::arg("response"));
}
