// Dense.multi_modal_linear_transformation: x . W + b, with the layer's
// tolerant handling of inputs that do not fit its weights: a narrower input
// trims W for good, and two fallback products cut x, W and b to fitting
// leading blocks (the last one scaled by the performance score).
#include "core/eigen.hpp"  // first: compiler settings for Eigen

#include <pybind11/numpy.h>

#include "core/arrays.hpp"
#include "core/errors.hpp"
#include "models/dense.hpp"
#include "models/geometric_weight_shaping.hpp"
#include "models/method_calls.hpp"
#include "models/text_numbers.hpp"

namespace vt {
namespace {

// Turns a new reference from the C API into an owned object; a null result means Python has set an
// error, so it is rethrown as py::error_already_set, which the catch blocks of dense_linear and
// path_three then test.
py::object steal(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Raises IndexError when the array has fewer than i+1 dimensions; path_two and path_three rely on
// that error to fall through to their next case.
py::object shape_at(const py::handle &obj, int i) { return py::tuple(obj.attr("shape"))[i]; }

py::slice upto(const py::handle &n) { return py::slice(py::none(), py::reinterpret_borrow<py::object>(n), py::none()); }

py::object cut1(const py::handle &obj, const py::handle &n) { return obj[upto(n)]; }

// Leading block obj[:r, :c]; numpy clips slice ends, so a bound larger than the axis keeps the
// whole axis.
py::object cut2(const py::handle &obj, const py::handle &r, const py::handle &c) {
  return obj[py::make_tuple(upto(r), upto(c))];
}

py::object add(const py::handle &a, const py::handle &b) {
  return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// Uses the @ operator, so numpy's matmul shape rules and errors apply.
py::object matmul(const py::handle &a, const py::handle &b) {
  return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

// x . W + b natively, for float64 C-contiguous operands of fitting shapes.
bool native_affine(const py::handle &x, const py::handle &W, const py::handle &b, py::object &out) {
  // Returns false rather than raising on any unsupported dtype, layout or shape, so that path_one
  // falls back to numpy's own x @ W + b.
  if (!is_f64_c(x) || !is_f64_c(W) || !is_f64_c(b)) return false;
  auto xa = py::reinterpret_borrow<py::array>(x);
  auto wa = py::reinterpret_borrow<py::array>(W);
  auto ba = py::reinterpret_borrow<py::array>(b);
  if (wa.ndim() != 2) return false;
  const py::ssize_t r = wa.shape(0), o = wa.shape(1);
  // The bias may be a (1, o) row or an (o,) vector.
  bool bias_row = ba.ndim() == 2 && ba.shape(0) == 1 && ba.shape(1) == o;
  bool bias_vec = ba.ndim() == 1 && ba.shape(0) == o;
  if (!bias_row && !bias_vec) return false;
  py::ssize_t n;
  std::vector<py::ssize_t> shape;
  if (xa.ndim() == 2 && xa.shape(1) == r) {
    n = xa.shape(0);
    shape = {n, o};
  } else if (xa.ndim() == 1 && xa.shape(0) == r) {
    n = 1;
    shape = bias_row ? std::vector<py::ssize_t>{1, o} : std::vector<py::ssize_t>{o};
  } else {
    return false;
  }
  Array result(shape);
  MatMap z(result.mutable_data(), n, o);
  CMatMap X(static_cast<const double *>(xa.data()), n, r);
  // noalias is valid because result was freshly allocated and cannot overlap x or W.
  z.noalias() = X * cmat(wa);
  z.rowwise() += cvec(ba).transpose();
  out = std::move(result);
  return true;
}

py::object path_one(const py::handle &x, const py::handle &W, const py::handle &b) {
  py::object out;
  if (native_affine(x, W, b, out)) return out;
  return add(matmul(x, W), b);
}

// Uses W[:cols, :rows] with cols = x.shape[1] and rows = x.shape[0]: x (2, 3), W (5, 4) gives
// sub_w (3, 2), z (2, 2), plus b[:3, :2]. A 1-D x raises here and moves on to path_three.
py::object path_two(const py::handle &x, const py::handle &W, const py::handle &b) {
  py::object cols = shape_at(x, 1), rows = shape_at(x, 0);
  py::object sub_w = cut2(W, cols, rows);
  py::object sub_z = matmul(x, sub_w);
  return add(sub_z, cut2(b, cols, rows));
}

// Last resort, and the only path scaled by perf_score. It first tries path_two's product. If that
// fails, it tries x[:, :W.shape[0]] @ W[:x.shape[1]]. If that indexing fails too, as it does for a
// 1-D x, it uses x[:W.shape[0]] @ W[:x.shape[0]]. The bias is cut to sub_z's leading block, or to
// its first sub_z.shape[0] entries when a two-index cut fails. Any error left over propagates to
// the caller.
py::object path_three(const py::handle &x, const py::handle &W, const py::handle &b,
                      const py::handle &perf_score) {
  py::object sub_z;
  try {
    sub_z = matmul(x, cut2(W, shape_at(x, 1), shape_at(x, 0)));
  } catch (py::error_already_set &e) {
    // Errors that is_exception rejects are rethrown unchanged instead of triggering a fallback.
    if (!is_exception(e)) throw;
    py::object sub_x, weight;
    try {
      py::slice all{py::none(), py::none(), py::none()};
      sub_x = x[py::make_tuple(all, upto(shape_at(W, 0)))];
      weight = cut1(W, shape_at(x, 1));
    } catch (py::error_already_set &e2) {
      if (!is_exception(e2)) throw;
      sub_x = cut1(x, shape_at(W, 0));
      weight = cut1(W, shape_at(x, 0));
    }
    sub_z = matmul(sub_x, weight);
  }
  py::object sub_b;
  try {
    sub_b = cut2(b, shape_at(sub_z, 0), shape_at(sub_z, 1));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    sub_b = cut1(b, shape_at(sub_z, 0));
  }
  return steal(PyNumber_Multiply(add(sub_z, sub_b).ptr(), perf_score.ptr()));
}

}  // namespace

py::object dense_linear(const py::object &self, const py::object &x_in,
                        const py::object &perf_score) {
  bool native = false;
  // native tells whether _sanitize_string_chars is the built-in one; if so, only text input is
  // sanitized here, otherwise the Python override receives every input.
  py::object clean = bound_method(self, "_sanitize_string_chars", Method::DenseSanitize, native);
  py::object x = native ? (is_text_input(x_in) ? sanitize_string_chars(x_in) : x_in) : clean(x_in);
  py::object W = self.attr("W");
  py::object w_rows;
  // Inputs with fewer than 2 dimensions skip this block; w_rows is assigned only once ndim >= 2
  // holds, through short-circuit evaluation.
  if (x.attr("ndim").cast<long long>() >= 2 && !shape_at(x, 1).equal(w_rows = shape_at(W, 0))) {
    py::object v1 = shape_at(x, 0), v2 = shape_at(x, 1);
    // Only a narrower input changes W (for good); the cut of a wider one would
    // keep every row, so W stays the very same array.
    const int narrower = PyObject_RichCompareBool(v2.ptr(), w_rows.ptr(), Py_LT);
    // A failing comparison leaves a Python error set, which is raised here.
    if (narrower < 0) throw py::error_already_set();
    if (narrower == 1) {
      try {
        // If slicing W raises, a GeometricWeightShaping(v2, v1) is built instead; it is kept in
        // special_weight, and its weight_shaping(x) output becomes W.
        W = cut1(W, v2);
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        py::object shaper = gws_new(v2, v1);
        self.attr("special_weight") = shaper;
        W = gws_weight_shaping(shaper, x);
      }
      // The narrowed W is stored on the layer, so later calls start from it.
      self.attr("W") = W;
    }
  }
  py::object b = self.attr("b");
  // The three products are tried in order; each error that is_exception accepts moves on to the
  // next path.
  try {
    return path_one(x, W, b);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
  try {
    return path_two(x, W, b);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
  return path_three(x, W, b, perf_score);
}

}  // namespace vt
