// Attribute access by name. Public state lives in the instance __dict__ and is
// read at the start of each call, so a rebinding by a collaborator is honoured.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

inline py::object get(const py::handle &obj, const char *name) { return obj.attr(name); }

inline py::object get_or(const py::handle &obj, const char *name, py::object fallback) {
  return py::getattr(obj, name, std::move(fallback));
}

inline void set(const py::handle &obj, const char *name, py::handle value) {
  py::setattr(obj, name, value);
}

inline bool has(const py::handle &obj, const char *name) { return py::hasattr(obj, name); }

// Float / int / bool of an attribute, converted as Python's float()/int()/bool() would.
double get_float(const py::handle &obj, const char *name);
long long get_int(const py::handle &obj, const char *name);
bool get_bool(const py::handle &obj, const char *name);
}  // namespace vt
