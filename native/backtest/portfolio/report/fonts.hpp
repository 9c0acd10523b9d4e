// Chart text that no installed font can show.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tidewell {
namespace portfolio {
namespace report {
namespace py = pybind11;

// Runs `draw` (drawing and saving one chart). The plotting library warns once
// per glyph that its fonts lack; those warnings are gathered instead, and one
// warning, once per process for the same characters, names them and the font
// package to install. Other warnings raised meanwhile are passed on as they were.
// The warning points at the user's line, past the package's own frames.
void with_glyph_check(const std::function<void()>& draw);

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
