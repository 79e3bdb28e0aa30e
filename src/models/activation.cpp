// Activation functions: native float64 paths, numpy's own ufuncs for every
// other input so that dtype rules, warnings and errors stay numpy's.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/activation.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <map>
#include <string>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/module.hpp"
#include "models/activation_kernels.hpp"

namespace vt {
namespace {

// Names map to the objects read back from the class at registration; matching is by identity, so a
// rebound Activation.<name> no longer counts as native.
std::map<std::string, PyObject *> g_registered;  // borrowed: the class keeps them alive

// A plain float64 ndarray of at least one dimension: the native paths.
bool native_input(const py::handle &x) {
  // An exact type test: ndarray subclasses take the numpy path, as do 0-d arrays through the ndim
  // check below.
  if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(numpy().attr("ndarray").ptr())) {
    return false;
  }
  auto arr = py::reinterpret_borrow<py::array>(x);
  return arr.ndim() >= 1 && arr.dtype().is(py::dtype::of<double>());
}

py::array new_like(const py::array &a) {
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  return new_array(shape);
}

// Takes a new reference from the C number protocol; null means a Python exception is pending,
// rethrown as error_already_set.
py::object number_op(PyObject *result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object generic_sigmoid(const py::handle &x) {
  // Python number operators plus numpy.exp let numpy's promotion, warnings and errors apply to any
  // dtype.
  py::object neg = number_op(PyNumber_Negative(x.ptr()));
  py::object e = numpy().attr("exp")(neg);
  py::object one = py::int_(1);
  py::object denom = number_op(PyNumber_Add(one.ptr(), e.ptr()));
  return number_op(PyNumber_TrueDivide(one.ptr(), denom.ptr()));
}

// Subtracting the maximum first keeps the largest exponent at zero, e.g. a row [1000, 1001]
// becomes exp([-1, 0]) instead of overflowing. rows reduces along axis 1; otherwise over all
// elements. keepdims lets both results broadcast back against x.
py::object generic_softmax(const py::handle &x, bool rows) {
  py::object np = numpy();
  py::object m, total;
  if (rows) {
    m = np.attr("max")(x, py::arg("axis") = 1, py::arg("keepdims") = true);
  } else {
    m = np.attr("max")(x, py::arg("keepdims") = true);
  }
  py::object e = np.attr("exp")(number_op(PyNumber_Subtract(x.ptr(), m.ptr())));
  if (rows) {
    total = np.attr("sum")(e, py::arg("axis") = 1, py::arg("keepdims") = true);
  } else {
    total = np.attr("sum")(e, py::arg("keepdims") = true);
  }
  return number_op(PyNumber_TrueDivide(e.ptr(), total.ptr()));
}

}  // namespace

py::object activation_relu(const py::handle &x) {
  if (native_input(x)) {
    py::array a = as_f64(x);
    py::array out = new_like(a);
    kern::relu(static_cast<const double *>(a.data()), static_cast<double *>(out.mutable_data()),
               a.size());
    return out;
  }
  return numpy().attr("maximum")(0, x);
}

py::object activation_relu_derivative(const py::handle &x) {
  if (native_input(x)) {
    py::array a = as_f64(x);
    py::array out = new_like(a);
    kern::relu_derivative(static_cast<const double *>(a.data()),
                          static_cast<double *>(out.mutable_data()), a.size());
    return out;
  }
  // x > 0 gives a boolean array cast to float64, so NaN yields 0.0, as in the native kernel.
  py::object positive = number_op(PyObject_RichCompare(x.ptr(), py::int_(0).ptr(), Py_GT));
  return positive.attr("astype")(py::module_::import("builtins").attr("float"));
}

py::object activation_sigmoid(const py::handle &x) {
  if (native_input(x)) {
    py::array a = as_f64(x);
    py::array out = new_like(a);
    // On a false return out is complete but dropped, and every element is recomputed by the numpy
    // path.
    if (kern::sigmoid(static_cast<const double *>(a.data()),
                      static_cast<double *>(out.mutable_data()), a.size())) {
      return out;
    }
    // An overflowing exponential: let numpy compute it and issue its warning.
  }
  return generic_sigmoid(x);
}

py::object activation_sigmoid_derivative(const py::handle &x) {
  // Activation.sigmoid is read now: the C++ sigmoid runs only while it is still the registered
  // one, otherwise the replacement is called, so a rebinding changes the derivative too.
  py::object fn = global("Activation").attr("sigmoid");
  py::object s = is_native_activation(fn, "sigmoid") ? activation_sigmoid(x) : fn(x);
  // s(1 - s) runs natively only when s is a plain float64 ndarray, e.g. s = 0.5 gives 0.25.
  if (native_input(s)) {
    py::array a = as_f64(s);
    py::array out = new_like(a);
    Eigen::Map<const Eigen::ArrayXd> sv(static_cast<const double *>(a.data()), a.size());
    Eigen::Map<Eigen::ArrayXd>(static_cast<double *>(out.mutable_data()), a.size()) =
        sv * (1.0 - sv);
    return out;
  }
  py::object rest = number_op(PyNumber_Subtract(py::float_(1.0).ptr(), s.ptr()));
  return number_op(PyNumber_Multiply(s.ptr(), rest.ptr()));
}

py::object activation_softmax(const py::handle &x) {
  // With the optional kernels flagged, any input is converted to float64 and handed to
  // optimized_softmax_2d, skipping both paths below.
  if (opt_available()) {
    py::object np = numpy();
    py::object arr = np.attr("asarray")(x, py::arg("dtype") = np.attr("float64"));
    return kernel("optimized_softmax_2d")(arr);
  }
  // Inputs without an ndim attribute fail here with AttributeError.
  const long long ndim = x.attr("ndim").cast<long long>();
  const bool rows = ndim > 1;
  if (native_input(x) && ndim <= 2) {
    py::array a = as_f64(x);
    // A 1-D input is one row, e.g. shape (5,) gives r = 1, c = 5.
    const Eigen::Index r = ndim == 2 ? a.shape(0) : 1;
    const Eigen::Index c = ndim == 2 ? a.shape(1) : a.shape(0);
    py::array out = new_like(a);
    if (kern::softmax_rows(static_cast<const double *>(a.data()),
                           static_cast<double *>(out.mutable_data()), r, c)) {
      return out;
    }
  }
  return generic_softmax(x, rows);
}

bool is_native_activation(const py::handle &fn, const char *name) {
  auto it = g_registered.find(name);
  return it != g_registered.end() && it->second == fn.ptr();
}

void register_activation(py::module_ &m) {
  py::class_<Activation> cls(m, "Activation", py::dynamic_attr());
  cls.def_static("relu", [](py::object x) { return activation_relu(x); }, py::arg("x"));
  cls.def_static("relu_derivative", [](py::object x) { return activation_relu_derivative(x); },
                 py::arg("x"));
  cls.def_static("sigmoid", [](py::object x) { return activation_sigmoid(x); }, py::arg("x"));
  cls.def_static("sigmoid_derivative",
                 [](py::object x) { return activation_sigmoid_derivative(x); }, py::arg("x"));
  cls.def_static("softmax", [](py::object x) { return activation_softmax(x); }, py::arg("x"));
  for (const char *name : {"relu", "relu_derivative", "sigmoid", "sigmoid_derivative", "softmax"}) {
    g_registered[name] = cls.attr(name).ptr();
  }
}

}  // namespace vt
