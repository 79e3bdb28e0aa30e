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

#include <string>

namespace vt {
namespace py = pybind11;

template <typename T>
py::object construct_self(py::detail::value_and_holder &v_h) {
  v_h.value_ptr() = new T();
  v_h.type->init_instance(v_h.inst, nullptr);
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(v_h.inst));
}

// The C++ part of `self`. A `self` that is not a T, or whose constructor
// never ran (an object made by `T.__new__(T)` alone), is refused with
// TypeError (thrown as a C++ exception that pybind11 and the coroutine bridge
// translate), so that no method reads an unbuilt C++ part.
template <typename T>
T &native(py::handle self) {
  const py::detail::type_info *info = py::detail::get_type_info(typeid(T));
  std::string name = info != nullptr ? info->type->tp_name : "object";
  if (info == nullptr || !PyObject_TypeCheck(self.ptr(), info->type)) {
    throw py::type_error(name + " method called on a '" + Py_TYPE(self.ptr())->tp_name +
                         "' object");
  }
  auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
  if (!v_h || !v_h.holder_constructed() || v_h.value_ptr() == nullptr) {
    throw py::type_error(name + " instance is not initialized");
  }
  return *static_cast<T *>(v_h.value_ptr());
}
}  // namespace vt
