/*
 * Holds one borrowed pointer to the module object, set by set_module. Every global is resolved by
 * attribute lookup at each call. Only numpy is cached, imported on first use.
 */
#include "core/module.hpp"

namespace vt {
namespace {
PyObject *g_module = nullptr;  // borrowed: the module lives until finalisation
}

void set_module(py::handle m) { g_module = m.ptr(); }

py::handle module() {
  // Before set_module has run, each accessor raises RuntimeError.
  if (g_module == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Veltrane module is not initialised");
    throw py::error_already_set();
  }
  return py::handle(g_module);
}

py::object global(const char *name) { return module().attr(name); }

bool opt_available() { return py::bool_(global("_OPT_AVAILABLE")).cast<bool>(); }

py::object kernel(const char *name) { return global(name); }

py::object logger() { return global("logger"); }

py::object numpy() {
  static PyObject *np = nullptr;
  // The reference is released rather than dropped, so the cached pointer outlives this call.
  if (np == nullptr) np = py::module_::import("numpy").release().ptr();
  return py::reinterpret_borrow<py::object>(np);
}

}  // namespace vt
