// MLP geometry and performance scores: AME (gradient along the last axis,
// with the single-column rule), anisotropy (block fallback) and the
// performance score that modulates every pass.
#include "core/eigen.hpp"  // first: compiler settings for Eigen

#include <pybind11/numpy.h>

#include <cmath>

#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/geometry_common.hpp"
#include "models/method_calls.hpp"
#include "models/mlp.hpp"
#include "models/pyclass.hpp"

namespace vt {
namespace {

constexpr double kEps = 1e-05;
constexpr double kTerm = 2.5e-06;

py::object steal(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool is_number(const py::handle &v) {
  return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) ||
         py::isinstance(v, numpy().attr("number"));
}

double array_mean(const py::handle &a) {
  if (geo::is_f64_array(a, 1, 32)) {
    py::array c = geo::f64_c(a);
    return geo::mean(cvec(c));
  }
  return to_double(numpy().attr("mean")(a));
}

// The two gate terms with the interpreter's arithmetic, for scores that are
// not plain numbers (its errors, e.g. None * float, are the interpreter's).
py::object generic_gates(const py::handle &ame, const py::handle &aniso) {
  py::object term = py::float_(kTerm);
  py::object gu = steal(PyNumber_Add(steal(PyNumber_Multiply(ame.ptr(), aniso.ptr())).ptr(),
                                     term.ptr()));
  py::object gc = steal(PyNumber_Add(
      steal(PyNumber_Subtract(py::float_(1.0).ptr(), ame.ptr())).ptr(), term.ptr()));
  return steal(PyNumber_Add(gu.ptr(), gc.ptr()));
}

}  // namespace

py::object mlp_ame_encoder(const py::object &self, const py::object &x) {
  (void)self;
  py::object np = numpy();
  py::object X = np.attr("asarray")(x);
  if (py::object early = geo::ame_shortcut(X)) return early;
  double x_mag = 0.0, grad_energy = 0.0;
  if (geo::is_f64_array(x, 2, 2)) {
    py::array a = geo::f64_c(x);
    CMatMap m = cmat(a);
    x_mag = geo::mean(geo::row_norms(m));
    if (m.cols() == 1) {
      // A single column: the gradient runs across the samples.
      Eigen::VectorXd col = m.col(0);
      grad_energy = geo::gradient_1d(col.data(), col.size()).norm();
    } else {
      grad_energy = geo::mean(geo::row_norms(geo::gradient_axis1(m)));
    }
  } else {
    py::object xs = x;
    if (py::object(py::tuple(xs.attr("shape"))[1]).equal(py::int_(1))) {
      xs = xs.attr("T").attr("flatten")();
    }
    py::object gradient;
    try {
      gradient = np.attr("gradient")(xs, py::arg("axis") = -1);
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      xs = xs.attr("reshape")(py::tuple(xs.attr("shape"))[0], -1);
      gradient = np.attr("gradient")(xs, py::arg("axis") = -1, py::arg("edge_order") = 1);
    }
    py::object norms = np.attr("linalg").attr("norm")(gradient, py::arg("axis") = -1);
    grad_energy = to_double(np.attr("mean")(norms));
    x_mag = geo::mean_last_axis_norm(X);
  }
  return py::float_(std::log1p(x_mag) * std::log1p(grad_energy));
}

py::object mlp_anisotropy_measurement(const py::object &self, const py::object &x) {
  (void)self;
  if (opt_available()) {
    py::object a = numpy().attr("asarray")(x);
    a = a.attr("reshape")(py::tuple(a.attr("shape"))[0], -1);
    return kernel("optimized_anisotropy")(as_f64(a));
  }
  Eigen::VectorXd val = geo::gradient_norms_block_fallback(x);
  return py::float_(geo::pop_std(val) + kEps / geo::mean(val) + kEps);
}

double mlp_performance_calculation(const py::object &self, const py::object &x,
                                   const py::object &AME_in, const py::object &anisotropy_in) {
  py::object AME = AME_in, anisotropy = anisotropy_in;
  double low_error = kEps, pred_quality = kEps;
  if (AME.is_none() && anisotropy.is_none()) {
    bool native = false;
    py::object fn = bound_method(self, "AME_Encoder", Method::MlpAme, native);
    AME = native ? mlp_ame_encoder(self, x) : fn(x);
    fn = bound_method(self, "anisotropy_measurement", Method::MlpAnisotropy, native);
    anisotropy = native ? mlp_anisotropy_measurement(self, x) : fn(x);
  }
  // The gates come first: a missing score fails here, before the counters
  // are read.
  const bool numeric = is_number(AME) && is_number(anisotropy);
  double gates = 0.0;
  py::object generic;
  if (numeric) {
    const double a = to_double(AME), an = to_double(anisotropy);
    gates = (a * an + kTerm) + ((1.0 - a) + kTerm);
  } else {
    generic = generic_gates(AME, anisotropy);
  }
  // The counters are the manager's arrays once bound: read them now. The
  // prediction counts are looked at only when the error counts are bound.
  py::object errors = self.attr("error_counts");
  if (!errors.is_none()) {
    py::object preds = self.attr("pred_counts");
    if (!preds.is_none()) {
      low_error = (1.0 - array_mean(errors)) + kTerm;
      pred_quality = array_mean(preds) + kTerm;
    }
  }
  double score;
  if (numeric) {
    score = (gates + low_error) + pred_quality;
  } else {
    py::object s = steal(PyNumber_Add(generic.ptr(), py::float_(low_error).ptr()));
    s = steal(PyNumber_Add(s.ptr(), py::float_(pred_quality).ptr()));
    score = to_double(s);
  }
  if (std::isnan(score) || std::isinf(score)) return 0.15;
  return score;
}

}  // namespace vt
