// The engine's residual layer: calibration from held-out sequences and the
// prediction interval around one point prediction.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <cmath>

#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/lstm_internal.hpp"

namespace vt::lstm {
namespace {

// The first element in row-major order of a number or an array, as a float.
double first_value(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  py::array a = as_f64(v);
  // An empty array raises the same IndexError that numpy gives for indexing `[0]`, so nothing is
  // read past the buffer.
  if (a.size() == 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
  return static_cast<const double *>(a.data())[0];
}

// Element 0 of the last row of a forward pass's predictions.
double last_step_prediction(const py::array &preds) {
  // This fast path reads a C-contiguous float64 2-D array straight from memory. Element (rows-1,
  // 0) sits at offset (rows-1)*cols, so with 5 rows and 3 columns it reads index 12.
  if (is_f64_c(preds) && preds.ndim() == 2) {
    const Index rows = preds.shape(0), cols = preds.shape(1);
    // These two errors match numpy's messages for `preds[-1][0]` when the step axis or the output
    // axis is empty.
    if (rows == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    if (cols == 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    return static_cast<const double *>(preds.data())[(rows - 1) * cols];
  }
  // Any other dtype, layout or rank falls back to Python indexing `preds[-1][0]`, and numpy raises
  // any errors.
  py::object last = preds[py::int_(-1)];
  return to_double(last[py::int_(0)]);
}

// Prediction minus target (or its absolute value) for every validation
// sequence, in index order, as a new float64 array.
py::array_t<double> residuals(py::handle self, py::handle X_val, py::handle Y_val, Py_ssize_t n,
                              bool absolute) {
  py::object model = self.attr("model");
  // `n` is the caller's `len(X_val)`. `Y_val` is indexed at the same positions, so it must hold at
  // least n entries, or indexing raises.
  py::array_t<double> out(n);
  for (Py_ssize_t j = 0; j < n; ++j) {
    py::object x = X_val[py::int_(j)];
    const double pred = last_step_prediction(clean_predictions(model, x));
    const double target = first_value(Y_val[py::int_(j)]);
    const double r = pred - target;
    // `calibrate_residual` asks for absolute errors. `calibrate` keeps the sign (prediction minus
    // target), so its percentiles can be added to a prediction as offsets.
    out.mutable_data()[j] = absolute ? std::fabs(r) : r;
  }
  return out;
}

// Builds `(P[lo], P[hi])` as Python floats: the lower and upper residual offsets of one interval
// level.
py::tuple pair_of(py::handle P, int lo, int hi) {
  return py::make_tuple(py::float_(to_double(P[py::int_(lo)])),
                        py::float_(to_double(P[py::int_(hi)])));
}

std::string f4(py::handle v) { return py_format(v, ".4f"); }

}  // namespace

// An empty validation set leaves mean 0 and std 1. It sets neither `calibration_coverage` nor
// `n_calibration_samples` and prints nothing.
py::object engine_calibrate_residual(py::object self, py::object X_val, py::object Y_val) {
  const Py_ssize_t n = py::len(X_val);
  if (n == 0) {
    self.attr("residual_mean") = py::float_(0.0);
    self.attr("residual_std") = py::float_(1.0);
    return py::none();
  }
  py::object np = numpy();
  py::array_t<double> errors = residuals(self, X_val, Y_val, n, true);
  py::object q = np.attr("percentile")(errors, py::make_tuple(25, 75));
  const double q25 = to_double(q[py::int_(0)]), q75 = to_double(q[py::int_(1)]);
  const double iqr = q75 - q25;
  // These are Tukey fences around the absolute errors. With q25 = 0.2 and q75 = 0.6, iqr is 0.4
  // and errors in [-0.4, 1.2] are kept.
  const double lo = q25 - 1.5 * iqr, hi = q75 + 1.5 * iqr;
  std::vector<double> clean;
  Py_ssize_t inside = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    const double e = errors.data()[k];
    // NaN errors fail both comparisons, so they are dropped as outliers.
    if (e >= lo && e <= hi) {
      clean.push_back(e);
      ++inside;
    }
  }
  // If no error lies inside the fences, for example when the quartiles are NaN, the statistics use
  // all errors instead of an empty set.
  py::array_t<double> kept = inside > 0 ? vec_copy(clean.data(), inside) : errors;
  const double mean = to_double(np.attr("mean")(kept));
  double std = to_double(np.attr("std")(kept));
  // A set of identical errors would give std 0. It is floored to 1e-6.
  if (1e-6 > std) std = 1e-6;
  self.attr("residual_mean") = py::float_(mean);
  self.attr("residual_std") = py::float_(std);
  // The floor of 0.1 applies after both values are stored. The warning prints for every n below
  // 20, even when σ already exceeds 0.1.
  if (n < 20) {
    if (0.1 > std) self.attr("residual_std") = py::float_(0.1);
    print_line("[!] Small val set (" + std::to_string(n) +
               " samples) \u2014 flooring \u03c3 to 0.1");
  }
  // Coverage is the share of errors inside the fences: 18 kept of 20 gives 0.9.
  self.attr("calibration_coverage") =
      py::float_(static_cast<double>(inside) / static_cast<double>(n));
  self.attr("n_calibration_samples") = py::int_(n);
  print_line("[=] Calibrated: residual \u03bc=" + f4(self.attr("residual_mean")) +
             " \u03c3=" + f4(self.attr("residual_std")) +
             " coverage=" + py_format(self.attr("calibration_coverage"), ".1%") +
             " n=" + py_str(self.attr("n_calibration_samples")));
  return py::none();
}

py::object engine_calibrate(py::object self, py::object X_val, py::object Y_val) {
  const Py_ssize_t n = py::len(X_val);
  // An empty `quantiles` dict makes `engine_interval` fall back to prediction ± `residual_std`.
  if (n == 0) {
    self.attr("residual_mean") = py::float_(0.0);
    self.attr("residual_std") = py::float_(1.0);
    self.attr("quantiles") = py::dict();
    return py::none();
  }
  py::object np = numpy();
  py::array_t<double> res = residuals(self, X_val, Y_val, n, false);
  const double mean = to_double(np.attr("mean")(res));
  double std = to_double(np.attr("std")(res));
  if (1e-6 > std) std = 1e-6;
  self.attr("residual_mean") = py::float_(mean);
  self.attr("residual_std") = py::float_(std);

  py::dict table;
  std::string line;
  const std::string count = std::to_string(n);
  // Below 20 samples, all three levels share the 10th and 90th percentiles, so every interval has
  // the same width.
  if (n < 20) {
    py::object P = np.attr("percentile")(res, py::make_tuple(10, 90));
    table[py::float_(0.9)] = pair_of(P, 0, 1);
    table[py::float_(0.95)] = pair_of(P, 0, 1);
    table[py::float_(0.99)] = pair_of(P, 0, 1);
    line = "[!] n=" + count +
           " too small for tail quantiles \u2014 using 10th/90th for all intervals";
  } else if (n < 50) {
    py::object P = np.attr("percentile")(res, py::make_tuple(2.5, 5, 95, 97.5));
    table[py::float_(0.9)] = pair_of(P, 1, 2);
    table[py::float_(0.95)] = pair_of(P, 0, 3);
    table[py::float_(0.99)] = pair_of(P, 0, 3);
    line = "[!] n=" + count + " insufficient for 99% interval \u2014 using 95% as proxy";
  } else {
    // From 50 samples up, each level gets its own symmetric tails; 99%, for example, uses the
    // 0.5th and 99.5th percentiles.
    py::object P = np.attr("percentile")(res, py::make_tuple(0.5, 2.5, 5, 95, 97.5, 99.5));
    table[py::float_(0.9)] = pair_of(P, 2, 3);
    table[py::float_(0.95)] = pair_of(P, 1, 4);
    table[py::float_(0.99)] = pair_of(P, 0, 5);
  }
  self.attr("quantiles") = table;
  if (!line.empty()) print_line(line);
  // The σ floor comes after the table is built, so only `residual_std` changes and the percentile
  // offsets stay as measured.
  if (n < 20 && 0.1 > std) self.attr("residual_std") = py::float_(0.1);

  // The log reads the values back from self, so it shows the floored σ and the stored 90% offsets.
  py::object q90 = self.attr("quantiles")[py::float_(0.9)];
  print_line("[=] Calibrated: \u03bc=" + f4(self.attr("residual_mean")) +
             " \u03c3=" + f4(self.attr("residual_std")) + " n=" + count + " 90%=[" +
             f4(q90[py::int_(0)]) + ", " + f4(q90[py::int_(1)]) + "]");
  return py::none();
}

py::tuple engine_interval(py::object self, py::object mc_mean, py::object confidence_level) {
  // Only the first element of `mc_mean` is used as the centre. The interval is that value plus
  // each stored offset.
  const double m = first_value(mc_mean);
  py::object quantiles = self.attr("quantiles");
  py::object level = confidence_level;
  // The lookup uses dict containment, so a float key such as 0.9 must match exactly. Otherwise the
  // nearest stored level is used.
  if (!quantiles.contains(confidence_level)) {
    py::list available = py::module_::import("builtins").attr("sorted")(quantiles);
    // This happens after calibration on an empty set: the interval becomes m ± residual_std.
    if (available.empty()) {
      const double rs = to_double(self.attr("residual_std"));
      return py::make_tuple(m - rs, m + rs);
    }
    const double want = to_double(confidence_level);
    double best = 0.0;
    for (std::size_t k = 0; k < available.size(); ++k) {
      const double d = std::fabs(to_double(available[k]) - want);
      // The nearest key by absolute distance wins. Only a strictly smaller distance replaces it,
      // so a tie keeps the smaller key from the sorted list. Asking for 0.8, for example, picks
      // 0.9.
      if (k == 0 || d < best) {
        best = d;
        level = available[k];
      }
    }
    print_line("[!] Confidence level not found, using closest: " + float_repr(to_double(level)));
  }
  // Each table entry must unpack into exactly two items; the low and high offsets come from their
  // first elements.
  auto sides = unpack(quantiles[level], 2);
  const double a = m + first_value(sides[0]);
  const double b = m + first_value(sides[1]);
  // Ordered low-high; a NaN sum compares false and keeps the given order.
  if (a > b) return py::make_tuple(b, a);
  return py::make_tuple(a, b);
}

}  // namespace vt::lstm
