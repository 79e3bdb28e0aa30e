// Activation: the element-wise functions of the dense network, as static
// methods of a never-instantiated class.
//
// C++ API (namespace vt), each exactly the static method of that name:
//   py::object activation_relu(const py::handle &x)
//   py::object activation_relu_derivative(const py::handle &x)
//   py::object activation_sigmoid(const py::handle &x)
//   py::object activation_sigmoid_derivative(const py::handle &x)
//   py::object activation_softmax(const py::handle &x)   // kernel flag read now
//   bool is_native_activation(const py::handle &fn, const char *name)
//       True when `fn` is the registered function Activation.<name> (so a
//       caller holding it may call the C++ function directly).
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct Activation {};

py::object activation_relu(const py::handle &x);
py::object activation_relu_derivative(const py::handle &x);
py::object activation_sigmoid(const py::handle &x);
py::object activation_sigmoid_derivative(const py::handle &x);
py::object activation_softmax(const py::handle &x);
bool is_native_activation(const py::handle &fn, const char *name);
}  // namespace vt
