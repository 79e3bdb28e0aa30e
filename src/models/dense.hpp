// Dense: one fully connected layer with geometry-shaped initial weights, its
// own Adam optimiser and tolerant input handling.
//
// C++ API (namespace vt), each exactly the Python method of that name:
//   py::object dense_forward(const py::object &self, const py::object &x, const py::object &perf_score)
//   py::object dense_backward(const py::object &self, const py::object &da, const py::object &lr,
//                             const py::object &perf_score, const py::object &clip_value)
//       -> the tuple (dx, {"W1": dW, "b1": db}); with need_dx false the caller
//          does not use dx: it may come back as None when skipping it is cheaper.
//   py::object dense_linear(const py::object &self, const py::object &x, const py::object &perf_score)
//       = self.multi_modal_linear_transformation(x, perf_score)
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct Dense {};

py::object dense_forward(const py::object &self, const py::object &x, const py::object &perf_score);
py::object dense_backward(const py::object &self, const py::object &da, const py::object &lr,
                          const py::object &perf_score, const py::object &clip_value,
                          bool need_dx = true);
py::object dense_linear(const py::object &self, const py::object &x, const py::object &perf_score);

struct SoftmaxOutput {};
// = self.forward(x): stores Activation.softmax(x) in `out` and returns it.
py::object softmax_output_forward(const py::object &self, const py::object &x);
}  // namespace vt
