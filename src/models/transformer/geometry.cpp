// Geometry measures of a sample: the AME score (log-scaled mean magnitude of
// the rows times that of their gradients along the last axis) and the
// anisotropy (coefficient of variation of the gradient magnitudes).
#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// kEps is added to both magnitudes and to the final product, so an all-zero sample still scores
// just above 1e-5.
constexpr double kEps = 1e-05;
// Raised on the native road wherever numpy's gradient would fail, using numpy's wording.
const char *const kTooSmall =
    "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
    "elements are required.";

bool numeric_array(const py::handle &x) {
  if (!is_ndarray(x)) return false;
  char k = dtype_kind(x);
  return k == 'f' || k == 'i' || k == 'u';
}

// The score combines the two magnitudes. With both equal to e - 1, each log1p is 1 and the score
// is 1 + kEps.
double ame_from(double x_mag, double grad_energy) {
  return std::log1p(x_mag) * std::log1p(grad_energy) + kEps;
}

// The array road through numpy, for samples whose element type numpy has to
// judge (booleans, complex numbers, objects).
py::object ame_numpy(py::object x) {
  // X keeps the original array, so the magnitudes below use its shape even when the gradient had
  // to be taken on the folded view.
  py::object X = x;
  py::object gradient;
  try {
    gradient = np().attr(KEY("gradient"))(x, py::arg("axis") = -1);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The retry uses the (first axis, rest) view. For example, shape (4, 3, 1) becomes (4, 3) when
    // the last axis is too short for a gradient.
    x = x.attr(KEY("reshape"))(x.attr(KEY("shape")).attr(KEY("__getitem__"))(0), -1);
    gradient = np().attr(KEY("gradient"))(x, py::arg("axis") = -1);
  }
  py::object norm = np().attr(KEY("linalg")).attr(KEY("norm"));
  py::object grad_energy, x_mag;
  // For two or more dimensions this is the mean of the per-row norms along the last axis. For one
  // dimension it is the plain vector norm.
  if (X.attr(KEY("ndim")).cast<int>() >= 2) {
    grad_energy = py_add(np().attr(KEY("mean"))(norm(gradient, py::arg("axis") = -1)), py::float_(kEps));
    x_mag = py_add(np().attr(KEY("mean"))(norm(X, py::arg("axis") = -1)), py::float_(kEps));
  } else {
    grad_energy = py_add(norm(gradient), py::float_(kEps));
    x_mag = py_add(norm(X), py::float_(kEps));
  }
  py::object log1p = np().attr(KEY("log1p"));
  return py_add(py_mul(log1p(x_mag), log1p(grad_energy)), py::float_(kEps));
}

// Without an axis, np.gradient gives one array per axis, and a single array for 1-D input. The
// score is the std over the mean of their norms, plus kEps. For 1-D input the loop yields single
// values, whose norms are their absolute values.
py::object anisotropy_numpy(py::object x) {
  py::object gradient;
  try {
    gradient = np().attr(KEY("gradient"))(x);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The retry keeps at most the top-left 10 x 10 block of the (first axis, rest) view, flattened
    // row by row.
    x = x.attr(KEY("reshape"))(x.attr(KEY("shape")).attr(KEY("__getitem__"))(0), -1);
    py::tuple shape = x.attr(KEY("shape"));
    Index rows = std::min<Index>(shape[0].cast<Index>(), 10);
    Index cols = std::min<Index>(shape[1].cast<Index>(), 10);
    py::object subnet = x[py::make_tuple(py::slice(0, rows, 1), py::slice(0, cols, 1))];
    gradient = np().attr(KEY("gradient"))(subnet.attr(KEY("flatten"))());
  }
  py::list val;
  py::object norm = np().attr(KEY("linalg")).attr(KEY("norm"));
  for (py::handle v : gradient) val.append(norm(v));
  return py_add(py_div(np().attr(KEY("std"))(val), np().attr(KEY("mean"))(val)), py::float_(kEps));
}

}  // namespace

