// tidewell._factor: factor values for the whole market or a list of stocks,
// streamed by the service as Arrow IPC and handed back as one long table.
//
// The service checks the query (1 to 20 factor names, at most 100 codes, a
// start date); the client sends the caller's lists as they are so that the
// service's message, not a second rule set here, tells what is wrong.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/query_service.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Module handle bound at load; get_factors and list_factors read pd, stream_decode, normalize_date
// and the meta field tuple through it on each call.
tidewell::ModuleRef g_mod;

py::object to_str_list(py::object value) {
    return tidewell::to_str_list(value);
}

// Stores the caller's client; nothing here closes it.
void init(py::object self, py::object http) {
    self.attr("_http") = http;
}

py::object get_factors(py::object self, py::object ukeys, py::object factor, py::object start_date,
                       py::object end_date) {
    py::object convert = g_mod.attr("_to_str_list");
    py::object ids_list = convert(ukeys);
    py::object factor_list = convert(factor);

    py::dict body;
    // None and empty lists leave their key out of the body, so ukeys=[] is sent the same as None.
    if (tidewell::truthy(factor_list)) body["factor"] = factor_list;
    if (tidewell::truthy(ids_list)) body["ukeys"] = ids_list;
    if (!start_date.is_none()) body["start_date"] = g_mod.attr("normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = g_mod.attr("normalize_date")(end_date);

    py::object path = tidewell::api_path(g_mod, "/factors/stream");
    py::object decoded = g_mod.attr("stream_decode")(self.attr("_http"), path, body);
    // The schema is not used: an empty result gets the fixed columns below rather than the
    // service's.
    auto [frames, schema] = tidewell::unpack_pair(decoded);
    (void)schema;

    py::object pd = g_mod.attr("pd");
    if (!tidewell::truthy(frames)) {
        py::list columns;
        // With no batches, the result is a zero-row frame with just date, ukey, value and factor,
        // whatever the service's schema said.
        for (const char* c : {"date", "ukey", "value", "factor"}) columns.append(c);
        return pd.attr("DataFrame")("columns"_a = columns);
    }
    // Frames are joined in arrival order under a fresh 0..n-1 index.
    return pd.attr("concat")(frames, "ignore_index"_a = true);
}

py::list list_factors(py::object self) {
    py::object path = tidewell::api_path(g_mod, "/factors");
    py::object data = self.attr("_http").attr("get")(path);

    py::object raw;
    // A list answer is the factor list itself.
    if (PyList_Check(data.ptr())) {
        raw = data;
    } else {
        // For a mapping, "items" wins over "factors", and a mapping with neither gives an empty
        // list; the "factors" lookup runs even when "items" is present.
        py::object fallback = data.attr("get")("factors", py::list());
        raw = data.attr("get")("items", fallback);
    }
    py::object fields = g_mod.attr("_PUBLIC_FACTOR_META_FIELDS");
    py::list out;
    // Each item keeps only the public keys it has, tested with `in`, in the tuple's order; for
    // example, {"id": 3, "factorname": "pe"} becomes {"factorname": "pe"}.
    for (py::handle item : raw) {
        py::dict meta;
        for (py::handle key : fields) {
            if (tidewell::contains(item, key)) meta[key] = tidewell::getitem(item, key);
        }
        out.append(meta);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_factor, m) {
    g_mod.bind(m);
    m.doc() = "因子数据查询服务：全市场或指定股票的日频因子值（Arrow IPC 流式下载）。";

    tidewell::import_stream_names(m);

    // __all__ names only FactorService, so a star import leaves out the helper and the field
    // tuple.
    py::list all;
    all.append("FactorService");
    m.attr("__all__") = all;
    // These are the keys list_factors keeps from each factor record, read from the module when it
    // runs.
    m.attr("_PUBLIC_FACTOR_META_FIELDS") = py::make_tuple("factorname", "startDate", "endDate");

    // Exposed on the module so get_factors can look it up there at call time.
    m.def("_to_str_list", &to_str_list, py::arg("value"),
          tidewell::doc("None 原样返回；文本变为单元素列表；其他可迭代对象转为列表。"));

    py::object cls = tidewell::make_class(m, "FactorService", py::tuple(), "因子数据查询服务。");
    tidewell::def_method(cls, "__init__", &init, py::arg("http"),
                         tidewell::doc("http: 调用方创建的 HttpClient；服务把它存入 "
                                       "_http，从不关闭它（由创建者调用 close()）。"));
    tidewell::def_method(cls, "get_factors", &get_factors, py::arg("ukeys") = py::none(),
                         py::arg("factor") = py::none(), py::arg("start_date") = py::none(),
                         py::arg("end_date") = py::none(),
                         tidewell::doc("查询因子值，返回长表（列 date, ukey, value, factor）。\n\n"
                                       "ukeys: 股票代码或代码列表（\"000001\" 或 "
                                       "\"000001.SZ\"，至多 100 个），None 表示全市场；\n"
                                       "factor: 因子名或因子名列表（1 到 20 个，必填）；\n"
                                       "start_date: 起始日期（必填），可为 YYYYMMDD "
                                       "整数、文本、date、datetime 或 Timestamp；\n"
                                       "end_date: 结束日期，省略时为服务端当天。\n"
                                       "无数据时返回只有上述四列的空表。"));
    tidewell::def_method(cls, "list_factors", &list_factors,
                         tidewell::doc("列出服务端提供的因子（factorname, startDate, endDate）。"));
}
