// Layer normalisation (with and without its statistics) and inverted dropout.
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Only Python floats and ints count as plain reals, so numpy scalars and arrays send the caller
// down the numpy road.
bool plain_real(const py::handle &v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

// x (..., N) with a per-feature scale and shift of length N: the native road.
bool rows_fast(const py::handle &x, const py::handle &scale, const py::handle &shift) {
  // Only C-contiguous float64 arrays qualify, and scale and shift must be 1-D and as long as x's
  // last axis. For example, x (4, 8) with scale (8,) passes, while scale (1, 8) falls back; a 0-d
  // x has no feature axis and is refused.
  if (!is_f64c(x) || !is_f64c(scale) || !is_f64c(shift)) return false;
  Shape xs = shape_of(x);
  if (xs.empty()) return false;
  Shape ss = shape_of(scale), hs = shape_of(shift);
  return ss.size() == 1 && hs.size() == 1 && ss[0] == xs.back() && hs[0] == xs.back();
}

py::tuple stats_numpy(const py::handle &x) {
  // keepdims keeps a trailing axis of length 1, so mean and variance broadcast back against x.
  py::object mean = x.attr(KEY("mean"))(py::arg("axis") = -1, py::arg("keepdims") = true);
  py::object var = x.attr(KEY("var"))(py::arg("axis") = -1, py::arg("keepdims") = true);
  return py::make_tuple(mean, var);
}

}  // namespace

py::object layer_norm(const py::handle &x, const py::handle &scale, const py::handle &shift) {
  if (rows_fast(x, scale, shift)) {
    Shape xs = shape_of(x);
    // R counts the rows of length N, so x (2, 3, 5) gives N 5 and R 6; when N is zero, R is set to
    // zero so nothing is divided by it.
    const Index N = xs.back(), R = N == 0 ? 0 : numel(xs) / N;
    py::array out = new_f64(xs);
    auto xa = py::reinterpret_borrow<py::array>(x);
    auto sa = py::reinterpret_borrow<py::array>(scale);
    auto ha = py::reinterpret_borrow<py::array>(shift);
    {
      // The kernel runs with the GIL released; the guard is given the input's size in bytes.
      NoGil nogil(R * N * 8);
      tfk::layer_norm_plain(cptr(xa), cptr(sa), cptr(ha), R, N, ptr(out));
    }
    return out;
  }
  // The numpy road fixes epsilon at 1e-5 and multiplies by scale before dividing, in the same
  // order as the native formula.
  py::tuple st = stats_numpy(x);
  py::object t = py_sub(x, st[0]);
  t = py_mul(scale, t);
  t = py_div(t, np().attr(KEY("sqrt"))(py_add(st[1], py::float_(1e-5))));
  return py_add(t, shift);
}

py::tuple layer_norm_with_cache(const py::handle &x, const py::handle &scale,
                                const py::handle &shift, const py::handle &eps) {
  // eps must also be a Python float or int; any other eps is used as it is by numpy below.
  if (rows_fast(x, scale, shift) && plain_real(eps)) {
    Shape xs = shape_of(x);
    const Index N = xs.back(), R = N == 0 ? 0 : numel(xs) / N;
    // The statistics take x's shape with the last axis set to 1, matching the keepdims shape of
    // the numpy road.
    Shape ss = xs;
    ss.back() = 1;
    py::array out = new_f64(xs), mean = new_f64(ss), var = new_f64(ss);
    auto xa = py::reinterpret_borrow<py::array>(x);
    auto sa = py::reinterpret_borrow<py::array>(scale);
    auto ha = py::reinterpret_borrow<py::array>(shift);
    const double e = as_double(eps);
    // With N zero, out has no elements, so the kernel is skipped and only the statistics are
    // filled.
    if (N == 0) {
      // Statistics of empty rows are NaN, as numpy reports them.
      const Index rows = numel(ss);
      for (Index i = 0; i < rows; ++i) ptr(mean)[i] = ptr(var)[i] = std::nan("");
    } else {
      NoGil nogil(R * N * 8);
      tfk::layer_norm_cache(cptr(xa), cptr(sa), cptr(ha), R, N, e, ptr(out), ptr(mean), ptr(var));
    }
    return py::make_tuple(out, mean, var);
  }
  py::tuple st = stats_numpy(x);
  py::object x_hat = py_div(py_sub(x, st[0]), np().attr(KEY("sqrt"))(py_add(st[1], eps)));
  py::object out = py_add(py_mul(x_hat, scale), shift);
  return py::make_tuple(out, st[0], st[1]);
}

py::tuple dropout(const py::handle &x, const py::handle &rate, const py::handle &training,
                  const py::handle &alpha) {
  // Skipped dropout hands back the input itself and allocates nothing.
  if (!truthy(training) || py_eq(rate, py::float_(0.0))) return py::make_tuple(x, py::none());
  // When alpha is given, it scales the rate: rate 0.2 with alpha 0.5 gives 0.1.
  py::object eff = alpha.is_none() ? py::reinterpret_borrow<py::object>(rate) : py_mul(rate, alpha);
  if (py_eq(eff, py::float_(0.0))) return py::make_tuple(x, py::none());

  py::tuple shape = x.attr(KEY("shape"));
  // The uniform draws are made before either road is chosen, so both roads take the same numbers
  // from numpy's global generator.
  py::object u = np().attr(KEY("random")).attr(KEY("rand"))(*shape);
  if (is_f64c(x) && plain_real(eff) && is_f64c(u)) {
    const double e = as_double(eff);
    Shape xs = shape_of(x);
    py::array out = new_f64(xs);
    py::array mask = new_f32(xs);
    auto xa = py::reinterpret_borrow<py::array>(x);
    auto ua = py::reinterpret_borrow<py::array>(u);
    tfk::dropout_apply(cptr(xa), cptr(ua), e, ptr(out), static_cast<float *>(mask.mutable_data()),
                       numel(xs));
    return py::make_tuple(out, mask);
  }
  // As on the native road, an element is kept only where u exceeds eff, and the mask is float32.
  py::object mask = np().attr(KEY("greater"))(u, eff).attr(KEY("astype"))(np().attr(KEY("float32")));
  py::object out = py_div(py_mul(x, mask), py_sub(py::float_(1.0), eff));
  return py::make_tuple(out, mask);
}

}  // namespace vt::tf
