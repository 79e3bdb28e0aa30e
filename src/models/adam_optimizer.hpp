// AdamOptimizer: the optimiser every dense layer owns.
//
// C++ API (namespace vt):
//   py::object adam_step(py::object self, py::object params, py::object grads,
//                        py::object lr, py::object clip_norm)
//       = self.step(params, grads, lr=lr, clip_norm=clip_norm); returns `params`.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct AdamOptimizer {};

py::object adam_step(py::object self, py::object params, py::object grads, py::object lr,
                     py::object clip_norm);
}  // namespace vt
