// Text-to-number cleaning shared by the models (Dense, MLP, Transformer).
//
// C++ API (namespace vt):
//   py::object sanitize_string_chars(const py::handle &x)
//     The `_sanitize_string_chars` routine:
//     - a text (`str` or a numpy string scalar) loses every "[", "]" and
//       "...", is stripped and read by np.fromstring(text, sep=" ") into a
//       1-D float64 array (numpy's own parsing, partial-parse rules included);
//     - a numpy array of a character dtype (str or bytes) is turned to text,
//       flattened in row-major order, joined with single blanks, loses every
//       "[" and "]", is split on whitespace, drops the exact tokens "...",
//       "NaN" and "null", and converts each remaining token with Python's
//       float() into a 1-D float64 array (a bad token raises ValueError);
//     - anything else (numeric arrays, lists, numbers, None) comes back as
//       the very same object.
//   bool is_text_input(const py::handle &x)
//     True when sanitize_string_chars would convert `x` (a str or a
//     character array); callers use it to skip the call on hot paths.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

py::object sanitize_string_chars(const py::handle &x);
bool is_text_input(const py::handle &x);
}  // namespace vt