// An empty input returns the attention dropout rate as its score. When the optimized kernels are
// available, 2-D input goes to them as float64, and a NaN or infinite result becomes None.
py::object ame_encoder(const py::object &self, const py::handle &x_in) {
  py::object x = sanitize_string_chars(x_in);
  if (py::len(x) == 0) {
    vt::print_line("[!] X size is 0, AME Will be replaced by minimum confidence threshold");
    return self.attr(KEY("attn_dropout_rate"));
  }
  x = np().attr(KEY("asarray"))(x);
  const int nd = x.attr(KEY("ndim")).cast<int>();
  if (vt::opt_available() && nd == 2) {
    py::object ame = vt::kernel("optimized_ame_encoder")(x.attr(KEY("astype"))(np().attr(KEY("float64"))));
    const double v = as_double(ame);
    if (std::isnan(v) || std::isinf(v)) return py::none();
    return ame;
  }
  // Booleans, complex numbers and objects are left to numpy.
  if (!numeric_array(x)) return ame_numpy(x);

  const Shape shape = shape_of(x);
  py::array xf = f64c(x);
  const double *p = cptr(xf);
  const Index total = numel(shape);
  const Index N = shape.back();
  double grad_energy, x_mag;
  // For rows of two or more values, the gradient runs along the last axis. 1-D input gives a
  // single norm; other input gives the mean of the row norms.
  if (N >= 2) {
    if (nd == 1) {
      grad_energy = tfk::grad_norm_1d(p, N) + kEps;
    } else {
      grad_energy = tfk::mean_row_grad_norm(p, total / N, N) + kEps;
    }
  } else {
    // Rows too short: differentiate the sample folded to (first axis, rest).
    const Index first = shape[0];
    // Shape (2, 3, 1) folds to 2 rows of 3 values. Shape (4, 1) folds to rows of 1 and raises, as
    // numpy's retry would.
    const Index rest = first == 0 ? 0 : total / first;
    if (nd == 1 || rest < 2) vt::raise(PyExc_ValueError, kTooSmall);
    grad_energy = tfk::mean_row_grad_norm(p, first, rest) + kEps;
  }
  // The magnitude always uses the unfolded last axis, so the folded case above still averages the
  // norms of its length-1 rows.
  if (nd == 1) {
    x_mag = tfk::norm(p, N) + kEps;
  } else {
    x_mag = (N == 0 ? std::nan("") : tfk::mean_row_norm(p, total / N, N)) + kEps;
  }
  return py::float_(ame_from(x_mag, grad_energy));
}

// When the optimized kernels are available, they take the (first axis, rest) float64 view and
// their result is returned as is.
py::object anisotropy_measurement(const py::handle &x_in) {
  py::object x = sanitize_string_chars(x_in);
  if (vt::opt_available()) {
    x = np().attr(KEY("asarray"))(x);
    x = x.attr(KEY("reshape"))(x.attr(KEY("shape")).attr(KEY("__getitem__"))(0), -1);
    return vt::kernel("optimized_anisotropy")(x.attr(KEY("astype"))(np().attr(KEY("float64"))));
  }
  if (!numeric_array(x)) return anisotropy_numpy(x);
  const Shape shape = shape_of(x);
  const Index total = numel(shape);
  // 0-d and empty arrays go to numpy, which decides their result or raises.
  if (shape.empty() || total == 0) return anisotropy_numpy(x);

  py::array xf = f64c(x);
  const double *p = cptr(xf);
  bool all_long = true;
  for (Index d : shape) all_long = all_long && d >= 2;
  // This branch runs when every axis is at least 2 long. A 1-D input scores the coefficient of
  // variation of its absolute differences. An n-D input scores that of its per-axis gradient
  // norms, one value per axis.
  if (all_long) {
    if (shape.size() == 1) return py::float_(tfk::abs_grad_anisotropy(p, shape[0]));
    std::vector<double> val;
    for (size_t k = 0; k < shape.size(); ++k) val.push_back(tfk::axis_grad_norm(p, shape, static_cast<int>(k)));
    return py::float_(tfk::coeff_variation(val));
  }
  // An axis shorter than 2: the top-left block (at most 10 x 10) of the
  // (first axis, rest) view, flattened in row order.
  const Index rows = shape[0], cols = total / rows;
  // Shape (5, 1) gives a 5 x 1 block of 5 values. Shape (1, 1) leaves a single value and raises.
  const Index br = std::min<Index>(rows, 10), bc = std::min<Index>(cols, 10);
  if (br * bc < 2) vt::raise(PyExc_ValueError, kTooSmall);
  std::vector<double> block;
  block.reserve(static_cast<size_t>(br * bc));
  for (Index r = 0; r < br; ++r)
    for (Index c = 0; c < bc; ++c) block.push_back(p[r * cols + c]);
  return py::float_(tfk::abs_grad_anisotropy(block.data(), br * bc));
}

}  // namespace vt::tf
