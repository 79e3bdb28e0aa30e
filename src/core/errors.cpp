/*
 * Sets a Python error of the given kind and text, then throws it as py::error_already_set.
 */
#include "core/errors.hpp"

namespace vt {

void raise(PyObject *kind, const std::string &text) {
  PyErr_SetString(kind, text.c_str());
  throw py::error_already_set();
}

void raise(const py::handle &kind, const std::string &text) { raise(kind.ptr(), text); }

}  // namespace vt
