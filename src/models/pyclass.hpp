// Small helpers for the model classes: Python-style unpacking and float().
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <string>

namespace vt {
namespace py = pybind11;

// `a, b, ... = obj` with the interpreter's errors for a wrong count.
template <std::size_t N>
std::array<py::object, N> unpack(const py::handle &obj) {
  // PyObject_GetIter returns a new reference, or null with an error set; that error is cleared and
  // replaced by the interpreter's own unpacking message, which names the object's type.
  PyObject *it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    PyErr_Clear();
    std::string tname = Py_TYPE(obj.ptr())->tp_name;
    PyErr_SetString(PyExc_TypeError, ("cannot unpack non-iterable " + tname + " object").c_str());
    throw py::error_already_set();
  }
  // The iterator is owned from here on, so it is released on every throw below.
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::array<py::object, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject *item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      // An exception raised by the iterator itself propagates unchanged instead of being reported
      // as too few values.
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_SetString(PyExc_ValueError, ("not enough values to unpack (expected " +
                                         std::to_string(N) + ", got " + std::to_string(i) + ")")
                                            .c_str());
      throw py::error_already_set();
    }
    out[i] = py::reinterpret_steal<py::object>(item);
  }
  // One extra fetch detects surplus items; e.g. N=2 with a three-item list raises "too many values
  // (expected 2)". A null here may also mean the iterator raised, which is checked at the end.
  PyObject *extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError,
                    ("too many values to unpack (expected " + std::to_string(N) + ")").c_str());
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// float(obj) as the interpreter computes it.
inline double to_double(const py::handle &obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}
}  // namespace vt
