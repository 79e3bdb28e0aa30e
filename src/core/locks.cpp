/*
 * Acquires and releases a Python lock by calling its acquire and release methods by name, with
 * each name interned once and kept for the process.
 */
#include "core/locks.hpp"

namespace vt {
namespace {

PyObject *interned(const char *name) {
  PyObject *s = PyUnicode_InternFromString(name);
  if (s == nullptr) throw py::error_already_set();
  return s;  // kept for the life of the process
}

}  // namespace

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) {
  static PyObject *acquire = interned("acquire");
  PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), acquire);
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

HeldLock::~HeldLock() {
  static PyObject *release = interned("release");
  PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), release);
  // A destructor must not throw, so a failed release is reported as unraisable and dropped.
  if (r == nullptr) {
    py::error_already_set e;
    e.discard_as_unraisable("releasing a lock");
    return;
  }
  Py_DECREF(r);
}

}  // namespace vt
