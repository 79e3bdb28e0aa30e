/*
 * Wraps Python's print, str, repr and format so that native code produces text exactly as the
 * interpreter would.
 */
#include "core/console.hpp"

namespace vt {

void print_line(const std::string &text) { py::print(py::str(text)); }

void print_line(const py::handle &text) { py::print(text); }

void print_err(const std::string &text) {
  // sys.stderr is looked up on every call, so a replaced or captured stream is honoured.
  py::print(py::str(text), py::arg("file") = py::module_::import("sys").attr("stderr"));
}

std::string py_str(const py::handle &obj) { return py::str(obj).cast<std::string>(); }

std::string py_repr(const py::handle &obj) { return py::repr(obj).cast<std::string>(); }

std::string py_format(const py::handle &obj, const char *format_spec) {
  py::object builtins = py::module_::import("builtins");
  return builtins.attr("format")(obj, format_spec).cast<std::string>();
}

std::string float_repr(double x) { return py::repr(py::float_(x)).cast<std::string>(); }

}  // namespace vt
