// Tolerant conversion of loosely typed samples (arrays, nested or ragged
// lists, numbers, printed arrays) into two-dimensional float64 matrices.
//
// These read no pipeline state: the pipeline binds them as its methods and
// the Transformer uses `safe_to_2d_float` for token input it cannot read
// otherwise. Each takes and returns interpreter objects.
#pragma once
#include <pybind11/pybind11.h>

namespace vt::conv {
namespace py = pybind11;

// Entry point: never raises an error of the Exception family; reports each
// fallback on the console.
py::object safe_to_2d_float(const py::handle &x);
// Text-aware conversion (one printed array reads as one row); None for none.
py::object safe_to_2d(const py::handle &x);
// Rows padded with zeros on the right; an object array when a row cannot be
// read; None without values.
py::object pad_ragged_to_array(const py::handle &x);
// Squeeze, vector to one row, even trimming, fold more than two axes.
py::object normalize_to_2d(const py::handle &X);
// Ragged rows padded; mixed sequences read value by value.
py::object coerce_to_2d_float(const py::handle &x);
// Re-dispatch by kind of input.
py::object convert_to_2d_float(const py::handle &x);

}  // namespace vt::conv
