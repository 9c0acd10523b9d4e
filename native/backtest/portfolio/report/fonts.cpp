#include "backtest/portfolio/report/fonts.hpp"

#include <set>
#include <string>
#include <vector>

#include "common/stacklevel.hpp"

namespace tidewell {
namespace portfolio {
namespace report {

using namespace pybind11::literals;

namespace {

// The plotting library's per-glyph text: "Glyph 20013 (...) missing from font(s) ...".
const char* const kGlyphPattern = "Glyph .* missing from font";

// What to install, for the platform at hand; every family named here is on
// the chart style's font list.
std::string install_hint() {
    std::string platform = py::module_::import("sys").attr("platform").cast<std::string>();
    if (platform.rfind("linux", 0) == 0) {
        return "Debian/Ubuntu: sudo apt install fonts-noto-cjk（或 fonts-wqy-microhei）；"
               "Fedora: sudo dnf install google-noto-sans-cjk-fonts";
    }
    if (platform == "darwin") return "brew install --cask font-noto-sans-cjk";
    if (platform == "win32" || platform == "cygwin") {
        return "在 设置 > 时间和语言 > 语言 中添加 中文(简体)，以安装 SimHei";
    }
    return "Noto Sans CJK SC 或 WenQuanYi Micro Hei";
}

// The code point a glyph warning names, or -1 for any other warning.
long glyph_code(py::handle record) {
    py::object category = record.attr("category");
    if (!PyObject_IsSubclass(category.ptr(), PyExc_UserWarning)) return -1;
    std::string text = py::str(record.attr("message")).cast<std::string>();
    const std::string head = "Glyph ";
    if (text.rfind(head, 0) != 0 || text.find("missing from font") == std::string::npos) return -1;
    size_t i = head.size();
    long code = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        code = code * 10 + (text[i++] - '0');
        digits = true;
        if (code > 0x10FFFF) return -1;
    }
    return digits ? code : -1;
}

void warn_missing_glyphs(py::handle records) {
    py::module_ warnings = py::module_::import("warnings");
    std::vector<long> codes;
    for (py::handle r : records) {
        long code = glyph_code(r);
        if (code < 0) {
            warnings.attr("warn_explicit")(r.attr("message"), r.attr("category"),
                                           r.attr("filename"), r.attr("lineno"),
                                           "source"_a = r.attr("source"));
            continue;
        }
        bool seen = false;
        for (long c : codes) seen = seen || c == code;
        if (!seen) codes.push_back(code);
    }
    if (codes.empty()) return;
    py::list shown;
    for (size_t i = 0; i < codes.size() && i < 12; ++i) {
        shown.append(py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(codes[i])));
    }
    std::string chars = py::str(" ").attr("join")(shown).cast<std::string>();
    if (codes.size() > 12) chars += " …";
    std::string cache =
        py::str(py::module_::import("matplotlib").attr("get_cachedir")()).cast<std::string>();
    std::string text = "图表文字中的字符 " + chars +
                       " 在已安装的字体中没有字形，显示为方框。请安装含中文字形的字体（" +
                       install_hint() + "），然后删除 matplotlib 的字体缓存目录 " + cache +
                       " 再重新运行。";
    // Once per process for the same characters: every chart of every run would
    // otherwise repeat it (the warning registry is reset by each chart's capture).
    static std::set<std::string> said;
    if (!said.insert(text).second) return;
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), caller_stacklevel()) < 0) {
        throw py::error_already_set();
    }
}

}  // namespace

void with_glyph_check(const std::function<void()>& draw) {
    py::module_ warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")("record"_a = true);
    py::object records = guard.attr("__enter__")();
    py::object leave = guard.attr("__exit__");
    // also the glyphs an earlier chart already warned about: this chart lacks them too
    warnings.attr("filterwarnings")("always", "message"_a = kGlyphPattern);
    try {
        draw();
    } catch (...) {
        leave(py::none(), py::none(), py::none());
        try {
            warn_missing_glyphs(records);
        } catch (py::error_already_set&) {
            // the drawing's own error is the one to raise
        }
        throw;
    }
    leave(py::none(), py::none(), py::none());
    warn_missing_glyphs(records);
}

}  // namespace report
}  // namespace portfolio
}  // namespace tidewell
