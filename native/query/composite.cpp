// tidewell._composite: daily bars of market indexes, streamed by the service as
// Arrow IPC and handed back as one wide table (date, ukey, then the fields).
//
// An answer without record batches still carries its schema, so the empty
// table keeps the columns and types the service would have sent.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/query_service.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

tidewell::ModuleRef g_mod;

py::object to_str_list(py::object value) {
    return tidewell::to_str_list(value);
}

// Only stores the client; nothing here closes it.
void init(py::object self, py::object http) {
    self.attr("_http") = http;
}

py::object get_composite(py::object self, py::object ukeys, py::object fields,
                         py::object start_date, py::object end_date) {
    // Looked up on the module, so both lists go through the current _to_str_list; "000300.XSHG"
    // becomes ["000300.XSHG"] and None stays None.
    py::object convert = g_mod.attr("_to_str_list");
    py::object ids_list = convert(ukeys);
    py::object fields_list = convert(fields);

    py::dict body;
    // None and empty lists leave their key out of the body, so fields=[] is sent exactly like an
    // omitted fields.
    if (tidewell::truthy(ids_list)) body["ukeys"] = ids_list;
    if (tidewell::truthy(fields_list)) body["fields"] = fields_list;
    // Dates are normalized only when given; a date that is absent is not sent.
    if (!start_date.is_none()) body["start_date"] = g_mod.attr("normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = g_mod.attr("normalize_date")(end_date);

    py::object path = tidewell::api_path(g_mod, "/composite/stream");
    py::object decoded = g_mod.attr("stream_decode")(self.attr("_http"), path, body);
    // stream_decode must yield exactly two items, the frames and the schema; any other count
    // raises Python's own unpacking error.
    auto [frames, schema] = tidewell::unpack_pair(decoded);

    // Batches are joined in arrival order under a fresh 0..n-1 index.
    if (tidewell::truthy(frames)) {
        return g_mod.attr("pd").attr("concat")(frames, "ignore_index"_a = true);
    }
    // With no batches, the schema builds a zero-row table, so the frame keeps the service's
    // columns and types.
    return schema.attr("empty_table")().attr("to_pandas")();
}

}  // namespace

PYBIND11_MODULE(_composite, m) {
    g_mod.bind(m);
    m.doc() = "指数日频行情查询服务（Arrow IPC 流式下载）。";

    // Binds pd, stream_decode, API_PREFIX and normalize_date on the module, where get_composite
    // reads them at call time.
    tidewell::import_stream_names(m);

    m.def("_to_str_list", &to_str_list, py::arg("value"),
          tidewell::doc("None 原样返回；文本变为单元素列表；其他可迭代对象转为列表。"));

    py::object cls =
        tidewell::make_class(m, "CompositeService", py::tuple(), "指数日频行情查询服务。");
    tidewell::def_method(cls, "__init__", &init, py::arg("http"),
                         tidewell::doc("http: 调用方创建的 HttpClient；服务把它存入 "
                                       "_http，从不关闭它（由创建者调用 close()）。"));
    tidewell::def_method(
        cls, "get_composite", &get_composite, py::arg("ukeys"), py::arg("fields") = py::none(),
        py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
        tidewell::doc(
            "查询指数日频行情，返回宽表（date, ukey 及所选字段）。\n\n"
            "ukeys: 带交易所后缀的指数代码或代码列表，例如 \"000300.XSHG\"、\"399001.XSHE\"；\n"
            "fields: 字段名或字段名列表，例如 \"open\"、\"close\"，省略时返回全部字段；\n"
            "start_date / end_date: 可为 YYYYMMDD 整数、文本、date、datetime 或 Timestamp，"
            "例如 \"2024-01-01\" 或 20240101。"));
}
