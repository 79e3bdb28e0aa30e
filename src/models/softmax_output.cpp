// SoftmaxOutput: the network's output stage. forward keeps the probabilities
// in `out`; backward passes the loss gradient through unchanged.
#include "Veltrane/registry.hpp"
#include "core/module.hpp"
#include "models/activation.hpp"
#include "models/dense.hpp"
#include "models/method_calls.hpp"

namespace vt {

py::object softmax_output_forward(const py::object &self, const py::object &x) {
  py::object fn = global("Activation").attr("softmax");
  self.attr("out") = is_native_activation(fn, "softmax") ? activation_softmax(x) : fn(x);
  return self.attr("out");
}

void register_softmax_output(py::module_ &m) {
  py::class_<SoftmaxOutput> cls(m, "SoftmaxOutput", py::dynamic_attr());
  cls.def(py::init<>());
  cls.def("forward", &softmax_output_forward, py::arg("x"));
  cls.def("backward", [](py::object, py::object dL_dZ) { return dL_dZ; }, py::arg("dL_dZ"));
  remember_method(Method::SoftmaxForward, cls, "forward");
  remember_method(Method::SoftmaxBackward, cls, "backward");
}

}  // namespace vt
