// tidewell._quota: the calling account's data allowance.
//
// Only the six declared fields are passed on, converted to their declared
// types, so fields the service adds later never leak into callers' code.
#include <pybind11/pybind11.h>

#include "common/args.hpp"
#include "common/doc.hpp"
#include "common/lookup.hpp"
#include "common/query_service.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Bound first in the module init; get_quota reads _PUBLIC_INT_FIELDS through it at call time.
tidewell::ModuleRef g_mod;

const char* const kQuotaDoc =
    "用户配额（单位：字节）。所有字段均可缺省。\n\n"
    "daily_quota_bytes: 当日基础配额，次日重新计算；\n"
    "daily_used_bytes: 当日已用流量，次日重新计算；\n"
    "extra_quota_bytes: 扩容包剩余额度，不过期、用完为止，没有时为 0；\n"
    "available_bytes: 当前实际可用字节数（合并各项额度并扣除已用与预占后的精确值）；\n"
    "remaining_days: 套餐剩余天数，无期限套餐为 None；\n"
    "license_type: 套餐类型（服务端命名）。";

py::object as_int(py::handle v) {
    // Exact ints are returned unchanged; anything else goes through int(): True gives 1, 7.9 gives
    // 7, "42" gives 42.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void init(py::object self, py::object http) {
    // The client is stored only; the service never closes it.
    self.attr("_http") = http;
}

py::dict get_quota(py::object self) {
    py::object path = tidewell::api_path(g_mod, "/quota");
    // The payload is already unwrapped from its envelope by HttpClient.get.
    py::object data = self.attr("_http").attr("get")(path);
    py::dict result;
    // A payload that is not a dict, such as the text of a non-JSON reply, gives an empty record
    // rather than an error.
    if (!PyDict_Check(data.ptr())) return result;

    for (py::handle key : g_mod.attr("_PUBLIC_INT_FIELDS")) {
        // Only keys the service sent are copied; absent ones stay absent, as total=False allows.
        if (tidewell::contains(data, key)) result[key] = as_int(tidewell::getitem(data, key));
    }
    py::str days_key("remaining_days");
    if (tidewell::contains(data, days_key)) {
        py::object v = tidewell::getitem(data, days_key);
        // None is kept for plans without a term; any other value is converted to int.
        result[days_key] = v.is_none() ? v : as_int(v);
    }
    py::str license_key("license_type");
    if (tidewell::contains(data, license_key)) {
        py::object v = tidewell::getitem(data, license_key);
        // str() itself: py::str(v) would keep a str subclass as it is.
        result[license_key] = PyUnicode_CheckExact(v.ptr())
                                  ? v
                                  : py::reinterpret_borrow<py::object>(
                                        reinterpret_cast<PyObject*>(&PyUnicode_Type))(v);
    }
    return result;
}

// class Quota(TypedDict, total=False), built the way a class statement builds it.
void make_quota_record(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::dict annotations;
    for (const char* f :
         {"daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes"}) {
        annotations[f] = int_type;
    }
    // The same object that `int | None` produces.
    PyObject* optional_int = PyNumber_Or(int_type.ptr(), Py_None);  // int | None
    if (optional_int == nullptr) throw py::error_already_set();
    annotations["remaining_days"] = py::reinterpret_steal<py::object>(optional_int);
    annotations["license_type"] = builtins.attr("str");

    py::object module_name = m.attr("__name__");
    // Fills the class namespace the way a class body would, so the record reports this module and
    // the name Quota.
    py::cpp_function exec_body([annotations, module_name](py::dict ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = "Quota";
        ns["__doc__"] = kQuotaDoc;
        ns["__annotations__"] = annotations;
    });
    py::dict kwds;
    // Passed as a class keyword, which makes every field optional.
    kwds["total"] = false;
    py::object bases = py::make_tuple(m.attr("TypedDict"));
    py::object quota =
        py::module_::import("types").attr("new_class")("Quota", bases, kwds, exec_body);
    m.attr("Quota") = quota;
    // Calling a TypedDict calls dict, whose signature the interpreter cannot
    // give; the record takes its fields as keywords, every one optional.
    py::module_ inspect = py::module_::import("inspect");
    py::object param = inspect.attr("Parameter");
    // A single **fields parameter, so help() and inspect show keyword-only, optional fields.
    quota.attr("__signature__") =
        inspect.attr("Signature")(py::make_tuple(param("fields", param.attr("VAR_KEYWORD"))));
}

}  // namespace

PYBIND11_MODULE(_quota, m) {
    g_mod.bind(m);
    m.doc() = "用户配额查询服务：当日基础配额、扩容包余额与当前可用流量。";

    m.attr("TypedDict") = tidewell::import_attr("typing", "TypedDict");
    tidewell::import_client_names(m);

    // Four integer fields converted with as_int; remaining_days and license_type have their own
    // rules in get_quota.
    m.attr("_PUBLIC_INT_FIELDS") = py::make_tuple("daily_quota_bytes", "daily_used_bytes",
                                                  "extra_quota_bytes", "available_bytes");
    make_quota_record(m);

    py::object cls = tidewell::make_class(m, "QuotaService", py::tuple(), "用户配额查询服务。");
    tidewell::def_method(cls, "__init__", &init, py::arg("http"),
                         tidewell::doc("http: 调用方创建的 HttpClient；服务把它存入 "
                                       "_http，从不关闭它（由创建者调用 close()）。"));
    tidewell::def_method(
        cls, "get_quota", &get_quota,
        tidewell::doc("查询当前账户的数据配额，返回 Quota（只含服务端给出的已知字段）。"));
}
