// Console output: every line goes through Python's `print`, so redirection,
// capsys and the interpreter's encoding apply.
#pragma once
#include <pybind11/pybind11.h>
#include <string>

namespace vt {
namespace py = pybind11;

// Print one line (the text as given) through builtins.print.
void print_line(const std::string &text);
void print_line(const py::handle &text);

// Print a line to standard error through builtins.print(file=sys.stderr).
void print_err(const std::string &text);

// Python-exact formatting helpers.
std::string py_str(const py::handle &obj);                      // str(obj)
std::string py_repr(const py::handle &obj);                     // repr(obj)
std::string py_format(const py::handle &obj, const char *format_spec); // format(obj, format_spec)
std::string float_repr(double x);                               // repr(float(x))
}  // namespace vt
