// GeometricWeightShaping: initial weight matrices drawn in a range set by the
// geometry of a data sample (gradient anisotropy, covariance spectrum, AME).
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/geometric_weight_shaping.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/geometry_common.hpp"
#include "core/pyinit.hpp"
#include "models/pyclass.hpp"

namespace vt {
namespace {

// Small offset added to several scores below, e.g. the anisotropy ratio, amr, trA and trC.
constexpr double kEps = 1e-05;

py::object np_random() { return numpy().attr("random"); }

py::tuple shape_of(const py::handle &arr) { return arr.attr("shape"); }

// numpy's searchsorted(side="left") for one key: NaN sorts after every number.
Eigen::Index searchsorted_left(const Eigen::VectorXd &a, double key) {
  // NaN sorts last: y NaN and x a number counts as x < y. Example: key 0.9 in [0.6, 0.92, 1.0]
  // returns 1.
  auto less = [](double x, double y) { return x < y || (y != y && x == x); };
  Eigen::Index lo = 0, hi = a.size();
  while (lo < hi) {
    Eigen::Index mid = lo + ((hi - lo) >> 1);
    if (less(a[mid], key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool non_finite(double v) { return std::isnan(v) || std::isinf(v); }

// Any NaN, then (only when none) any infinity, in `x` as passed.
bool has_non_finite(const py::handle &x) {
  // For arrays that geo::is_f64_array accepts, Eigen's allFinite checks NaN and infinity in one
  // pass; other inputs go through numpy's isnan, then isinf.
  if (geo::is_f64_array(x, 1, 32)) {
    py::array a = geo::f64_c(x);
    CVecMap v = cvec(a);
    return !v.allFinite();
  }
  py::object np = numpy();
  if (py::bool_(np.attr("isnan")(x).attr("any")())) return true;
  return py::bool_(np.attr("isinf")(x).attr("any")()).cast<bool>();
}

// ------------------------------------------------------------------ scores

py::object ame_encoder(py::object self, py::object x) {
  (void)self;
  py::object np = numpy();
  py::object X = np.attr("asarray")(x);
  // geo::ame_shortcut may return a finished score for some inputs, which is then passed back
  // unchanged.
  if (py::object early = geo::ame_shortcut(X)) return early;

  double x_mag = 0.0, grad_mag = 0.0;
  if (geo::is_f64_array(X, 2, 2)) {
    py::array a = geo::f64_c(X);
    CMatMap m = cmat(a);
    // x_mag is the mean row norm. grad_mag adds the row norms of both axis gradients and divides
    // by 2 * rows.
    x_mag = geo::mean(geo::row_norms(m));
    if (m.rows() >= 2 && m.cols() >= 2) {
      double total = geo::row_norms(geo::gradient_axis0(m)).sum() +
                     geo::row_norms(geo::gradient_axis1(m)).sum();
      grad_mag = total / static_cast<double>(2 * m.rows());
    } else {
      // With a single row or column, only the top-left block of at most 10 x 10 is flattened and
      // given a 1-D gradient; a 1 x 50 sample uses its first 10 values.
      const Eigen::Index r = std::min<Eigen::Index>(m.rows(), 10);
      const Eigen::Index c = std::min<Eigen::Index>(m.cols(), 10);
      Eigen::VectorXd flat(r * c);
      for (Eigen::Index i = 0; i < r; ++i) flat.segment(i * c, c) = m.row(i).head(c).transpose();
      grad_mag = geo::gradient_1d(flat.data(), flat.size()).norm();
    }
  } else if (geo::is_f64_array(X, 1, 1) && py::len(X) >= 2) {
    py::array a = geo::f64_c(X);
    x_mag = cvec(a).norm();
    grad_mag = geo::gradient_1d(static_cast<const double *>(a.data()), a.shape(0)).norm();
  } else {
    py::object gradient;
    try {
      gradient = geo::np_gradient(X);
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      // If numpy's gradient rejects X, the flattened top-left block is used instead.
      gradient = geo::np_gradient(geo::top_left_block_flat(X));
    }
    py::object norms = np.attr("linalg").attr("norm")(gradient, py::arg("axis") = -1);
    grad_mag = np.attr("mean")(norms).cast<double>();
    x_mag = geo::mean_last_axis_norm(X);
  }
  // Example: x_mag = grad_mag = e - 1 gives 1 * 1 = 1; either magnitude being 0 gives 0.
  return py::float_(std::log1p(x_mag) * std::log1p(grad_mag));
}

py::object anisotropy_measurement(py::object self, py::object x) {
  (void)self;
  // The optimised kernel receives the sample as float64 reshaped to (rows, -1). The fallback
  // returns the coefficient of variation of the gradient norms plus kEps: norms [1, 3] give std 1
  // / mean 2 = 0.5 + 1e-5.
  if (opt_available()) {
    py::object a = numpy().attr("asarray")(x);
    py::object first = shape_of(a)[0];
    a = a.attr("reshape")(first, -1);
    return kernel("optimized_anisotropy")(as_f64(a));
  }
  Eigen::VectorXd val = geo::gradient_norms_block_fallback(x);
  return py::float_(geo::pop_std(val) / geo::mean(val) + kEps);
}

// ------------------------------------------------------------------ spectrum

py::object spectral_signature(py::object self, py::object x, py::object structured_noise,
                              py::object k) {
  (void)self;
  py::object np = numpy();
  py::object raw = np.attr("asarray")(x, py::arg("dtype") = np.attr("float64"));
  py::object X = raw.attr("reshape")(shape_of(raw)[0], -1);

  // A single-column sample gets the noise as a second column. 1-D noise of matching length becomes
  // that column; otherwise it is tiled as a row for each sample. Noise with more than 2 dimensions
  // is flattened per row. Mismatched row counts are cut to the shorter one.
  if (shape_of(X)[1].cast<long long>() == 1) {
    py::object noise = np.attr("asarray")(structured_noise, py::arg("dtype") = np.attr("float64"));
    const long long rows = shape_of(X)[0].cast<long long>();
    const int nd = py::reinterpret_borrow<py::array>(noise).ndim();
    if (nd == 1) {
      if (py::len(noise) == static_cast<size_t>(rows)) {
        noise = noise.attr("reshape")(-1, 1);
      } else {
        noise = np.attr("tile")(noise.attr("reshape")(1, -1), py::make_tuple(rows, 1));
      }
    } else if (nd > 2) {
      noise = noise.attr("reshape")(shape_of(noise)[0], -1);
    }
    const long long nrows = shape_of(noise)[0].cast<long long>();
    if (nrows != rows) {
      long long keep = std::min(rows, nrows);
      py::slice cut{py::none(), py::int_(keep), py::none()};
      X = X[cut];
      noise = noise[cut];
      print_line("[\u26a0\ufe0f] spectral_signature: row count mismatch, truncated to " +
                 std::to_string(keep) + " rows");
    }
    X = np.attr("hstack")(py::make_tuple(X, noise));
  }

  const long long rows = shape_of(X)[0].cast<long long>();
  // Fewer than two samples give zeros(k) instead of a covariance.
  if (rows < 2) {
    print_line("[\u26a0\ufe0f] spectral_signature: only " + std::to_string(rows) +
               " sample(s), cannot compute covariance \u2014 returning zeros");
    return np.attr("zeros")(k);
  }

  try {
    py::array a = geo::f64_c(X);
    CMatMap m = cmat(a);
    if (m.cols() == 1) {
      // The covariance of a single variable is a scalar, which has no spectrum.
      geo::raise_linalg_error("0-dimensional array given. Array must be at least two-dimensional");
    }
    // Eigenvalues in descending order.
    Eigen::VectorXd eig = geo::covariance_eigvalsh(m).reverse();
    const double eig_sum = eig.sum();
    const long long n = eig.size();
    // Near-zero total variance gives min(n, k) zeros.
    if (eig_sum <= 1e-08) {
      py::object builtins = py::module_::import("builtins");
      return np.attr("zeros")(builtins.attr("min")(n, k));
    }
    long long kk = py::int_(py::reinterpret_borrow<py::object>(k)).cast<long long>();
    // A negative k acts like the slice [:k]: k = -1 with n = 4 keeps 3 values.
    long long take = kk >= 0 ? std::min(kk, n) : std::max<long long>(n + kk, 0);
    return geo::to_py(Eigen::VectorXd(eig.head(take) / (eig_sum + 1e-08)));
  } catch (py::error_already_set &e) {
    // Only numpy's LinAlgError becomes zeros(k); other errors propagate.
    if (!e.matches(np.attr("linalg").attr("LinAlgError").ptr())) throw;
    print_line("[\u26a0\ufe0f] spectral_signature: eigendecomposition failed: " +
               py_str(e.value()));
    return np.attr("zeros")(k);
  }
}

py::object spectral_similarity(py::object self, py::object a, py::object b,
                               py::object structured_noise) {
  py::object sa = self.attr("spectral_signature")(a, structured_noise);
  py::object sb = self.attr("spectral_signature")(b, structured_noise);
  py::array va = as_f64(sa), vb = as_f64(sb);
  if (va.ndim() == 1 && vb.ndim() == 1) {
    // Signatures of different lengths are compared on the shorter length.
    const Eigen::Index n = std::min<Eigen::Index>(va.shape(0), vb.shape(0));
    const double d = (cvec(va).head(n) - cvec(vb).head(n)).norm();
    // Similarity is exp(-distance): identical signatures give 1, and a distance of ln 2 gives 0.5.
    return py::float_(std::exp(-d));
  }
  py::object np = numpy();
  // Signatures of different shapes are cut to the shorter length before numpy subtracts them.
  if (!shape_of(sa).equal(shape_of(sb))) {
    py::object builtins = py::module_::import("builtins");
    py::object n = builtins.attr("min")(py::len(sa), py::len(sb));
    py::slice cut{py::none(), n, py::none()};
    sa = sa[cut];
    sb = sb[cut];
  }
  py::object diff = sa.attr("__sub__")(sb);
  return py::float_(std::exp(-np.attr("linalg").attr("norm")(diff).cast<double>()));
}

py::object eigenvalue_encoder(py::object self, py::object x) {
  py::object np = numpy();
  py::object raw = np.attr("asarray")(x);
  const double ame = to_double(self.attr("AME_Encoder")(raw));
  // amr is the logistic of the AME score, plus kEps.
  const double amr = 1.0 / (1.0 + std::exp(-ame)) + kEps;
  const double mag = geo::mean_last_axis_norm(raw);
  if (py::reinterpret_borrow<py::array>(raw).ndim() > 2) {
    raw = raw.attr("reshape")(shape_of(raw)[0], -1);
  }
  const double anisotropy = to_double(self.attr("anisotropy_measurement")(raw));
  // The noise is uniform in [0, mag) with the sample's shape.
  py::object noise = np_random().attr("uniform")(0, mag, shape_of(raw));

  // The sample stacked on its noise (side by side for a single column).
  py::array raw64 = as_f64(raw);
  py::array noise64 = as_f64(noise);
  RowMatrix X;
  if (raw64.ndim() == 1) {
    const Eigen::Index n = raw64.shape(0);
    X.resize(2, n);
    X.row(0) = cvec(raw64).transpose();
    X.row(1) = cvec(noise64).transpose();
  } else if (raw64.ndim() == 2) {
    CMatMap r = cmat(raw64), s = cmat(noise64);
    if (r.cols() == 1) {
      X.resize(r.rows(), 2);
      X.col(0) = r.col(0);
      X.col(1) = s.col(0);
    } else {
      X.resize(2 * r.rows(), r.cols());
      X.topRows(r.rows()) = r;
      X.bottomRows(r.rows()) = s;
    }
  } else {
    // A zero-dimensional sample has no rows to stack: numpy reports it.
    py::object stacked = np.attr("vstack")(py::make_tuple(raw, noise));
    X = cmat(as_f64(stacked));
  }

  // energy[i] is the share of total variance held by the first i + 1 eigenvalues, so its last
  // entry is 1.
  Eigen::VectorXd eig = geo::covariance_eigvalsh(X).reverse();
  Eigen::VectorXd energy(eig.size());
  double running = 0.0;
  for (Eigen::Index i = 0; i < eig.size(); ++i) energy[i] = (running += eig[i]);
  energy /= running;
  // growth is the logistic of each energy share; consistency is its population std.
  Eigen::VectorXd growth = (1.0 + (-energy.array()).exp()).inverse().matrix();
  const double consistency = geo::pop_std(growth);
  // k counts the leading eigenvalues needed to reach 90% of the variance: energy [0.6, 0.92, 1.0]
  // gives index 1, so k = 2.
  const long long k = static_cast<long long>(searchsorted_left(energy, 0.9)) + 1;

  const double trA = static_cast<double>(k) / (1.0 - anisotropy) + kEps;
  const double trB = (0.5 + consistency) / (1.0 + trA * trA);
  double trC = (1.0 / 6.0 + amr) / (1.0 - trB * trB) + kEps;
  // trB = ±1 makes the denominator 0, which gives a non-finite trC; two fallback formulas follow,
  // the second used when the first is also non-finite.
  if (non_finite(trC)) {
    trC = anisotropy * (trB * trB - 1.0) + kEps;
    if (non_finite(trC)) trC = 1.0 - amr;
  }
  // The range runs between trC and 0 whichever sign trC has, and the shape follows the stacked
  // matrix X.
  const double lo = std::min(trC, 0.0), hi = std::max(trC, 0.0);
  py::tuple xshape = py::make_tuple(X.rows(), X.cols());
  py::object floating_point = np_random().attr("uniform")(lo, hi, xshape);
  return py::make_tuple(py::int_(k), floating_point, noise);
}

// ------------------------------------------------------------------ shaping

py::object abstract_weight_shaping(py::object self, py::object x) {
  py::object np = numpy();
  x = np.attr("asarray")(x);
  py::object rng = np_random().attr("default_rng")();
  const double anisotropy = to_double(self.attr("anisotropy_measurement")(x));
  auto [k, floating_point, structured_noise] = unpack<3>(self.attr("eigenvalue_encoder")(x));
  const double ame = to_double(self.attr("AME_Encoder")(x));
  const double amr = 1.0 / (1.0 + std::exp(-ame));
  const double similarity =
      to_double(self.attr("spectral_similarity")(x, floating_point, structured_noise));
  const double ael = (0.3 + similarity + kEps) * anisotropy;
  // efficiency becomes the upper bound of the uniform weights of shape (input_size, output_size);
  // a non-finite value falls back to 1 - amr + kEps.
  double efficiency = (to_double(k) + ael) * (1.0 - amr) + kEps;
  if (non_finite(efficiency)) efficiency = 1.0 - amr + kEps;
  py::tuple shape = py::make_tuple(self.attr("input_size"), self.attr("output_size"));
  return rng.attr("uniform")(0, efficiency, shape);
}

py::object weight_shaping(py::object self, py::object x, py::object type) {
  (void)type;
  py::object np = numpy();
  // NaN becomes 0 and infinities become ±1e99 before any statistics are computed.
  if (has_non_finite(x)) {
    x = np.attr("nan_to_num")(x, py::arg("nan") = 0.0, py::arg("posinf") = 1e+99,
                              py::arg("neginf") = -1e+99);
  }
  if (PyList_Check(x.ptr())) x = np.attr("array")(x);
  if (x.attr("ndim").cast<long long>() > 2) x = x.attr("reshape")(shape_of(x)[0], -1);
  // A constant sample, one with zero std, is replaced by uniform [0, 1) noise of the same shape.
  if (np.attr("std")(x).cast<double>() == 0.0) {
    x = np_random().attr("uniform")(0.0, 1.0, shape_of(x));
  }
  py::object context = self.attr("abstract_weight_shaping")(x);
  // Divides in place by max |value| + 1e-5, which keeps every weight strictly inside (-1, 1); a
  // maximum of 4 divides by 4.00001.
  if (is_f64_c(context) && py::reinterpret_borrow<py::array>(context).writeable() &&
      py::reinterpret_borrow<py::array>(context).size() > 0) {
    VecMap v = vec(context);
    v /= v.cwiseAbs().maxCoeff() + 1e-05;
    return context;
  }
  // Other dtypes, read-only or empty arrays: numpy's own in-place division
  // (and its error for the maximum of an empty array).
  py::object scale = np.attr("max")(np.attr("abs")(context)).attr("__add__")(py::float_(1e-05));
  return context.attr("__itruediv__")(scale);
}

}  // namespace

py::object gws_new(const py::handle &input_size, const py::handle &output_size) {
  return global("GeometricWeightShaping")(input_size, output_size);
}

py::object gws_weight_shaping(const py::handle &self, const py::handle &x) {
  return self.attr("weight_shaping")(x);
}

py::object gws_anisotropy_measurement(const py::handle &self, const py::handle &x) {
  return self.attr("anisotropy_measurement")(x);
}

py::object gws_ame_encoder(const py::handle &self, const py::handle &x) {
  return self.attr("AME_Encoder")(x);
}

void register_geometric_weight_shaping(py::module_ &m) {
  // dynamic_attr lets __init__ and Python code store input_size, output_size and other attributes
  // on each instance.
  py::class_<GeometricWeightShaping> cls(m, "GeometricWeightShaping", py::dynamic_attr());
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, py::object input_size, py::object output_size) {
        py::object self = construct_self<GeometricWeightShaping>(v_h);
        self.attr("input_size") = input_size;
        self.attr("output_size") = output_size;
      },
      py::detail::is_new_style_constructor(), py::arg("input_size"), py::arg("output_size"));
  // type is accepted but ignored by weight_shaping.
  cls.def("weight_shaping", &weight_shaping, py::arg("x"), py::arg("type") = py::none());
  cls.def("abstract_weight_shaping", &abstract_weight_shaping, py::arg("x"));
  cls.def("spectral_signature", &spectral_signature, py::arg("x"), py::arg("structured_noise"),
          py::arg("k") = 5);
  cls.def("spectral_similarity", &spectral_similarity, py::arg("a"), py::arg("b"),
          py::arg("structured_noise"));
  cls.def("anisotropy_measurement", &anisotropy_measurement, py::arg("x"));
  cls.def("eigenvalue_encoder", &eigenvalue_encoder, py::arg("x"));
  cls.def("AME_Encoder", &ame_encoder, py::arg("x"));
}

}  // namespace vt
