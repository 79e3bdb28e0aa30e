// Calls between the methods of the dense-network classes.
//
// The classes call one another's methods through the instance, as Python
// code would: `self.forward(...)`, `layer.backward(...)`, `opt.step(...)`.
// When the attribute is still the method the module registered, the caller
// runs the C++ body directly; when it was replaced (on the instance or on the
// class, by a test spy for example) or belongs to another kind of object (a
// stub layer), the attribute is called instead.
//
// C++ API (namespace vt):
//   enum class Method            one entry per registered method used this way
//   void remember_method(Method id, const py::handle &cls, const char *name)
//       Record the function registered as `cls.<name>` (call after def()).
//   py::object bound_method(const py::handle &obj, const char *name, Method id, bool &native)
//       `obj.<name>` looked up now; `native` is true when it is the recorded
//       method bound to `obj` (the caller then runs the C++ body, and the
//       returned object may be empty); otherwise the attribute to call.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

enum class Method {
  DenseForward,
  DenseBackward,
  DenseLinear,
  DenseSanitize,
  SoftmaxForward,
  SoftmaxBackward,
  AdamStep,
  MlpForward,
  MlpBackward,
  MlpSanitize,
  MlpAme,
  MlpAnisotropy,
  MlpPerformance,
  MlpAdapt,
  Count
};

void remember_method(Method id, const py::handle &cls, const char *name);
py::object bound_method(const py::handle &obj, const char *name, Method id, bool &native);
}  // namespace vt
