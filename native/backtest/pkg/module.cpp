// tidewell.backtest._pkg: binds the benchmark package download.
#include <pybind11/pybind11.h>

#include "backtest/pkg/pkg.hpp"
#include "common/lookup.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace pkg = tidewell::pkg;

PYBIND11_MODULE(_pkg, m) {
    // Binds g_mod first: the download and extraction functions reach os, httpx, TideError, the
    // logger and the constants below through g_mod.attr at call time, so every name set here must
    // exist before any of them runs.
    pkg::g_mod.bind(m);
    m.doc() = "回测基准数据包：获取下载地址、断点续传下载与安全解压。";

    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("zipfile") = py::module_::import("zipfile");
    m.attr("Path") = tidewell::import_attr("pathlib", "Path");
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("tqdm") = tidewell::import_attr("tqdm", "tqdm");
    m.attr("API_PREFIX") = tidewell::import_attr("tidewell._http", "API_PREFIX");
    m.attr("NetworkError") = tidewell::import_attr("tidewell.exceptions", "NetworkError");
    m.attr("TideError") = tidewell::import_attr("tidewell.exceptions", "TideError");
    m.attr("logger") = tidewell::import_attr("tidewell.logger", "logger");

    // The endpoint is API_PREFIX plus the fixed suffix, joined with Python's + operator; a null
    // result means that addition raised, so the pending Python error is rethrown.
    PyObject* path =
        PyNumber_Add(m.attr("API_PREFIX").ptr(), py::str("/backtest-data/benchmark-data").ptr());
    if (path == nullptr) throw py::error_already_set();
    m.attr("_BENCHMARK_DATA_PATH") = py::reinterpret_steal<py::object>(path);
    m.attr("_CONTENT_TYPE_ZIP") = py::str("application/zip");
    // A 300-second limit for reads, writes and pool waits and a 10-second connect limit; transfer
    // passes it to every streamed GET, and the chunk size is what iter_bytes receives.
    m.attr("_DOWNLOAD_TIMEOUT") = m.attr("httpx").attr("Timeout")(300.0, "connect"_a = 10.0);
    m.attr("_DOWNLOAD_CHUNK_SIZE") = py::int_(1024 * 1024);
    // part_file_of joins these onto the store directory's parent, so the part file lives beside
    // the data directory, never inside it.
    m.attr("_TEMP_DIR_NAME") = py::str("temp");
    m.attr("_PART_FILE_NAME") = py::str("benchmark.part");

    m.def(
        "download_benchmark_package", &pkg::download_benchmark_package, py::arg("http"),
        py::arg("store_dir"),
        tidewell::doc(
            "向服务端获取回测基准数据包地址，断点续传下载并解压到 store_dir，返回展开后的目录。\n\n"
            "http: 调用方的 HttpClient（只调用其 get，不关闭）；store_dir: 数据目录（str 或 Path，"
            "开头的 ~ 展开为用户主目录）。会创建 store_dir 及其上级目录，并在 store_dir 旁的 "
            "temp/benchmark.part 写入下载中的压缩包（中断后再次调用从断点继续，解压后删除）。"
            "失败时抛出 TideError 或 NetworkError。"));
    // True only when the bytes received equal Content-Length, or a 416 reports a length equal to
    // the part file's size.
    m.def("_stream_download", &pkg::stream_download, py::arg("url"), py::arg("dest"),
          tidewell::doc("以普通 GET 下载 url 到 dest，已有部分文件时用 Range 续传；带进度条。\n\n"
                        "返回 True 表示 dest 已按服务端告知的长度完整收到。"));
    m.def("_extract_zip", &pkg::extract_zip, py::arg("archive"), py::arg("store_dir"),
          tidewell::doc("检查全部条目路径后解压 archive 到 store_dir；元信息文件最后落位。"));
    m.def("flatten_single_subdir", &pkg::flatten_single_subdir, py::arg("store_dir"),
          tidewell::doc("store_dir 只有一个包裹目录且顶层无 metadata.pkl 时，把其内容上移一层。\n\n"
                        "上次上移被中断（顶层其余条目都与该目录内的条目同名）时，补完上移。\n"
                        "store_dir: 已存在的数据目录（str 或 Path）；其他情况什么都不做。"));
    // Does nothing until metadata.pkl is a file at the top, since before then the part file is
    // what a download resumes.
    m.def("_remove_leftovers", &pkg::remove_leftovers, py::arg("store_dir"),
          tidewell::doc("store_dir 顶层已有 metadata.pkl 时，删除中断留下的残余：旁边 temp 中的 "
                        "benchmark.part（普通文件）、.unpack- 解压暂存目录，以及与数据目录同名的"
                        "空包裹目录。\n\n只按这些确切名称删除，不跟随链接，不删除非空的包裹目录；"
                        "删除失败不报错。"));
}
