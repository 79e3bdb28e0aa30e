/*
 * Holds the objects the bus helpers keep for the whole process: a table of interned attribute
 * names, the DEBUG level number and traceback.format_exception. prepare must run first, because
 * interned uses the table that prepare creates without checking for it. The logging helpers go
 * through the module logger. The exception helpers move caught errors between pybind11 and Python
 * exception instances.
 */
#include "agents/bus_support.hpp"

#include "core/module.hpp"

#include <unordered_map>

namespace vt::bus {
namespace {
// Made by prepare() at registration, before any worker thread exists; kept
// for the process.
std::unordered_map<const char *, PyObject *> *g_names = nullptr;
PyObject *g_debug_level = nullptr;       // logging.DEBUG
PyObject *g_format_exception = nullptr;  // traceback.format_exception
}  // namespace

void prepare() {
  if (g_names != nullptr) return;
  g_names = new std::unordered_map<const char *, PyObject *>();
  g_debug_level = PyLong_FromLong(10);
  g_format_exception = keep(py::module_::import("traceback").attr("format_exception")).ptr();
}

// Two equal literals stored at different addresses get separate entries, but both hold the same
// interned str, so lookups still agree.
PyObject *interned(const char *literal) {
  // Keyed by the literal's address; callers hold the GIL.
  auto *table = g_names;
  auto it = table->find(literal);
  if (it != table->end()) return it->second;
  // The new reference is stored in the table and never released, which keeps it valid for every
  // later call.
  PyObject *name = PyUnicode_InternFromString(literal);
  if (name == nullptr) throw py::error_already_set();
  table->emplace(literal, name);
  return name;
}

void log(const char *level, py::handle message) { call_method(vt::logger(), level, message); }

bool debug_enabled() {
  return truthy(call_method(vt::logger(), "isEnabledFor", py::handle(g_debug_level)));
}

py::object exception_object(const py::error_already_set &e) {
  py::object value = e.value();
  // Attaching the traceback lets raise_object or traceback_text show where the error first
  // happened, not where it was re-raised.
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
  py::object lines = py::reinterpret_borrow<py::object>(g_format_exception)(exc);
  // The lines from format_exception already end in newlines, so they are joined with the empty
  // string.
  PyObject *joined = PyUnicode_Join(py::str("").ptr(), lines.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

}  // namespace vt::bus
