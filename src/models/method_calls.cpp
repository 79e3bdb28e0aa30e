#include "models/method_calls.hpp"

#include <array>
#include <cstddef>

namespace vt {
namespace {

struct Recorded {
  PyObject *name = nullptr;      // interned attribute name (owned for the process)
  PyObject *wrapper = nullptr;   // the class-dict entry (borrowed: the class keeps it)
  PyObject *function = nullptr;  // the function a bound method of it wraps (borrowed)
};

std::array<Recorded, static_cast<std::size_t>(Method::Count)> g_methods{};

// The recorded method, found without building a bound method: the type's
// entry is still the registered one and the instance holds no replacement.
bool still_native(const py::handle &obj, const Recorded &rec) {
  if (rec.wrapper == nullptr) return false;
  if (_PyType_Lookup(Py_TYPE(obj.ptr()), rec.name) != rec.wrapper) return false;
  PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
  if (dict == nullptr || *dict == nullptr) return true;
  PyObject *own = PyDict_GetItemWithError(*dict, rec.name);
  if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return own == nullptr;
}

}  // namespace

void remember_method(Method id, const py::handle &cls, const char *name) {
  Recorded &rec = g_methods[static_cast<std::size_t>(id)];
  rec.name = PyUnicode_InternFromString(name);
  if (rec.name == nullptr) throw py::error_already_set();
  // The class holds the function in an instance-method wrapper; bound to an
  // instance it becomes a method object over the function itself.
  rec.wrapper = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict,
                                        rec.name);
  if (rec.wrapper == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    pybind11::pybind11_fail("remember_method: no such method");
  }
  rec.function = PyInstanceMethod_Check(rec.wrapper) ? PyInstanceMethod_GET_FUNCTION(rec.wrapper)
                                                     : rec.wrapper;
}

py::object bound_method(const py::handle &obj, const char *name, Method id, bool &native) {
  const Recorded &rec = g_methods[static_cast<std::size_t>(id)];
  if (still_native(obj, rec)) {
    native = true;
    return py::object();
  }
  PyObject *attr = PyObject_GetAttrString(obj.ptr(), name);
  if (attr == nullptr) throw py::error_already_set();
  native = PyMethod_Check(attr) && PyMethod_GET_SELF(attr) == obj.ptr() &&
           PyMethod_GET_FUNCTION(attr) == rec.function;
  return py::reinterpret_steal<py::object>(attr);
}

}  // namespace vt
