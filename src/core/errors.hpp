// Raising Python exceptions of a given kind with a given text.
#pragma once
#include <pybind11/pybind11.h>
#include <string>

namespace vt {
namespace py = pybind11;

// Set the Python error `kind(text)` and throw it as py::error_already_set.
[[noreturn]] void raise(PyObject *kind, const std::string &text);
[[noreturn]] void raise(const py::handle &kind, const std::string &text);

// True when the pending C++-side Python error is an instance of `kind`.
inline bool matches(const py::error_already_set &e, PyObject *kind) { return e.matches(kind); }

// An error of the `Exception` family (not CancelledError, KeyboardInterrupt,
// SystemExit or GeneratorExit, which derive from BaseException only).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }
}  // namespace vt
