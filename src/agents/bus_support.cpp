#include "agents/bus_support.hpp"

#include "core/module.hpp"

#include <unordered_map>

namespace vt::bus {

PyObject *interned(const char *literal) {
  // Keyed by the literal's address; callers hold the GIL.
  static auto *table = new std::unordered_map<const char *, PyObject *>();
  auto it = table->find(literal);
  if (it != table->end()) return it->second;
  PyObject *name = PyUnicode_InternFromString(literal);
  if (name == nullptr) throw py::error_already_set();
  table->emplace(literal, name);
  return name;
}

void log(const char *level, py::handle message) { vt::logger().attr(level)(message); }

bool debug_enabled() {
  static PyObject *debug_level = PyLong_FromLong(10);  // logging.DEBUG
  return truthy(vt::logger().attr("isEnabledFor")(py::handle(debug_level)));
}

py::object exception_object(const py::error_already_set &e) {
  py::object value = e.value();
  if (e.trace() && PyExceptionInstance_Check(value.ptr())) {
    PyException_SetTraceback(value.ptr(), e.trace().ptr());
  }
  return value;
}

void raise_object(py::handle exc) {
  PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
  throw py::error_already_set();
}

py::str traceback_text(py::handle exc) {
  static PyObject *format_exception =
      keep(py::module_::import("traceback").attr("format_exception")).ptr();
  py::object lines = py::reinterpret_borrow<py::object>(format_exception)(exc);
  PyObject *joined = PyUnicode_Join(py::str("").ptr(), lines.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

}  // namespace vt::bus
