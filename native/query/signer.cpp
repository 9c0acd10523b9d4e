// tidewell._signer: the HMAC-SHA256 signature headers of every service request.
//
// The service rebuilds the same six-line text from the raw request and compares
// signatures, so every byte of the text matters. Hashing, HMAC, the clock, the
// nonce and the URL helpers are the interpreter's own, held as module globals and
// read at call time so that they can be replaced from outside (tests pin the
// clock and the nonce this way).
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;
using tidewell::Side;

namespace {

tidewell::ModuleRef g_mod;

// Returns a str in every case. None and b"" both give '', so a bodiless request and an
// empty-bodied one sign the same last line. Any other bytes give the 64-character lower-case hex
// digest.
py::object body_hash(py::handle body) {
    tidewell::check_bytes(body, "body", /*allow_none=*/true);
    // check_bytes has already limited body to bytes or None, so the size macro is reached only for
    // a bytes object.
    if (body.is_none() || PyBytes_GET_SIZE(body.ptr()) == 0) return py::str("");
    return g_mod.attr("hashlib").attr("sha256")(body).attr("hexdigest")();
}

// The signing path runs in this order: validate the arguments, derive path and query, draw the
// timestamp, nonce and body hash, join the six lines, then HMAC them. The headers are built from
// the same objects that were signed.
py::dict sign_request(py::object sign_secret, py::object method, py::object path, py::object body,
                      py::object params) {
    tidewell::check_str(sign_secret, "sign_secret");
    tidewell::check_str(method, "method");
    tidewell::check_str(path, "path");
    tidewell::check_bytes(body, "body", true);
    tidewell::check_dict(params, "params", true);

    py::object parsed = g_mod.attr("urlparse")(path);
    py::object clean_path = parsed.attr("path");
    // A path with nothing before its query, such as "" or "?a=1", signs as "/".
    if (!tidewell::truthy(clean_path)) clean_path = py::str("/");
    py::object query = parsed.attr("query");
    if (!tidewell::truthy(query)) query = py::str("");
    // Non-empty params replace any query left in path. Sorting the item pairs orders them by name,
    // so {"b": 2, "a": 1} signs as "a=1&b=2". An empty dict is treated like None.
    if (!params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0) {
        py::object items = py::module_::import("builtins").attr("sorted")(params.attr("items")());
        query = g_mod.attr("urlencode")(items);
    }

    // int() drops the fraction, so 1234.9 seconds signs as "1234".
    py::object timestamp = py::str(py::int_(g_mod.attr("time").attr("time")()));
    // 32 random bytes give the 64 hex characters the docstring promises.
    py::object nonce = g_mod.attr("secrets").attr("token_hex")(32);
    py::object hashed = body_hash(body);

    py::list lines;
    // "get" signs as "GET", so the caller's casing of method never changes the signature.
    lines.append(method.attr("upper")());
    lines.append(clean_path);
    lines.append(query);
    lines.append(timestamp);
    lines.append(nonce);
    lines.append(hashed);
    // Six lines joined by "\n" with no trailing newline. A stray newline or reordering here
    // changes every signature.
    py::str sign_string = py::str("\n").attr("join")(lines);

    py::object key = sign_secret.attr("encode")("utf-8");
    py::object message = sign_string.attr("encode")("utf-8");
    py::object hashlib = g_mod.attr("hashlib");
    py::object signature =
        g_mod.attr("hmac").attr("new")(key, message, hashlib.attr("sha256")).attr("hexdigest")();

    // The timestamp and nonce are returned because the service needs the exact signed values to
    // rebuild the text.
    py::dict out;
    out["X-Timestamp"] = timestamp;
    out["X-Nonce"] = nonce;
    out["X-Signature"] = signature;
    return out;
}

}  // namespace

PYBIND11_MODULE(_signer, m) {
    g_mod.bind(m);
    m.doc() = "Request signing: the HMAC-SHA256 signature headers of a service request.";
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("hmac") = py::module_::import("hmac");
    m.attr("secrets") = py::module_::import("secrets");
    m.attr("time") = py::module_::import("time");
    py::module_ parse = py::module_::import("urllib.parse");
    m.attr("urlencode") = parse.attr("urlencode");
    m.attr("urlparse") = parse.attr("urlparse");

    m.def("_body_hash", &body_hash, py::arg("body"),
          tidewell::doc("Lower-case hex SHA-256 of the body, or '' for None or an empty body."));
    // params is keyword-only, so a fifth positional argument is rejected rather than taken as the
    // query.
    m.def("sign_request", &sign_request, py::arg("sign_secret"), py::arg("method"), py::arg("path"),
          py::arg("body") = py::none(), py::kw_only(), py::arg("params") = py::none(),
          tidewell::doc(
              "Return the X-Timestamp, X-Nonce and X-Signature headers for one request.\n\n"
              "sign_secret, method, path: str; body: the exact bytes sent, or None; params: the "
              "query parameters (dict), signed in name order and to be sent in that order.\n"
              "The signed text is method, path (without query), query, timestamp (epoch "
              "seconds), nonce (64 hex characters) and the SHA-256 hex of the body, one per "
              "line; X-Signature is its HMAC-SHA256 with sign_secret. Each call draws a new "
              "nonce."));
}
