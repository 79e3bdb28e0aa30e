// The module object and its load-time globals, read by name at call time so
// that a test (or a later rebinding) is seen by the next call.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

// Set once by the exec step; the module object lives for the process.
void set_module(py::handle m);
py::handle module();

// A global of the module namespace, looked up now.
py::object global(const char *name);

// `_OPT_AVAILABLE` as it reads now.
bool opt_available();
// One of the optional kernels, looked up in the module namespace now.
py::object kernel(const char *name);

// The module logger (`logger` global).
py::object logger();

// numpy, imported once.
py::object numpy();
}  // namespace vt
