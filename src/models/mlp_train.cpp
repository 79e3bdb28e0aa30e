// MLP training behind its data-quality gate, and the prediction/label shape
// alignment that every training epoch uses.
#include "core/eigen.hpp"  // first: compiler settings for Eigen

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/adam_optimizer.hpp"
#include "models/loss.hpp"
#include "models/method_calls.hpp"
#include "models/mlp.hpp"
#include "models/pyclass.hpp"
#include "models/text_numbers.hpp"

namespace vt {
namespace {

// Sum of the element counts of the items of `arr` (its own size for an array
// of at least one dimension).
py::object item_sizes(const py::object &arr) {
  // An array with at least one dimension returns its own size. A list is summed item by item: two
  // arrays of shapes (3,4) and (4,2) give 12+8=20.
  if (py::isinstance<py::array>(arr) && py::reinterpret_borrow<py::array>(arr).ndim() >= 1) {
    return py::int_(py::reinterpret_borrow<py::array>(arr).size());
  }
  py::object total = py::int_(0);
  for (py::handle item : arr) {
    PyObject *s = PyNumber_Add(total.ptr(), item.attr("size").ptr());
    if (s == nullptr) throw py::error_already_set();
    total = py::reinterpret_steal<py::object>(s);
  }
  return total;
}

// The first layer supplies the counted parameters and the optimizer used by every epoch.
py::object first_layer(const py::object &self) { return self.attr("layers")[py::int_(0)]; }

// Builds the slice [:n].
py::slice upto(py::ssize_t n) { return py::slice(py::none(), py::int_(n), py::none()); }

}  // namespace

// Both inputs are trimmed to the common leading batch and class counts: prediction (32,4) against
// labels (30,3) gives two (30,3) arrays. On a Python exception the inputs come back unchanged; any
// other error propagates.
py::object mlp_adapt_predict_shape(const py::object &self, const py::object &y_pred,
                                   const py::object &y_true) {
  (void)self;
  try {
    py::object np = numpy();
    py::array a = np.attr("asarray")(y_pred);
    py::array b = np.attr("asarray")(y_true);
    // Indexing with (None, :) turns a 1-D vector of length n into one row of shape (1, n).
    py::tuple row_view = py::make_tuple(py::none(), py::slice(py::none(), py::none(), py::none()));
    if (a.ndim() == 1) a = a[row_view];
    if (b.ndim() == 1) b = b[row_view];
    py::tuple sa = a.attr("shape"), sb = b.attr("shape");
    const py::ssize_t min_batch = std::min(sa[0].cast<py::ssize_t>(), sb[0].cast<py::ssize_t>());
    const py::ssize_t min_class = std::min(sa[1].cast<py::ssize_t>(), sb[1].cast<py::ssize_t>());
    py::tuple cut = py::make_tuple(upto(min_batch), upto(min_class));
    py::array pa = a[cut], pb = b[cut];
    // An empty result is still returned, after the message.
    if (pa.size() == 0 || pb.size() == 0) {
      print_line("[!] Cannot compute accuracy \u2014 empty after alignment");
    }
    return py::make_tuple(pa, pb);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Cant adapt shape of Y sample arrays due to: " + py_str(e.value()));
    return py::make_tuple(y_pred, y_true);
  }
}

py::object mlp_train(const py::object &self, py::object X, py::object y, const py::object &epochs,
                     const py::object &lr, const py::object &verbose,
                     const py::object &max_samples_for_focused_fit) {
  // The step size is the network's own `lr`; the argument and the focused-fit
  // sample limit are accepted for callers and have no effect.
  (void)lr;
  (void)max_samples_for_focused_fit;
  // On the native path only text input is sanitized; any other X is passed through as is.
  bool native = false;
  py::object clean = bound_method(self, "_sanitize_string_chars", Method::MlpSanitize, native);
  X = native ? (is_text_input(X) ? sanitize_string_chars(X) : X) : clean(X);
  clean = bound_method(self, "_sanitize_string_chars", Method::MlpSanitize, native);
  y = native ? (is_text_input(y) ? sanitize_string_chars(y) : y) : clean(y);

  // The reported parameter count covers the first layer's W and b only.
  py::object layer0 = first_layer(self);
  py::object w_count = item_sizes(layer0.attr("W"));
  py::object b_count = item_sizes(layer0.attr("b"));
  py::object count = py::reinterpret_steal<py::object>(PyNumber_Add(w_count.ptr(), b_count.ptr()));
  if (!count) throw py::error_already_set();

  py::object fn = bound_method(self, "AME_Encoder", Method::MlpAme, native);
  py::object AME = native ? mlp_ame_encoder(self, X) : fn(X);
  // The stored sample is the sigmoid of AME (AME=0 gives 0.5). The gate below uses the raw AME.
  const double amr = 1.0 / (1.0 + std::exp(-to_double(AME)));
  fn = bound_method(self, "anisotropy_measurement", Method::MlpAnisotropy, native);
  py::object anisotropy = native ? mlp_anisotropy_measurement(self, X) : fn(X);
  self.attr("temp_AME_sample") = py::float_(amr);
  self.attr("temp_anisotropy_sample") = anisotropy;

  const double an = to_double(anisotropy), am = to_double(AME);
  // Training is refused, returning None, when either score is NaN or infinite or AME is below 0.1.
  // For example, AME=0.05 is rejected.
  if (std::isnan(an) || std::isinf(an) || std::isnan(am) || std::isinf(am) || am < 0.1) {
    print_line(
        "[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: " +
        py_format(anisotropy, ".4f") + ", AME: " + py_format(AME, ".4f"));
    return py::none();
  }
  print_line("[+] MLP Training started with: " + py_str(count) + " Parameters.");

  // epochs goes through __index__, so 10.0 raises TypeError. A count of zero or less runs no
  // epochs.
  PyObject *n_obj = PyNumber_Index(epochs.ptr());
  if (n_obj == nullptr) throw py::error_already_set();
  const long long n = py::reinterpret_steal<py::object>(n_obj).cast<long long>();
  const bool report = py::bool_(verbose).cast<bool>();
  py::str training("training");
  py::float_ clip(5.0);
  py::object none = py::none();
  for (long long epoch = 0; epoch < n; ++epoch) {
    // The method is looked up again each epoch, so the native choice is made per call.
    fn = bound_method(self, "forward", Method::MlpForward, native);
    py::object out = native ? mlp_forward(self, X, y, AME, anisotropy, training)
                            : fn(X, py::arg("y") = y, py::arg("AME") = AME,
                                 py::arg("anisotropy") = anisotropy,
                                 py::arg("condition") = training);
    fn = bound_method(self, "adapt_predict_shape", Method::MlpAdapt, native);
    auto aligned = unpack<2>(native ? mlp_adapt_predict_shape(self, out, y) : fn(out, y));
    py::object y_pred = aligned[0], y_true = aligned[1];
    py::object loss = loss_crossentropy_now(y_true, y_pred);
    py::object grad = loss_derivative_now(y_true, y_pred);
    // The input gradient is discarded here, so the native pass may skip it.
    fn = bound_method(self, "backward", Method::MlpBackward, native);
    // The step size is re-read from the network on every epoch.
    py::object step_lr = self.attr("lr");
    auto result = unpack<2>(native ? mlp_backward(self, grad, step_lr, false) : fn(grad, step_lr));
    // Only the second item, the gradients handed to the optimizer, is used.
    py::object key_grads = result[1];
    // A failed optimizer step skips the rest of the epoch, including its progress line, and
    // training goes on.
    try {
      py::object opt = first_layer(self).attr("opt");
      py::object step = bound_method(opt, "step", Method::AdamStep, native);
      py::object params = first_layer(self).attr("params");
      if (native) {
        adam_step(opt, params, key_grads, none, clip);
      } else {
        step(params, key_grads, py::arg("clip_norm") = clip);
      }
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[>] AdamOptimizer failed: " + py_str(e.value()));
      continue;
    }
    // Progress prints on epochs 0, 100, 200 and so on. Accuracy is the row-argmax agreement of the
    // aligned arrays.
    if (report && epoch % 100 == 0) {
      const double acc = row_argmax_accuracy(y_pred, y_true);
      print_line("[=] Epoch " + std::to_string(epoch) + " | Loss: " + py_format(loss, ".4f") +
                 " | Acc: " + py_format(py::float_(acc), ".2f"));
    }
  }
  // Returns None whether or not any epoch's optimizer step succeeded.
  return py::none();
}

}  // namespace vt
