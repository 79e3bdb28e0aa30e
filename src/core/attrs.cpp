/*
 * Reads a named attribute and converts it with Python's float, int or bool, so any conversion
 * failure surfaces as a Python exception.
 */
#include "core/attrs.hpp"

namespace vt {

double get_float(const py::handle &obj, const char *name) {
  return py::float_(obj.attr(name)).cast<double>();
}

long long get_int(const py::handle &obj, const char *name) {
  return py::int_(obj.attr(name)).cast<long long>();
}

bool get_bool(const py::handle &obj, const char *name) {
  return py::bool_(obj.attr(name)).cast<bool>();
}

}  // namespace vt
