// Loss: cross-entropy of class-probability rows and its gradient, as static
// methods of a never-instantiated class.
//
// C++ API (namespace vt), each exactly the static method of that name:
//   py::object loss_categorical_crossentropy(const py::handle &y_true, const py::handle &y_pred)
//       -> a Python float (NaN or inf when the loss is not finite)
//   py::object loss_softmax_crossentropy_derivative(const py::handle &y_true,
//                                                   const py::handle &y_pred)
//       -> a new float64 array of the aligned shape
//   py::object loss_crossentropy_now(const py::handle &y_true, const py::handle &y_pred)
//   py::object loss_derivative_now(const py::handle &y_true, const py::handle &y_pred)
//       Loss.categorical_crossentropy / Loss.softmax_crossentropy_derivative
//       looked up in the module namespace at call time (a replacement runs
//       instead of the native body).
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct Loss {};

py::object loss_categorical_crossentropy(const py::handle &y_true, const py::handle &y_pred);
py::object loss_softmax_crossentropy_derivative(const py::handle &y_true,
                                                const py::handle &y_pred);
py::object loss_crossentropy_now(const py::handle &y_true, const py::handle &y_pred);
py::object loss_derivative_now(const py::handle &y_true, const py::handle &y_pred);
}  // namespace vt
