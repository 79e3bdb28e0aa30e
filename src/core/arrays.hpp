// numpy <-> Eigen views over float64 C-contiguous buffers.
//
// A view refers to the array's own buffer: writes through a writable view are
// seen by every holder of the array. Anything that is not float64 and
// C-contiguous (or, for writable views, not writeable) is refused with a
// TypeError/ValueError that says what was expected.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/eigen.hpp"

namespace vt {
namespace py = pybind11;

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatMap = Eigen::Map<RowMatrix>;
using CMatMap = Eigen::Map<const RowMatrix>;
using VecMap = Eigen::Map<Eigen::VectorXd>;
using CVecMap = Eigen::Map<const Eigen::VectorXd>;
using Array = py::array_t<double, py::array::c_style>;

// True when `obj` is a numpy float64 C-contiguous array.
bool is_f64_c(const py::handle &obj);

// Read-only 2-D view (a 1-D array is seen as one row).
CMatMap cmat(const py::handle &arr, const char *what = "array");
// Writable 2-D view (a 1-D array is seen as one row).
MatMap mat(const py::handle &arr, const char *what = "array");
// Read-only / writable flat view over every element.
CVecMap cvec(const py::handle &arr, const char *what = "array");
VecMap vec(const py::handle &arr, const char *what = "array");

// np.asarray(obj, dtype=float64) made C-contiguous (a copy only when needed).
py::array as_f64(const py::handle &obj);

// New float64 C-contiguous arrays.
Array new_array(std::initializer_list<py::ssize_t> shape);
Array new_array(const std::vector<py::ssize_t> &shape);
// Copy an Eigen matrix into a new 2-D array.
Array to_array(const Eigen::Ref<const RowMatrix> &m);
// Copy an Eigen vector into a new 1-D array.
Array to_array(const Eigen::Ref<const Eigen::VectorXd> &v);
}  // namespace vt
