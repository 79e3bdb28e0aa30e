/*
 * Turns Python objects into Eigen views over numpy float64 buffers, and copies Eigen results back
 * into new arrays. Every view maker first runs checked, which refuses non-arrays, other dtypes,
 * non-C-contiguous layouts and, for writable views, read-only arrays, naming the caller's label in
 * the message. The 2-D views then take their shape from dims2. as_f64 is the converting path for
 * inputs that may be lists or other dtypes, while the view makers accept only what is already in
 * the right form.
 */
#include "core/arrays.hpp"

#include <string>

#include "core/errors.hpp"

namespace vt {
namespace {

// Borrows rather than copies, so the result shares obj's buffer. The checks run in the order type,
// dtype, layout, write flag, and the first one that fails decides the error.
py::array checked(const py::handle &obj, const char *what, bool writable) {
  if (!py::isinstance<py::array>(obj)) {
    raise(PyExc_TypeError, std::string(what) + ": expected a numpy float64 array, got " +
                               std::string(py::str(py::type::of(obj).attr("__name__"))));
  }
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (!arr.dtype().is(py::dtype::of<double>())) {
    raise(PyExc_TypeError, std::string(what) + ": expected dtype float64, got " +
                               std::string(py::str(arr.dtype())));
  }
  if (!(arr.flags() & py::array::c_style)) {
    raise(PyExc_ValueError, std::string(what) + ": expected a C-contiguous array");
  }
  if (writable && !arr.writeable()) {
    raise(PyExc_ValueError, std::string(what) + ": array is read-only");
  }
  return arr;
}

std::pair<Eigen::Index, Eigen::Index> dims2(const py::array &arr, const char *what) {
  // A 0-D array becomes a 1x1 view and a 1-D array of length 5 a 1x5 row; 3-D and higher are
  // refused.
  if (arr.ndim() == 0) return {1, 1};
  if (arr.ndim() == 1) return {1, arr.shape(0)};
  if (arr.ndim() == 2) return {arr.shape(0), arr.shape(1)};
  raise(PyExc_ValueError, std::string(what) + ": expected a 1-D or 2-D array, got " +
                              std::to_string(arr.ndim()) + "-D");
}

}  // namespace

bool is_f64_c(const py::handle &obj) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  return arr.dtype().is(py::dtype::of<double>()) && (arr.flags() & py::array::c_style);
}

CMatMap cmat(const py::handle &obj, const char *what) {
  auto arr = checked(obj, what, false);
  auto [r, c] = dims2(arr, what);
  // The map holds a raw pointer into the buffer, while arr is released on return, so the view
  // stays valid only while the caller keeps obj alive.
  return CMatMap(static_cast<const double *>(arr.data()), r, c);
}

MatMap mat(const py::handle &obj, const char *what) {
  auto arr = checked(obj, what, true);
  auto [r, c] = dims2(arr, what);
  return MatMap(static_cast<double *>(arr.mutable_data()), r, c);
}

CVecMap cvec(const py::handle &obj, const char *what) {
  auto arr = checked(obj, what, false);
  // size() counts every element, so a 3x4 array becomes a flat 12-element vector in C order.
  return CVecMap(static_cast<const double *>(arr.data()), arr.size());
}

VecMap vec(const py::handle &obj, const char *what) {
  auto arr = checked(obj, what, true);
  return VecMap(static_cast<double *>(arr.mutable_data()), arr.size());
}

py::array as_f64(const py::handle &obj) {
  // Conforming input comes back as the same object, so writes through it reach the caller's array;
  // anything else is converted into a new array by numpy.
  if (is_f64_c(obj)) return py::reinterpret_borrow<py::array>(obj);
  py::object np = py::module_::import("numpy");
  return np.attr("asarray")(obj, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C");
}

Array new_array(std::initializer_list<py::ssize_t> shape) {
  return Array(std::vector<py::ssize_t>(shape));
}

Array new_array(const std::vector<py::ssize_t> &shape) { return Array(shape); }

Array to_array(const Eigen::Ref<const RowMatrix> &m) {
  // Copying through a row-major map makes the new C-order array match m element for element.
  Array out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
  MatMap(out.mutable_data(), m.rows(), m.cols()) = m;
  return out;
}

Array to_array(const Eigen::Ref<const Eigen::VectorXd> &v) {
  Array out({static_cast<py::ssize_t>(v.size())});
  VecMap(out.mutable_data(), v.size()) = v;
  return out;
}

}  // namespace vt
