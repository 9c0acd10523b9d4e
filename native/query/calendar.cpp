// tidewell._calendar: the trading calendar of the A-share market, asked of the
// service one question at a time.
//
// What counts as a trading day is the service's decision; nothing is cached or
// checked here, so a repeated question is asked again. The imported names
// (`date`, `API_PREFIX`, `normalize_date`) and the sibling `_to_date` are read
// from the module when a call runs.
#include <pybind11/pybind11.h>

#include <string>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/query_service.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Bound to the module at load, and every call reads names through it, so an attribute replaced on
// the module afterwards (normalize_date, API_PREFIX, _to_date) takes effect on the next call.
tidewell::ModuleRef g_mod;

// check_str rejects anything that is not text before parsing; for example, "2024-01-02" gives
// date(2024, 1, 2). The other functions reach it as the module attribute _to_date.
py::object to_date(py::object s) {
    tidewell::check_str(s, "s");
    return g_mod.attr("date").attr("fromisoformat")(s);
}

// The path is rebuilt on each call from the module's current API_PREFIX, and the query goes to
// _http.get as its params keyword.
py::object call_get(py::handle self, const char* suffix, const py::dict& params) {
    py::object path = tidewell::api_path(g_mod, suffix);
    return self.attr("_http").attr("get")(path, "params"_a = params);
}

// Only stores the client; nothing here closes it.
void init(py::object self, py::object http) {
    self.attr("_http") = http;
}

py::list get_trading_dates(py::object self, py::object start_date, py::object end_date) {
    py::object normalize = g_mod.attr("normalize_date");
    py::dict params;
    params["start_date"] = normalize(start_date);
    params["end_date"] = normalize(end_date);
    py::object answer = call_get(self, "/calendar/trading-dates", params);

    // A list answer is the date texts themselves; otherwise the mapping's "items" is used, and a
    // mapping without it gives an empty list.
    py::object seq = PyList_Check(answer.ptr()) ? answer : answer.attr("get")("items", py::list());
    py::object convert = g_mod.attr("_to_date");
    py::list out;
    for (py::handle s : seq) out.append(convert(s));
    return out;
}

py::object step_trading_date(py::handle self, const char* suffix, py::object current_date,
                             py::object n) {
    // n is checked and converted before any request, so a bad n fails without a round trip; it is
    // sent as text, for example 3 as "3".
    py::int_ count = tidewell::arg_int(n, "n");
    py::dict params;
    params["date"] = g_mod.attr("normalize_date")(current_date);
    params["n"] = py::str(count);
    py::object answer = call_get(self, suffix, params);
    py::object convert = g_mod.attr("_to_date");
    // A mapping answer must carry "date" (a KeyError otherwise); any other answer is converted
    // directly.
    if (PyDict_Check(answer.ptr())) return convert(tidewell::getitem(answer, py::str("date")));
    return convert(answer);
}

py::object get_previous_trading_date(py::object self, py::object current_date, py::object n) {
    return step_trading_date(self, "/calendar/previous", std::move(current_date), std::move(n));
}

py::object get_next_trading_date(py::object self, py::object current_date, py::object n) {
    return step_trading_date(self, "/calendar/next", std::move(current_date), std::move(n));
}

bool is_trading_date(py::object self, py::object current_date) {
    py::dict params;
    params["date"] = g_mod.attr("normalize_date")(current_date);
    py::object answer = call_get(self, "/calendar/is-trading-date", params);
    if (PyDict_Check(answer.ptr())) {
        // A mapping without "is_trading" counts as not a trading day; a bare answer goes by Python
        // truth.
        return tidewell::truthy(answer.attr("get")("is_trading", false));
    }
    return tidewell::truthy(answer);
}

}  // namespace

PYBIND11_MODULE(_calendar, m) {
    g_mod.bind(m);
    m.doc() = "交易日历查询服务（仅 A 股）。";

    // Imported at load and stored on the module, where to_date looks it up on each call.
    m.attr("date") = tidewell::import_attr("datetime", "date");
    tidewell::import_client_names(m);
    tidewell::import_date_names(m);

    m.def("_to_date", &to_date, py::arg("s"),
          tidewell::doc("把 ISO 日期文本 (YYYY-MM-DD) 转成 date。"));

    // A plain class with no bases; its methods are the functions above, each taking the instance
    // as self.
    py::object cls = tidewell::make_class(m, "CalendarService", py::tuple(), "交易日历查询服务。");
    tidewell::def_method(cls, "__init__", &init, py::arg("http"),
                         tidewell::doc("http: 调用方创建的 HttpClient；服务把它存入 "
                                       "_http，从不关闭它（由创建者调用 close()）。"));
    // the fixed first line, then what a caller must know
    auto with_forms = [](const char* head, const char* returns) {
        // The docstring is laid out as the fixed first line, a blank line, the return note, a
        // blank line, then the accepted date forms.
        return std::string(head) + "\n\n" + returns +
               "\n\n日期参数可为 YYYYMMDD 整数、\"YYYY-MM-DD\" 或 \"YYYYMMDD\" "
               "文本、date、datetime "
               "或 pandas Timestamp，例如 \"2024-01-01\" 或 20240101。";
    };
    // Shared by the previous and next methods, whose n defaults to 1.
    const char* const step_returns = "返回 datetime.date；n 为整数（其他数值按 int() 取整）。";
    tidewell::def_method(
        cls, "get_trading_dates", &get_trading_dates, py::arg("start_date"), py::arg("end_date"),
        tidewell::doc(
            with_forms("获取区间内所有交易日（含起止两端）。",
                       "返回 datetime.date 列表，升序；是否交易日由服务端决定，不做缓存。")
                .c_str()));
    tidewell::def_method(
        cls, "get_previous_trading_date", &get_previous_trading_date, py::arg("current_date"),
        py::arg("n") = 1,
        tidewell::doc(with_forms("获取 current_date 之前第 n 个交易日（不含 current_date 本身）。",
                                 step_returns)
                          .c_str()));
    tidewell::def_method(
        cls, "get_next_trading_date", &get_next_trading_date, py::arg("current_date"),
        py::arg("n") = 1,
        tidewell::doc(with_forms("获取 current_date 之后第 n 个交易日（不含 current_date 本身）。",
                                 step_returns)
                          .c_str()));
    tidewell::def_method(
        cls, "is_trading_date", &is_trading_date, py::arg("current_date"),
        tidewell::doc(with_forms("判断给定日期是否为交易日。", "返回 bool。").c_str()));
}
