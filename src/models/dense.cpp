// Dense layer: construction from a data sample, forward pass, backward pass
// with joint clipping and in-place plain gradient step, text cleaning.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/dense.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/activation.hpp"
#include "models/geometric_weight_shaping.hpp"
#include "models/method_calls.hpp"
#include "core/pyinit.hpp"
#include "models/pyclass.hpp"
#include "models/text_numbers.hpp"

namespace vt {
namespace {

// Takes ownership of a new reference; null rethrows the pending Python error.
py::object steal(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Accepts only a writable float64 C-contiguous 2-D array of exactly rows × cols, the form the
// native backward writes through.
bool writable_f64_2d(const py::handle &a, py::ssize_t rows, py::ssize_t cols) {
  if (!is_f64_c(a)) return false;
  auto arr = py::reinterpret_borrow<py::array>(a);
  return arr.writeable() && arr.ndim() == 2 && arr.shape(0) == rows && arr.shape(1) == cols;
}

// dz = da * activation_derivative(z), natively when both are float64 of one shape.
py::object layer_delta(const py::object &self, const py::object &da) {
  py::object deriv = self.attr("activation_derivative");
  // Without an activation, dz is da itself, not a copy.
  if (deriv.is_none()) return da;
  py::object z = self.attr("z");
  // The native path needs the stored derivative to still be the registered relu_derivative, and
  // both arrays float64 C-contiguous of one shape; otherwise the derivative is called and
  // multiplied with Python operators.
  if (is_native_activation(deriv, "relu_derivative") && is_f64_c(da) && is_f64_c(z)) {
    auto a = py::reinterpret_borrow<py::array>(da), zz = py::reinterpret_borrow<py::array>(z);
    if (a.ndim() == zz.ndim() && a.size() == zz.size() &&
        std::equal(a.shape(), a.shape() + a.ndim(), zz.shape())) {
      std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
      Array out(shape);
      using CArr = Eigen::Map<const Eigen::ArrayXd>;
      CArr dv(static_cast<const double *>(a.data()), a.size());
      CArr zv(static_cast<const double *>(zz.data()), zz.size());
      // da * (z > 0) as 1.0/0.0, so a NaN or infinite da stays visible.
      Eigen::Map<Eigen::ArrayXd>(out.mutable_data(), a.size()) = dv * (zv > 0.0).cast<double>();
      return out;
    }
  }
  py::object d = deriv(z);
  return steal(PyNumber_Multiply(da.ptr(), d.ptr()));
}

// A Python float for a number-like score, or nothing (the numpy path then
// combines it with the arrays).
bool scalar_score(const py::handle &s, double &out) {
  // Python float, int or any numpy scalar qualifies; a 0-d array does not, sending backward to the
  // numpy path.
  if (PyFloat_Check(s.ptr()) || PyLong_Check(s.ptr()) ||
      py::isinstance(s, numpy().attr("number"))) {
    out = to_double(s);
    return true;
  }
  return false;
}

// The fallback for inputs the native path refuses: the same steps in the same order, written with
// Python operators so numpy's dtype and broadcasting rules apply.
py::object backward_numpy(const py::object &self, const py::object &x, const py::object &dz,
                          const py::object &lr, const py::object &perf_score,
                          const py::object &clip_value) {
  py::object np = numpy();
  py::object batch = py::tuple(x.attr("shape"))[0];
  py::object W = self.attr("W");
  py::object dW = steal(PyNumber_TrueDivide(
      steal(PyNumber_MatrixMultiply(x.attr("T").ptr(), dz.ptr())).ptr(), batch.ptr()));
  py::object db = steal(PyNumber_TrueDivide(
      np.attr("sum")(dz, py::arg("axis") = 0, py::arg("keepdims") = true).ptr(), batch.ptr()));
  py::object dx = steal(PyNumber_MatrixMultiply(dz.ptr(), W.attr("T").ptr()));
  py::object sq = steal(PyNumber_Add(np.attr("sum")(steal(PyNumber_Power(dW.ptr(), py::int_(2).ptr(), Py_None))).ptr(),
                                     np.attr("sum")(steal(PyNumber_Power(db.ptr(), py::int_(2).ptr(), Py_None))).ptr()));
  py::object total_norm = np.attr("sqrt")(sq);
  // RichCompareBool returns -1 on error; that error stays pending until the PyErr_Occurred check
  // below, before W or b changes.
  if (PyObject_RichCompareBool(total_norm.ptr(), clip_value.ptr(), Py_GT) == 1) {
    // Example: norm 4 with clip 1 gives scale 1 / (4 + 1e-5), just under 0.25, so the clipped norm
    // ends slightly below clip.
    py::object denom = steal(PyNumber_Add(total_norm.ptr(), py::float_(1e-05).ptr()));
    py::object scale = steal(PyNumber_TrueDivide(clip_value.ptr(), denom.ptr()));
    dW = steal(PyNumber_InPlaceMultiply(dW.ptr(), scale.ptr()));
    db = steal(PyNumber_InPlaceMultiply(db.ptr(), scale.ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object step_w = steal(PyNumber_Multiply(lr.ptr(), dW.ptr()));
  self.attr("W") = steal(PyNumber_InPlaceSubtract(W.ptr(), step_w.ptr()));
  // Bias drift: every step also subtracts (1 + perf_score) * 1e-5, e.g. perf_score 0.5 takes
  // 1.5e-5 off each bias entry on top of lr * db.
  py::object drift = steal(PyNumber_Multiply(
      steal(PyNumber_Add(py::float_(1.0).ptr(), perf_score.ptr())).ptr(), py::float_(1e-05).ptr()));
  py::object step_b =
      steal(PyNumber_Add(steal(PyNumber_Multiply(lr.ptr(), db.ptr())).ptr(), drift.ptr()));
  py::object b = self.attr("b");
  self.attr("b") = steal(PyNumber_InPlaceSubtract(b.ptr(), step_b.ptr()));
  // grads carries the clipped gradients under W1 and b1, the keys of params_shape.
  py::dict grads;
  grads["W1"] = dW;
  grads["b1"] = db;
  return py::make_tuple(dx, grads);
}

}  // namespace

py::object dense_forward(const py::object &self, const py::object &x_in,
                         const py::object &perf_score) {
  bool native = false;
  py::object clean = bound_method(self, "_sanitize_string_chars", Method::DenseSanitize, native);
  // On the native path only text input is sanitised; anything else passes unchanged.
  py::object x = native ? (is_text_input(x_in) ? sanitize_string_chars(x_in) : x_in) : clean(x_in);
  // x and z are cached for backward, so forward must run first.
  self.attr("x") = x;
  py::object linear =
      bound_method(self, "multi_modal_linear_transformation", Method::DenseLinear, native);
  py::object z = native ? dense_linear(self, x, perf_score) : linear(x, perf_score);
  self.attr("z") = z;
  py::object act = self.attr("activation");
  py::object a;
  if (act.is_none()) {
    a = z;
  } else if (is_native_activation(act, "relu")) {
    a = activation_relu(z);
  } else {
    a = act(z);
  }
  self.attr("a") = a;
  return a;
}

py::object dense_backward(const py::object &self, const py::object &da, const py::object &lr,
                          const py::object &perf_score, const py::object &clip_value,
                          bool need_dx) {
  // backward reads x and z left by the last forward; without one, this lookup raises
  // AttributeError.
  py::object x = self.attr("x");
  py::object batch_obj = py::tuple(x.attr("shape"))[0];
  py::object dz = layer_delta(self, da);
  py::object W = self.attr("W");
  py::object b = self.attr("b");
  double ps = 0.0;
  // Native only for float64 C-contiguous x and dz, a number-like score, and lr and clip_value that
  // are Python floats or ints; anything else ends in backward_numpy.
  if (is_f64_c(x) && is_f64_c(dz) && scalar_score(perf_score, ps) &&
      (PyFloat_Check(lr.ptr()) || PyLong_Check(lr.ptr())) &&
      (PyFloat_Check(clip_value.ptr()) || PyLong_Check(clip_value.ptr()))) {
    auto xa = py::reinterpret_borrow<py::array>(x), dza = py::reinterpret_borrow<py::array>(dz);
    // x (n, r) and dz (n, o) must share n, with W (r, o) and b (1, o) writable, so updates land in
    // the layer's own arrays.
    if (xa.ndim() == 2 && dza.ndim() == 2 && dza.shape(0) == xa.shape(0)) {
      const py::ssize_t n = xa.shape(0), r = xa.shape(1), o = dza.shape(1);
      if (writable_f64_2d(W, r, o) && writable_f64_2d(b, 1, o)) {
        const double step = to_double(lr), clip = to_double(clip_value);
        CMatMap X = cmat(xa), DZ = cmat(dza);
        MatMap Wm = mat(W), bm = mat(b);
        const double nb = static_cast<double>(n);
        Array dW({r, o}), db({py::ssize_t{1}, o});
        MatMap dWm(dW.mutable_data(), r, o), dbm(db.mutable_data(), 1, o);
        // dW = Xᵀ·dZ / n and db = column sums of dZ / n; e.g. n = 4 averages over four samples.
        dWm.noalias() = X.transpose() * DZ;
        dWm /= nb;
        dbm = DZ.colwise().sum() / nb;
        py::object dx = py::none();
        // dx uses W before its update, as the numpy path does; need_dx false skips the product and
        // returns None.
        if (need_dx) {
          Array dx_arr({n, r});
          MatMap(dx_arr.mutable_data(), n, r).noalias() = DZ * Wm.transpose();
          dx = std::move(dx_arr);
        }
        // One norm over dW and db together, so both shrink by the same factor.
        const double total_norm = std::sqrt(dWm.squaredNorm() + dbm.squaredNorm());
        if (total_norm > clip) {
          const double scale = clip / (total_norm + 1e-05);
          dWm *= scale;
          dbm *= scale;
        }
        // In place, so params['W1'] and params['b1'], holding these same arrays, see the update.
        Wm.array() -= step * dWm.array();
        const double drift = (1.0 + ps) * 1e-05;
        bm.array() -= step * dbm.array() + drift;
        py::dict grads;
        grads["W1"] = dW;
        grads["b1"] = db;
        return py::make_tuple(dx, grads);
      }
    }
  }
  (void)batch_obj;
  return backward_numpy(self, x, dz, lr, perf_score, clip_value);
}

void register_dense(py::module_ &m) {
  py::class_<Dense> cls(m, "Dense", py::dynamic_attr());
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, py::object x, py::object input_size,
         py::object output_size, py::object activation) {
        py::object h = construct_self<Dense>(v_h);
        py::object self = py::reinterpret_borrow<py::object>(h);
        // W comes from the geometric shaper applied to the sample x; b starts as zeros of shape
        // (1, output_size).
        py::object shaper = gws_new(input_size, output_size);
        self.attr("special_weight") = shaper;
        py::object W = gws_weight_shaping(shaper, x);
        self.attr("W") = W;
        py::object b = numpy().attr("zeros")(py::make_tuple(py::int_(1), output_size));
        self.attr("b") = b;
        // params holds the same W and b objects as the attributes; shapes seeds the optimiser's
        // zero moment buffers.
        py::dict shapes, params;
        shapes["W1"] = W.attr("shape");
        shapes["b1"] = b.attr("shape");
        params["W1"] = W;
        params["b1"] = b;
        self.attr("params_shape") = shapes;
        self.attr("params") = params;
        // AdamOptimizer is read as a module global now, so a rebound class is the one constructed.
        self.attr("opt") = global("AdamOptimizer")(shapes, py::arg("lr") = 0.001,
                                                   py::arg("weight_decay") = 0.0001);
        self.attr("activation_name") = activation;
        // A truthy name resolves Activation.<name> and Activation.<name>_derivative; an unknown
        // name raises AttributeError.
        if (py::bool_(activation)) {
          py::object cls_obj = global("Activation");
          py::object fn = py::getattr(cls_obj, activation);
          py::object deriv_name = steal(PyNumber_Add(activation.ptr(), py::str("_derivative").ptr()));
          py::object deriv = py::getattr(cls_obj, deriv_name);
          self.attr("activation") = fn;
          self.attr("activation_derivative") = deriv;
        } else {
          self.attr("activation") = py::none();
          self.attr("activation_derivative") = py::none();
        }
      },
      py::detail::is_new_style_constructor(), py::arg("x"), py::arg("input_size"),
      py::arg("output_size"), py::arg("activation") = py::none());
  cls.def("forward", &dense_forward, py::arg("x"), py::arg("perf_score"));
  // Called with five arguments, so need_dx keeps its declared default.
  cls.def(
      "backward",
      [](py::object self, py::object da, py::object lr, py::object perf_score,
         py::object clip_value) { return dense_backward(self, da, lr, perf_score, clip_value); },
      py::arg("da"), py::arg("lr"), py::arg("perf_score"), py::arg("clip_value") = 1.0);
  cls.def("_sanitize_string_chars",
          [](py::object, py::object x) { return sanitize_string_chars(x); }, py::arg("x"));
  cls.def("multi_modal_linear_transformation", &dense_linear, py::arg("x"),
          py::arg("perf_score"));
  // Recorded after every def, so each Method entry refers to the function now on the class.
  remember_method(Method::DenseForward, cls, "forward");
  remember_method(Method::DenseBackward, cls, "backward");
  remember_method(Method::DenseLinear, cls, "multi_modal_linear_transformation");
  remember_method(Method::DenseSanitize, cls, "_sanitize_string_chars");
}

}  // namespace vt
