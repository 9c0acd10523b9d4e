// The package address and the resumable plain download of the archive.
//
// The archive host is not the service: the download opens its own connection
// outside HttpClient and carries none of the service's headers (key,
// signature, SDK version), only `Range` when a part file is resumed.
#include <pybind11/pybind11.h>

#include <string>

#include "backtest/pkg/pkg.hpp"
#include "common/args.hpp"
#include "common/context.hpp"

namespace tidewell::pkg {
using namespace pybind11::literals;

ModuleRef g_mod;

namespace {

[[noreturn]] void raise_tide_error(const py::object& message) {
    raise_obj(g_mod.attr("TideError")(message));
}

py::object concat(const char* prefix, py::handle tail) {
    PyObject* r = PyNumber_Add(py::str(prefix).ptr(), tail.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A member of the address answer, trimmed; only an absent one takes `absent`
// (a null or other non-text member fails here, before the disk is touched).
py::object member_text(py::handle meta, const char* key, py::handle absent) {
    return meta.attr("get")(key, absent).attr("strip")();
}

void make_dirs(const py::object& path) {
    path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
}

// The GET itself; the caller maps httpx failures.
void transfer(const py::object& url, const py::object& dest, const py::dict& headers,
              long long resume_pos) {
    py::object cm = g_mod.attr("httpx").attr("stream")(
        "GET", url, "headers"_a = headers, "timeout"_a = g_mod.attr("_DOWNLOAD_TIMEOUT"),
        "follow_redirects"_a = true);
    with_context(cm, [&](py::object response) {
        response.attr("raise_for_status")();
        const bool resumed = response.attr("status_code").cast<long long>() == 206;
        const long long already = resumed ? resume_pos : 0;
        py::object length = response.attr("headers").attr("get")("Content-Length");
        py::object remaining = truthy(length) ? py::object(py::int_(length)) : py::int_(0);
        py::object total = py::none();
        if (truthy(remaining)) {
            PyObject* sum = PyNumber_Add(py::int_(already).ptr(), remaining.ptr());
            if (sum == nullptr) throw py::error_already_set();
            total = py::reinterpret_steal<py::object>(sum);
        }
        // Opening for a fresh write empties the part file before any byte arrives.
        py::object file = py::module_::import("builtins").attr("open")(dest, resumed ? "ab" : "wb");
        with_context(file, [&](py::object out) {
            py::object bar = g_mod.attr("tqdm")(
                "total"_a = total, "initial"_a = already, "unit"_a = "B", "unit_scale"_a = true,
                "unit_divisor"_a = 1024, "desc"_a = "下载基准数据",
                "bar_format"_a =
                    "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
                "mininterval"_a = 1.0);
            with_context(bar, [&](py::object progress) {
                py::object write = out.attr("write");
                py::object update = progress.attr("update");
                py::object chunks = response.attr("iter_bytes")(g_mod.attr("_DOWNLOAD_CHUNK_SIZE"));
                for (py::handle chunk : chunks) {
                    write(chunk);
                    update(py::int_(PyObject_Length(chunk.ptr())));
                }
            });
        });
    });
}

}  // namespace

void stream_download(py::object url, py::object dest) {
    check_str(url, "url", false, Side::Backtest);
    py::object path = g_mod.attr("Path")(dest);
    long long resume_pos = 0;
    if (truthy(path.attr("exists")())) {
        resume_pos = path.attr("stat")().attr("st_size").cast<long long>();
    }
    py::dict headers;
    if (resume_pos > 0) headers["Range"] = "bytes=" + std::to_string(resume_pos) + "-";

    py::object httpx = g_mod.attr("httpx");
    try {
        transfer(url, dest, headers, resume_pos);
    } catch (py::error_already_set& e) {
        py::object failure = e.value();
        py::object message;
        if (e.matches(httpx.attr("HTTPStatusError"))) {
            py::object status = failure.attr("response").attr("status_code");
            message = concat("下载回测基准数据失败: HTTP ", py::str(status));
        } else if (e.matches(httpx.attr("HTTPError"))) {
            message = py::str("下载回测基准数据失败: 网络错误");
        } else {
            throw;
        }
        raise_from(g_mod.attr("NetworkError")(message, "cause"_a = failure), failure);
    }
}

py::object download_benchmark_package(py::object http, py::object store_dir) {
    py::object meta = http.attr("get")(g_mod.attr("_BENCHMARK_DATA_PATH"));
    if (!truthy(meta)) meta = py::dict();

    py::object download_url = member_text(meta, "download_url", py::str(""));
    if (!truthy(download_url)) raise_tide_error(py::str("服务端未返回有效的回测基准数据下载地址"));
    py::object zip_type = g_mod.attr("_CONTENT_TYPE_ZIP");
    py::object content_type = member_text(meta, "content_type", zip_type);
    if (!truthy(content_type)) content_type = zip_type;
    if (!content_type.equal(zip_type)) {
        raise_tide_error(concat("不支持的回测基准数据包格式: ", content_type));
    }

    py::object root = g_mod.attr("Path")(store_dir).attr("expanduser")();
    make_dirs(root);
    py::object temp_dir = join(root.attr("parent"), g_mod.attr("_TEMP_DIR_NAME"));
    make_dirs(temp_dir);
    py::object part_file = join(temp_dir, g_mod.attr("_PART_FILE_NAME"));

    g_mod.attr("logger").attr("info")("开始下载回测基准数据包");
    g_mod.attr("_stream_download")(download_url, part_file);
    try {
        g_mod.attr("_extract_zip")(part_file, root);
    } catch (py::error_already_set& e) {
        // A whole archive that cannot be unpacked is no download to resume:
        // kept, every later call would ask for the bytes after its end (416).
        if (e.matches(g_mod.attr("TideError"))) part_file.attr("unlink")("missing_ok"_a = true);
        throw;
    }
    part_file.attr("unlink")("missing_ok"_a = true);
    g_mod.attr("logger").attr("info")("回测基准数据包下载完成");
    return root;
}

}  // namespace tidewell::pkg
