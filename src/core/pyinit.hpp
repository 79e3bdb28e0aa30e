// Constructors whose body sees the new instance.
//
// Public state lives in the instance __dict__, so a constructor must reach the
// Python object it builds. Bind `__init__` as a new-style constructor and
// start its body with construct_self:
//
//   cls.def("__init__",
//           [](py::detail::value_and_holder &v_h, py::object arg) {
//             py::object self = vt::construct_self<T>(v_h);
//             self.attr("name") = arg;  // attributes go to __dict__
//           },
//           py::detail::is_new_style_constructor(), py::arg("arg"));
//
// The C++ part and its holder are complete before the body runs, so the body
// may call the instance's own methods by name.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

template <typename T>
py::object construct_self(py::detail::value_and_holder &v_h) {
  v_h.value_ptr() = new T();
  v_h.type->init_instance(v_h.inst, nullptr);
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(v_h.inst));
}
}  // namespace vt
