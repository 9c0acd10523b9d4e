// tidewell.backtest._pkg: the benchmark package download.
#pragma once

#include <pybind11/pybind11.h>

#include "common/lookup.hpp"
#include "common/raise.hpp"

namespace tidewell::pkg {
namespace py = pybind11;

// The module object; every imported name and constant is read from it when a
// call runs, so that rebinding them from outside takes effect.
extern ModuleRef g_mod;

inline constexpr const char* kDamagedMessage = "回测基准数据包损坏,无法解压";

using tidewell::raise_from;
using tidewell::raise_obj;

// a / b, as the path operator gives it
inline py::object join(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// temp/benchmark.part beside the data directory `root` ("~" already expanded)
py::object part_file_of(const py::object& root);

py::object download_benchmark_package(py::object http, py::object store_dir);
py::object stream_download(py::object url, py::object dest);
void extract_zip(py::object archive, py::object store_dir);
void flatten_single_subdir(py::object store_dir);
void remove_leftovers(py::object store_dir);

}  // namespace tidewell::pkg
