// Training the engine's network on ready-made sequences (`fit_stm`) and the
// search for the Monte-Carlo sample count (`lstm_optimal_samples`).
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <cmath>

#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/lstm_internal.hpp"

namespace vt::lstm {
namespace {

// This takes ownership of a new reference from a rich comparison. A null result, or a failing
// truth test, rethrows the pending Python error.
bool truthy(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  py::object o = py::reinterpret_steal<py::object>(r);
  const int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// 0.0 < ratio < 1.0 with Python's comparisons (a NaN fails both).
bool open_unit(py::handle ratio) {
  // Python's comparisons accept any Python number or numpy scalar as the ratio. A NaN fails both
  // tests, so `open_unit` returns false for it.
  py::float_ zero(0.0), one(1.0);
  return truthy(PyObject_RichCompare(zero.ptr(), ratio.ptr(), Py_LT)) &&
         truthy(PyObject_RichCompare(ratio.ptr(), one.ptr(), Py_LT));
}

// The check only prints a warning and never changes Y. It needs a 1-D integer array with at most
// 20 distinct values.
void class_index_warning(py::handle Y) {
  py::object np = numpy();
  py::array y = py::reinterpret_borrow<py::array>(Y);
  if (y.ndim() != 1) return;
  if (!py::bool_(np.attr("issubdtype")(y.dtype(), np.attr("integer")))) return;
  py::object unique_vals = np.attr("unique")(y);
  if (py::len(unique_vals) > 20) return;
  // The distinct values are compared with their cast to Python int; any mismatch suppresses the
  // warning.
  if (!py::bool_(np.attr("array_equal")(unique_vals, unique_vals.attr("astype")(py::module_::import("builtins").attr("int"))))) {
    return;
  }
  print_line("[\u26a0\ufe0f] fit_stm: Y looks like raw class indices (unique values: " +
             py_str(unique_vals) +
             ") \u2014 LSTM regression on unbounded class integers is semantically wrong. Pass a "
             "genuine continuous target (confidence score or normalized value) instead.");
}

// AMR-weighted squared error of the last step, averaged over the validation rows.
double validation_loss(py::handle model, py::handle X_te, py::handle Y_te, double amr) {
  // When called from `fit_stm`, n is at least 1: training needs at least 2 samples, and the split
  // always leaves at least one validation row.
  const Py_ssize_t n = py::len(X_te);
  double total = 0.0;
  for (Py_ssize_t j = 0; j < n; ++j) {
    py::array preds = clean_predictions(model, X_te[py::int_(j)]);
    py::array target = as_f64(Y_te[py::int_(j)]);
    py::array p = as_f64(preds);
    Index width;
    const double *last;
    // A 1-D prediction is one value per step; its last element is the final step's single output.
    if (p.ndim() <= 1) {  // one value per step: a column, whose last row is one value
      if (p.size() == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
      width = 1;
      last = static_cast<const double *>(p.data()) + (p.size() - 1);
    } else {
      const Index rows = p.shape(0);
      // `std::max` keeps the division defined for zero rows, which then raise on the next line.
      width = p.size() / std::max<Index>(rows, 1);
      if (rows == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
      last = static_cast<const double *>(p.data()) + (rows - 1) * width;
    }
    // Only as many outputs as the target has values are compared; extra outputs or extra target
    // values are ignored.
    const Index min_F = std::min<Index>(width, target.size());
    std::vector<double> sq(static_cast<std::size_t>(min_F));
    const auto *tv = static_cast<const double *>(target.data());
    for (Index k = 0; k < min_F; ++k) {
      const double d = last[k] - tv[k];
      sq[k] = d * d;
    }
    // Each row adds its mean squared error times AMR. Squares {0.04, 0.16} with AMR 0.5 add 0.5 ×
    // 0.1 = 0.05.
    total += amr * (pairwise_sum(sq.data(), min_F) / static_cast<double>(min_F));
  }
  return total / static_cast<double>(n);
}

}  // namespace

// `hidden` and `seq_len` are accepted but not read.
py::object engine_fit_stm(py::object self, py::object X, py::object Y, py::object epochs,
                          py::object /*hidden*/, py::object lr, py::object /*seq_len*/,
                          py::object print_every) {
  print_line(
      "[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + prediction "
      "intervals)");
  py::object model = self.attr("model");
  py::object np = numpy();
  // `asarray` makes list inputs sliceable by range and countable with `len`, as the split below
  // needs.
  X = np.attr("asarray")(X);
  Y = np.attr("asarray")(Y);
  class_index_warning(Y);
  py::object pipeline = self.attr("pipeline");
  // A single AMR value is computed over all of X: the logistic of the pipeline's `AME_Encoder`
  // score. It weights every training step and the validation loss.
  const double amr = logistic(to_double(pipeline.attr("AME_Encoder")(X)));
  py::object ratio = pipeline.attr("confidence_threshold");
  // `confidence_threshold` is used as the training fraction. A value outside (0, 1), or NaN, falls
  // back to 0.8.
  const double split_ratio = open_unit(ratio) ? to_double(ratio) : 0.8;

  const Py_ssize_t n = py::len(X);
  Py_ssize_t n_train;
  if (n < 2) {
    print_line("[\u26a0\ufe0f] fit_stm: only " + std::to_string(n) +
               " sample(s) \u2014 cannot create a validation split, training on all data, "
               "validation will be skipped");
    n_train = n;
  } else {
    // The fraction is rounded to the nearest count and clamped to [1, n-1], so both sides are
    // non-empty. n = 7 at 0.8 gives 5.6 → 6; n = 2 gives 1.6 → 2, clamped to 1.
    n_train = static_cast<Py_ssize_t>(std::nearbyint(split_ratio * static_cast<double>(n)));
    n_train = std::max<Py_ssize_t>(1, std::min<Py_ssize_t>(n_train, n - 1));
  }
  py::object X_tr = X[py::slice(0, n_train, 1)], Y_tr = Y[py::slice(0, n_train, 1)];
  py::object X_te = X[py::slice(n_train, n, 1)], Y_te = Y[py::slice(n_train, n, 1)];
  const Py_ssize_t n_te = py::len(X_te);
  if (n_te == 0) {
    print_line("[\u26a0\ufe0f] fit_stm: no validation samples remain after split \u2014 skipping "
               "validation loss reporting this run");
  }
  // This int64 permutation of training positions is shuffled in place each epoch and read below as
  // `long long`.
  py::array idx = np.attr("arange")(n_train, py::arg("dtype") = np.attr("int64"));
  double val_loss = 0.0;

  // A non-finite or out-of-range AMR, or fewer than 2 samples, skips the epochs; calibration below
  // still runs when validation rows exist.
  const bool not_allowed = amr < 0.0 || amr > 1.0 || std::isnan(amr) || std::isinf(amr) || n < 2;
  if (not_allowed) {
    print_line("[\u26a0\ufe0f] fit_stm: training not allowed \u2014 AMR=" + fmt(amr, ".4f") +
               ", n_samples=" + std::to_string(n) +
               " \u2014 skipping training loop, proceeding to calibration if possible");
  } else {
    const long long n_epochs = index_ll(epochs);
    py::object shuffle = np.attr("random").attr("shuffle");
    py::float_ amr_obj(amr);
    // The native-or-by-name choice is made once. In the by-name case, `model.train_step` is also
    // looked up once.
    const bool native = network_native_ok(model);
    py::object train_step = native ? py::object() : model.attr("train_step");
    for (long long epoch = 1; epoch <= n_epochs; ++epoch) {
      // `np.random.shuffle` draws from numpy's global generator, so the visiting order follows its
      // current seed state.
      shuffle(idx);
      double epoch_loss = 0.0;
      const auto *order = static_cast<const long long *>(idx.data());
      for (Py_ssize_t k = 0; k < n_train; ++k) {
        py::int_ j(order[k]);
        py::object xj = X_tr[j], yj = Y_tr[j];
        py::object result = native
                                ? py::object(network_train_step(model, xj, yj, lr, amr_obj, true))
                                : train_step(xj, yj, py::arg("lr") = lr, py::arg("AMR") = amr_obj);
        epoch_loss += to_double(result[py::int_(0)]);
      }
      // The 0.001 in the denominator makes this slightly below the true mean: 10 rows summing to
      // 5.0 give 0.49995.
      epoch_loss = epoch_loss / (static_cast<double>(n_train) + 0.001);
      const bool is_last = epoch == n_epochs;
      // This computes `epoch % print_every` with Python's rules, so a `print_every` of 0 raises
      // ZeroDivisionError.
      PyObject *rem = PyNumber_Remainder(py::int_(epoch).ptr(), print_every.ptr());
      const bool on_period = truthy(
          rem == nullptr ? nullptr
                         : PyObject_RichCompare(py::reinterpret_steal<py::object>(rem).ptr(),
                                                py::int_(0).ptr(), Py_EQ));
      // Validation runs only on logged epochs: the first, every `print_every`-th, and the last.
      // The final value printed comes from the last epoch.
      if (!(on_period || epoch == 1 || is_last)) continue;
      val_loss = validation_loss(model, X_te, Y_te, amr);
      print_line("[=] Epoch " + py_format(py::int_(epoch), ">4") + "/" + std::to_string(n_epochs) +
                 "  [=] train_loss=" + fmt(epoch_loss, ".6f") + "  val_loss=" + fmt(val_loss, ".6f"));
    }
    print_line("[=] Training complete!");
    print_line("[=] Final val loss: " + fmt(val_loss, ".6f"));
  }

  print_line("===== CALIBRATION METHOD =====");
  if (n_te >= 1) {
    // Calibration is called by name, so an overriding `calibrate_residual` is used. It runs on the
    // held-out tail, not the training rows.
    self.attr("calibrate_residual")(X_te, Y_te);
  } else {
    print_line("[\u26a0\ufe0f] Skipping calibration \u2014 no validation samples available");
  }
  return py::none();
}

py::object engine_lstm_optimal_samples(py::object /*self*/, py::object engine, py::object x_seq,
                                       py::object tolerance, py::object max_n) {
  py::object limit = index_of(max_n);
  // Candidates are 10, 20, … strictly below `top`. If `top` is 10 or less, no candidate runs and
  // `max_n` is returned as an int.
  const long long top = index_ll(limit);
  bool have_prev = false;
  double prev_std = 0.0;
  for (long long n = 10; n < top; n += 10) {
    py::array samples = as_f64(mc_samples(engine, x_seq, n));
    double current;
    // For (n, T) draws, current is the standard deviation of each step across draws, averaged over
    // the steps.
    if (samples.ndim() == 2) {
      const Index rows = samples.shape(0), T = samples.shape(1);
      std::vector<double> mean(static_cast<std::size_t>(T)), std(mean.size());
      column_mean_std(static_cast<const double *>(samples.data()), rows, T, mean.data(),
                      std.data());
      current = pairwise_sum(std.data(), T) / static_cast<double>(T);
    } else {
      py::object np = numpy();
      current = to_double(np.attr("mean")(np.attr("std")(samples, py::arg("axis") = 0)));
    }
    // The first candidate only sets the baseline. Each later one compares its spread with the
    // previous candidate's fresh draws.
    if (have_prev) {
      const double delta = std::fabs(current - prev_std);
      print_line("  n=" + py_format(py::int_(n), ">4") + "  std=" + fmt(current, ".5f") +
                 "  delta=" + fmt(delta, ".5f"));
      // The tolerance is first compared here, after two candidates' draws.
      if (truthy(PyObject_RichCompare(py::float_(delta).ptr(), tolerance.ptr(), Py_LT))) {
        print_line("  \u2192 Converged at n=" + std::to_string(n));
        return py::int_(n);
      }
    }
    prev_std = current;
    have_prev = true;
  }
  // Without convergence, the result is `operator.index(max_n)`, not the last candidate tried.
  return limit;
}

}  // namespace vt::lstm
