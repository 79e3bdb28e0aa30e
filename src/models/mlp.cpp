// MLP: construction, layer assembly, forward and backward passes, the two
// prediction entry points, and the binding of every MLP method.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/mlp.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/dense.hpp"
#include "models/loss.hpp"
#include "models/method_calls.hpp"
#include "core/pyinit.hpp"
#include "models/pyclass.hpp"
#include "models/text_numbers.hpp"

namespace vt {
namespace {

// Fast-path test: an array that passes is_f64_c and has exactly two axes.
bool is_f64_2d(const py::handle &a) {
  return is_f64_c(a) && py::reinterpret_borrow<py::array>(a).ndim() == 2;
}

// numpy's argmax of one row: the first maximum, or the first NaN.
Eigen::Index row_argmax(const double *row, Eigen::Index n) {
  // Follows numpy's argmax on one row: ties go to the first index and a NaN wins at once, so
  // [1,3,3] gives 1 and [1,NaN,5] gives 1.
  Eigen::Index best = 0;
  for (Eigen::Index j = 0; j < n; ++j) {
    if (std::isnan(row[j])) return j;
    if (row[j] > row[best]) best = j;
  }
  return best;
}

// Goes through __index__, so an int-like epochs is accepted and a float raises TypeError, as
// range() would.
py::object loop_count(const py::object &epochs) {
  PyObject *n = PyNumber_Index(epochs.ptr());
  if (n == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(n);
}

}  // namespace

double row_argmax_accuracy(const py::object &a, const py::object &b) {
  // The loop runs only for two such arrays with equal row counts and at least one column each;
  // anything else goes to the numpy expression below, which handles or rejects it as numpy code
  // would.
  if (is_f64_2d(a) && is_f64_2d(b)) {
    auto aa = py::reinterpret_borrow<py::array>(a), ba = py::reinterpret_borrow<py::array>(b);
    if (aa.shape(0) == ba.shape(0) && aa.shape(1) > 0 && ba.shape(1) > 0) {
      const Eigen::Index rows = aa.shape(0);
      // Zero rows give NaN, the value numpy's mean of an empty array yields.
      if (rows == 0) return std::nan("");
      const double *pa = static_cast<const double *>(aa.data());
      const double *pb = static_cast<const double *>(ba.data());
      Eigen::Index hits = 0;
      for (Eigen::Index i = 0; i < rows; ++i) {
        hits += row_argmax(pa + i * aa.shape(1), aa.shape(1)) ==
                row_argmax(pb + i * ba.shape(1), ba.shape(1));
      }
      // Fraction of rows whose argmaxes agree: 3 matches in 4 rows gives 0.75.
      return static_cast<double>(hits) / static_cast<double>(rows);
    }
  }
  py::object np = numpy();
  py::object ia = np.attr("argmax")(a, py::arg("axis") = 1);
  py::object ib = np.attr("argmax")(b, py::arg("axis") = 1);
  PyObject *eq = PyObject_RichCompare(ia.ptr(), ib.ptr(), Py_EQ);
  if (eq == nullptr) throw py::error_already_set();
  return to_double(np.attr("mean")(py::reinterpret_steal<py::object>(eq)));
}

py::object mlp_performance(const py::object &self, const py::object &x, const py::object &AME,
                           const py::object &anisotropy) {
  bool native = false;
  // The C++ body runs only while performance_calculation is still the registered method for this
  // instance; an override gets AME and anisotropy by keyword.
  py::object fn = bound_method(self, "performance_calculation", Method::MlpPerformance, native);
  if (native) return py::float_(mlp_performance_calculation(self, x, AME, anisotropy));
  return fn(x, py::arg("AME") = AME, py::arg("anisotropy") = anisotropy);
}

py::object mlp_forward(const py::object &self, const py::object &x, const py::object &y,
                       const py::object &AME, const py::object &anisotropy,
                       const py::object &condition) {
  // The score is computed once from the raw input, and that same value goes to every layer's
  // forward.
  py::object score = mlp_performance(self, x, AME, anisotropy);
  py::object cur = x;
  bool native = false;
  for (py::handle layer : self.attr("layers")) {
    py::object l = py::reinterpret_borrow<py::object>(layer);
    // Each layer is checked on its own, so a stub layer or a patched forward is called through
    // Python while plain dense layers run natively; every lookup overwrites native.
    py::object fn = bound_method(l, "forward", Method::DenseForward, native);
    cur = native ? dense_forward(l, cur, score) : fn(cur, score);
  }
  py::object stage = self.attr("softmax");
  py::object stage_fn = bound_method(stage, "forward", Method::SoftmaxForward, native);
  py::object output = native ? softmax_output_forward(stage, cur) : stage_fn(cur);
  // condition is compared with Python ==, so any object equal to "training" counts, and a
  // comparison that raises propagates.
  const int training = PyObject_RichCompareBool(condition.ptr(), py::str("training").ptr(), Py_EQ);
  if (training < 0) throw py::error_already_set();
  // Training calls and calls without labels return at once; otherwise the report prints only when
  // y has the output's shape, and the output is returned either way.
  if (training == 1 || y.is_none()) return output;
  if (py::object(y.attr("shape")).equal(output.attr("shape"))) {
    const double acc = row_argmax_accuracy(output, y);
    py::object loss = loss_crossentropy_now(y, output);
    print_line("[=] MLP Forward validation score: | loss: " + py_format(loss, ".4f") +
               " | Acc: " + py_format(py::float_(acc), ".2%"));
  }
  return output;
}

py::object mlp_backward(const py::object &self, const py::object &grad_in, const py::object &lr,
                        bool need_input_grad) {
  py::object stage = self.attr("softmax");
  bool native = false;
  py::object stage_fn = bound_method(stage, "backward", Method::SoftmaxBackward, native);
  // A registered softmax backward is skipped and the gradient passes through unchanged; an
  // override is called and its result used instead.
  py::object grad = native ? grad_in : stage_fn(grad_in);
  // The score is taken on the gradient, using the AME and anisotropy samples stored on the
  // instance.
  py::object score = mlp_performance(self, grad, self.attr("temp_AME_sample"),
                                     self.attr("temp_anisotropy_sample"));
  py::object key_grads;
  py::object layers = self.attr("layers");
  py::object order = py::module_::import("builtins").attr("reversed")(layers);
  long long remaining = static_cast<long long>(py::len(layers));
  for (py::handle layer : order) {
    py::object l = py::reinterpret_borrow<py::object>(layer);
    // The first layer's input gradient is only computed when the caller uses it.
    const bool need_dx = need_input_grad || --remaining > 0;
    py::object fn = bound_method(l, "backward", Method::DenseBackward, native);
    py::object res = native ? dense_backward(l, grad, lr, score, py::float_(1.0), need_dx)
                            : fn(grad, lr, score);
    auto pair = unpack<2>(res);
    grad = pair[0];
    key_grads = pair[1];
  }
  // With no layers key_grads is never set, and the error a Python loop would give is raised.
  if (!key_grads) {
    raise(PyExc_UnboundLocalError,
          "cannot access local variable 'key_grads' where it is not associated with a value");
  }
  return py::make_tuple(grad, key_grads);
}

namespace {

// self.forward(X), every other argument at its default.
py::object call_forward(const py::object &self, const py::object &X) {
  bool native = false;
  py::object fn = bound_method(self, "forward", Method::MlpForward, native);
  if (!native) return fn(X);
  py::object none = py::none();
  return mlp_forward(self, X, none, none, none, none);
}

py::object predict(py::object self, py::object X, py::object y, py::object epochs,
                   py::object verbose) {
  const long long n = loop_count(epochs).cast<long long>();
  const bool report = py::bool_(verbose).cast<bool>();
  for (long long epoch = 0; epoch < n; ++epoch) {
    // Forward and loss run every epoch; reporting is limited to epochs divisible by 100, so 250
    // epochs report at 0, 100 and 200, each accuracy also appended to acc2.
    py::object y_pred = call_forward(self, X);
    py::object loss = loss_crossentropy_now(y, y_pred);
    if (report && epoch % 100 == 0) {
      const double acc = row_argmax_accuracy(y_pred, y);
      self.attr("acc2").attr("append")(py::float_(acc));
      print_line("[=] Epoch " + std::to_string(epoch) + " | loss:" + py_format(loss, ".4f") +
                 " | Acc: " + py_format(py::float_(acc), ".2f"));
    }
  }
  return py::none();
}

}  // namespace

void register_mlp(py::module_ &m) {
  register_kfold_iterator();
  // dynamic_attr lets the constructor and the methods keep all model state as instance attributes.
  py::class_<MLP> cls(m, "MLP", py::dynamic_attr());
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h) {
        // construct_self builds the instance before any default is set; softmax is a fresh
        // SoftmaxOutput taken from the module globals.
        py::object self = construct_self<MLP>(v_h);
        self.attr("layers") = py::list();
        self.attr("lr") = py::float_(0.1);
        self.attr("error_counts") = py::none();
        self.attr("pred_counts") = py::none();
        self.attr("error_decay") = py::none();
        self.attr("temp_AME_sample") = py::int_(0);
        self.attr("temp_anisotropy_sample") = py::int_(0);
        self.attr("softmax") = global("SoftmaxOutput")();
        self.attr("acc2") = py::list();
      },
      py::detail::is_new_style_constructor());
  cls.def(
      "add", [](py::object self, py::object layer) { self.attr("layers").attr("append")(layer); },
      py::arg("layer"));
  cls.def("forward", &mlp_forward, py::arg("x"), py::arg("y") = py::none(),
          py::arg("AME") = py::none(), py::arg("anisotropy") = py::none(),
          py::arg("condition") = py::none());
  cls.def(
      "backward",
      [](py::object self, py::object grad, py::object lr) { return mlp_backward(self, grad, lr); },
      py::arg("grad"), py::arg("lr"));
  cls.def("prediction", &call_forward, py::arg("X"));
  cls.def("predict", &predict, py::arg("X"), py::arg("y"), py::arg("epochs") = 1000,
          py::arg("verbose") = true);
  cls.def(
      "_sanitize_string_chars", [](py::object, py::object x) { return sanitize_string_chars(x); },
      py::arg("x"));
  cls.def("AME_Encoder", &mlp_ame_encoder, py::arg("x"));
  cls.def("anisotropy_measurement", &mlp_anisotropy_measurement, py::arg("x"));
  cls.def(
      "performance_calculation",
      [](py::object self, py::object x, py::object AME, py::object anisotropy) {
        return py::float_(mlp_performance_calculation(self, x, AME, anisotropy));
      },
      py::arg("x"), py::arg("AME") = py::none(), py::arg("anisotropy") = py::none());
  cls.def("train", &mlp_train, py::arg("X"), py::arg("y"), py::arg("epochs") = 1000,
          py::arg("lr") = 0.01, py::arg("verbose") = true,
          py::arg("max_samples_for_focused_fit") = 500);
  cls.def("k_fold_split", &mlp_k_fold_split, py::arg("X"), py::arg("y"), py::arg("k") = 5,
          py::arg("seed") = 42, py::arg("min_fold_size") = 2);
  cls.def("confusion_matrix", &mlp_confusion_matrix, py::arg("y_true"), py::arg("y_pred"),
          py::arg("num_classes"));
  cls.def("adapt_predict_shape", &mlp_adapt_predict_shape, py::arg("y_pred"), py::arg("y_true"));
  cls.def("continuous_predictive_correction", &mlp_continuous_predictive_correction,
          py::arg("manager"), py::arg("prob"), py::arg("predicted_index"),
          py::arg("AME") = py::none(), py::arg("anisotropy") = py::none());
  // Recording follows every def so each name is already in the class dict; bound_method compares
  // lookups against these entries to choose the native body.
  remember_method(Method::MlpForward, cls, "forward");
  remember_method(Method::MlpBackward, cls, "backward");
  remember_method(Method::MlpSanitize, cls, "_sanitize_string_chars");
  remember_method(Method::MlpAme, cls, "AME_Encoder");
  remember_method(Method::MlpAnisotropy, cls, "anisotropy_measurement");
  remember_method(Method::MlpPerformance, cls, "performance_calculation");
  remember_method(Method::MlpAdapt, cls, "adapt_predict_shape");
}

}  // namespace vt
