// tidewell.backtest._pkg: the benchmark package download.
#pragma once

#include <pybind11/pybind11.h>

#include "common/lookup.hpp"

namespace tidewell::pkg {
namespace py = pybind11;

// The module object; every imported name and constant is read from it when a
// call runs, so that rebinding them from outside takes effect.
extern ModuleRef g_mod;

// raise exc from cause
[[noreturn]] void raise_from(const py::object& exc, py::handle cause);

py::object download_benchmark_package(py::object http, py::object store_dir);
void stream_download(py::object url, py::object dest);
void extract_zip(py::object archive, py::object store_dir);
void flatten_single_subdir(py::object store_dir);

}  // namespace tidewell::pkg
