// The package address and the resumable plain download of the archive.
//
// The archive host is not the service: the download opens its own connection
// outside HttpClient and carries none of the service's headers (key,
// signature, SDK version), only `Range` when a part file is resumed. A 416 to
// that range means the part file holds the whole archive (the host's length is
// its size) or is stale (any other length): unpacked as it is, or dropped and
// fetched again from byte 0. The part file is never opened through a link.
#include <fcntl.h>
#include <pybind11/pybind11.h>

#include <cctype>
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

// The size of the part file, or 0 when there is none. A link at its path
// fails here with the file system's error, before any request is sent.
long long part_size(const py::object& dest) {
    py::object os = g_mod.attr("os");
    py::object fd;
    try {
        fd = os.attr("open")(dest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return 0;
        throw;
    }
    long long size = 0;
    try {
        size = os.attr("fstat")(fd).attr("st_size").cast<long long>();
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    return size;
}

// The part file opened for writing without following a link at its path:
// appended to after a 206, emptied otherwise.
py::object open_part(const py::object& dest, bool append) {
    py::object os = g_mod.attr("os");
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    py::object fd = os.attr("open")(dest, flags, 0666);
    try {
        return py::module_::import("builtins").attr("open")(fd, append ? "ab" : "wb");
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
}

// N of a Content-Range "bytes */N" (the answer to a range past the end), or -1.
long long unsatisfied_length(py::handle value) {
    if (value.is_none()) return -1;
    const std::string text = py::str(value);
    const char* const unit = "bytes";
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos || text.size() - i < 5) return -1;
    for (std::size_t k = 0; k < 5; ++k, ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != unit[k]) return -1;
    }
    const std::size_t after_unit = i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == after_unit || text.compare(i, 2, "*/") != 0) return -1;
    i += 2;
    const std::size_t end = text.find_last_not_of(" \t") + 1;
    if (i >= end || end - i > 18) return -1;
    long long n = 0;
    for (; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// What one GET left in the part file.
struct Received {
    // the host knows the archive's length and the part file ends there
    bool confirmed = false;
    // a 416 whose length is not the part file's: the part file is stale or foreign
    bool restart = false;
};

// The GET itself; the caller maps httpx failures.
Received transfer(const py::object& url, const py::object& dest, long long resume_pos) {
    py::dict headers;
    if (resume_pos > 0) headers["Range"] = "bytes=" + std::to_string(resume_pos) + "-";
    Received got;
    py::object cm = g_mod.attr("httpx").attr("stream")(
        "GET", url, "headers"_a = headers, "timeout"_a = g_mod.attr("_DOWNLOAD_TIMEOUT"),
        "follow_redirects"_a = true);
    with_context(cm, [&](py::object response) {
        if (resume_pos > 0 && response.attr("status_code").cast<long long>() == 416) {
            // Nothing lies past the offset: the part file already holds the whole
            // archive when the host's length is its size.
            py::object range = response.attr("headers").attr("get")("Content-Range");
            if (unsatisfied_length(range) == resume_pos) {
                got.confirmed = true;
            } else {
                got.restart = true;
            }
            return;
        }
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
        with_context(open_part(dest, resumed), [&](py::object out) {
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
        // Without a length, a connection closed early looks like the end of the body.
        got.confirmed = truthy(remaining) && remaining.equal(response.attr("num_bytes_downloaded"));
    });
    return got;
}

}  // namespace

py::object part_file_of(const py::object& root) {
    return join(join(root.attr("parent"), g_mod.attr("_TEMP_DIR_NAME")),
                g_mod.attr("_PART_FILE_NAME"));
}

py::object stream_download(py::object url, py::object dest) {
    check_str(url, "url", false, Side::Backtest);
    const long long resume_pos = part_size(dest);

    py::object httpx = g_mod.attr("httpx");
    try {
        Received got = transfer(url, dest, resume_pos);
        if (got.restart) {
            g_mod.attr("Path")(dest).attr("unlink")("missing_ok"_a = true);
            got = transfer(url, dest, 0);
        }
        return py::bool_(got.confirmed);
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
    py::object part_file = part_file_of(root);
    make_dirs(part_file.attr("parent"));

    g_mod.attr("logger").attr("info")("开始下载回测基准数据包");
    py::object whole = g_mod.attr("_stream_download")(download_url, part_file);
    try {
        g_mod.attr("_extract_zip")(part_file, root);
    } catch (py::error_already_set& e) {
        // A damaged archive that arrived at its announced length is no download
        // to resume. Anything else stays: a body cut short without a length is
        // resumed, and an illegal name or a failure of the disk is met again.
        if (truthy(whole) && e.matches(g_mod.attr("TideError")) &&
            py::str(e.value()).equal(py::str(kDamagedMessage))) {
            part_file.attr("unlink")("missing_ok"_a = true);
        }
        throw;
    }
    part_file.attr("unlink")("missing_ok"_a = true);
    g_mod.attr("logger").attr("info")("回测基准数据包下载完成");
    return root;
}

}  // namespace tidewell::pkg
