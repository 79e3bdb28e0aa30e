// GeometricWeightShaping: the data-geometry weight initialiser.
//
// C++ API for other classes (namespace vt); each takes the instance as a
// Python object and behaves exactly like the Python method of that name:
//   py::object gws_new(const py::handle &input_size, const py::handle &output_size)
//       = Veltrane.GeometricWeightShaping(input_size, output_size), looked up now.
//   py::object gws_weight_shaping(const py::handle &self, const py::handle &x)
//       = self.weight_shaping(x): a new float64 (input_size, output_size) matrix.
//   py::object gws_anisotropy_measurement(const py::handle &self, const py::handle &x)
//   py::object gws_ame_encoder(const py::handle &self, const py::handle &x)
//       The two geometry scores of the shaper (kernel result returned unchanged
//       when `_OPT_AVAILABLE` is true).
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct GeometricWeightShaping {};

py::object gws_new(const py::handle &input_size, const py::handle &output_size);
py::object gws_weight_shaping(const py::handle &self, const py::handle &x);
py::object gws_anisotropy_measurement(const py::handle &self, const py::handle &x);
py::object gws_ame_encoder(const py::handle &self, const py::handle &x);
}  // namespace vt
