// tidewell._stock: the service's whole instrument list as a three-column table.
//
// Members the service adds to its records are dropped, so callers see a fixed
// shape whatever the service grows.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/query_service.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

tidewell::ModuleRef g_mod;

// Empty input takes its own branch because a DataFrame built from [] has no columns. Here it still
// gets the three fixed columns.
py::object to_dataframe(py::object items) {
    tidewell::check_list(items, "items");
    py::object pd = g_mod.attr("pd");
    py::object columns = g_mod.attr("INSTRUMENT_COLUMNS");
    if (PyList_GET_SIZE(items.ptr()) == 0) return pd.attr("DataFrame")("columns"_a = columns);

    // Each dict in items becomes a row, and its keys become columns.
    py::object df = pd.attr("DataFrame")(items);
    py::object present = df.attr("columns");
    for (py::handle col : columns) {
        if (!tidewell::contains(present, col)) {
            // A column that appears in no record is added as all-NA. The column index is then
            // re-read so later membership checks see it.
            df[col] = pd.attr("NA");
            present = df.attr("columns");
        }
    }
    // Selecting with the column list both orders the result as INSTRUMENT_COLUMNS and drops any
    // extra member the service sent.
    return tidewell::getitem(df, columns);
}

void init(py::object self, py::object http) {
    // The client is only stored here. Closing it is left to whoever created it.
    self.attr("_http") = http;
}

py::object list_stocks(py::object self) {
    py::object path = tidewell::api_path(g_mod, "/stocks");
    py::object answer = self.attr("_http").attr("get")(path);
    py::object records;
    // The service may answer with a bare list or with a mapping.
    if (PyList_Check(answer.ptr())) {
        records = answer;
    } else {
        // For a mapping, "items" wins over "stocks", and a mapping with neither gives an empty
        // table. For example, {"stocks": [r]} yields the rows of [r].
        py::object fallback = answer.attr("get")("stocks", py::list());
        records = answer.attr("get")("items", fallback);
    }
    // Converting through the module attribute means a replaced _to_dataframe is the one used.
    return g_mod.attr("_to_dataframe")(records);
}

}  // namespace

PYBIND11_MODULE(_stock, m) {
    g_mod.bind(m);
    m.doc() =
        "股票/合约元信息查询服务。\n\n"
        "StockService.list_stocks() 返回全量合约表（列 ukey, industry_name, symbol），"
        "筛选由调用方自行完成。";

    m.attr("pd") = py::module_::import("pandas");
    tidewell::import_client_names(m);

    // This list fixes both which columns the table keeps and their order.
    py::list columns;
    for (const char* c : {"ukey", "industry_name", "symbol"}) columns.append(c);
    m.attr("INSTRUMENT_COLUMNS") = columns;

    m.def("_to_dataframe", &to_dataframe, py::arg("items"),
          tidewell::doc("把合约记录列表转成合约表：缺失的列以 NA 补齐，列顺序固定为 "
                        "INSTRUMENT_COLUMNS。"));

    py::object cls =
        tidewell::make_class(m, "StockService", py::tuple(), "股票/合约信息查询服务。");
    tidewell::def_method(cls, "__init__", &init, py::arg("http"),
                         tidewell::doc("http: 调用方创建的 HttpClient；服务把它存入 "
                                       "_http，从不关闭它（由创建者调用 close()）。"));
    tidewell::def_method(
        cls, "list_stocks", &list_stocks,
        tidewell::doc("获取全量合约列表。\n\n"
                      "返回列为 ukey, industry_name, symbol 的表，例如只保留深交所股票：\n"
                      "    df = svc.list_stocks()\n"
                      "    sz = df[df[\"ukey\"].str.endswith(\".SZ\")]"));
}
