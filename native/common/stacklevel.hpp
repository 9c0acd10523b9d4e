// Where a warning about the caller's input should point.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tidewell {

// The stack level of the first interpreter frame outside this package, so a
// warning names the user's own line however many of the package's Python
// layers the call went through.
inline int caller_stacklevel() {
    int level = 1;
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame != nullptr) {
        PyObject* globals = PyFrame_GetGlobals(frame);
        PyObject* name = globals != nullptr ? PyDict_GetItemString(globals, "__name__") : nullptr;
        bool ours = false;
        if (name != nullptr && PyUnicode_Check(name)) {
            const char* text = PyUnicode_AsUTF8(name);
            if (text == nullptr) {
                PyErr_Clear();
            } else {
                const std::string module(text);
                ours = module == "tidewell" || module.rfind("tidewell.", 0) == 0;
            }
        }
        Py_XDECREF(globals);
        if (!ours) {
            Py_DECREF(frame);
            break;
        }
        ++level;
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return level;
}

}  // namespace tidewell
