/*
 * Shared numeric helpers for the geometry scores. Each py:: entry point tests for a float64
 * ndarray of one or two axes, gets a C-contiguous buffer through f64_c and computes with Eigen.
 * Any other input is handed unchanged to numpy, so results and errors stay numpy's. Gradients use
 * unit spacing with one-sided ends, and results leave through to_py as new arrays. Both eigenvalue
 * routines finish in lower_eigenvalues, which reads only the lower triangle.
 */
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/geometry_common.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"

namespace vt::geo {

// The empty check runs first, so an empty sample returns 0.0 even when the kernels are on.
py::object ame_shortcut(const py::object &X) {
  if (py::len(X) == 0) {
    print_line("[!] X size is 0, AME Will be replaced by minimum confidence threshold");
    return py::float_(0.0);
  }
  // Only a 2-D sample reaches the kernel; other ranks fall through to the null object so the
  // caller computes the score.
  if (opt_available() && py::reinterpret_borrow<py::array>(X).ndim() == 2) {
    return kernel("optimized_ame_encoder")(as_f64(X));
  }
  return py::object();
}

void raise_gradient_too_small() {
  raise(PyExc_ValueError,
        "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
        "elements are required.");
}

void raise_linalg_error(const std::string &text) {
  py::object err = numpy().attr("linalg").attr("LinAlgError");
  raise(err, text);
}

py::array to_py(const Eigen::VectorXd &v) {
  Array out({static_cast<py::ssize_t>(v.size())});
  VecMap(out.mutable_data(), v.size()) = v;
  return out;
}

py::array to_py(const RowMatrix &m) {
  Array out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
  MatMap(out.mutable_data(), m.rows(), m.cols()) = m;
  return out;
}

// Tests type, dtype and rank only; a strided layout still passes, which is why readers go through
// f64_c before touching data().
bool is_f64_array(const py::handle &x, int min_ndim, int max_ndim) {
  if (!py::isinstance<py::array>(x)) return false;
  auto arr = py::reinterpret_borrow<py::array>(x);
  if (!arr.dtype().is(py::dtype::of<double>())) return false;
  auto nd = arr.ndim();
  return nd >= min_ndim && nd <= max_ndim;
}

py::array f64_c(const py::handle &x) {
  if (is_f64_c(x)) return py::reinterpret_borrow<py::array>(x);
  return as_f64(x);
}

// ---------------------------------------------------------------- gradients

Eigen::VectorXd gradient_1d(const double *v, Eigen::Index n, Eigen::Index stride) {
  // The stride lets a column or other evenly spaced run be read in place. Example: v = [1, 4, 9,
  // 16] gives [3, 4, 6, 7]: the ends are 4 - 1 and 16 - 9, the inside (9 - 1) / 2 and (16 - 4) /
  // 2. With n == 2 the loop never runs and both entries are the same difference.
  if (n < 2) raise_gradient_too_small();
  Eigen::VectorXd g(n);
  g[0] = v[stride] - v[0];
  for (Eigen::Index i = 1; i + 1 < n; ++i) g[i] = (v[(i + 1) * stride] - v[(i - 1) * stride]) / 2.0;
  g[n - 1] = v[(n - 1) * stride] - v[(n - 2) * stride];
  return g;
}

RowMatrix gradient_axis0(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index r = x.rows();
  if (r < 2) raise_gradient_too_small();
  RowMatrix g(r, x.cols());
  g.row(0) = x.row(1) - x.row(0);
  for (Eigen::Index i = 1; i + 1 < r; ++i) g.row(i) = (x.row(i + 1) - x.row(i - 1)) / 2.0;
  g.row(r - 1) = x.row(r - 1) - x.row(r - 2);
  return g;
}

// The interior is formed in one step by subtracting the matrix shifted by two columns; it is
// skipped when there are only two columns.
RowMatrix gradient_axis1(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index c = x.cols();
  if (c < 2) raise_gradient_too_small();
  RowMatrix g(x.rows(), c);
  g.col(0) = x.col(1) - x.col(0);
  if (c > 2) g.middleCols(1, c - 2) = (x.rightCols(c - 2) - x.leftCols(c - 2)) / 2.0;
  g.col(c - 1) = x.col(c - 1) - x.col(c - 2);
  return g;
}

// Adds the squared terms without building the gradient. Example: a single column [0, 2, 6] gives
// ends 2 and 4 and interior (6 - 0) / 2 = 3, so 4 + 16 + 9 = 29.
double gradient_norm_sq_axis0(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index r = x.rows();
  if (r < 2) raise_gradient_too_small();
  double s = (x.row(1) - x.row(0)).squaredNorm() + (x.row(r - 1) - x.row(r - 2)).squaredNorm();
  if (r > 2) s += ((x.bottomRows(r - 2) - x.topRows(r - 2)) / 2.0).squaredNorm();
  return s;
}

double gradient_norm_sq_axis1(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index c = x.cols();
  if (c < 2) raise_gradient_too_small();
  double s = (x.col(1) - x.col(0)).squaredNorm() + (x.col(c - 1) - x.col(c - 2)).squaredNorm();
  if (c > 2) s += ((x.rightCols(c - 2) - x.leftCols(c - 2)) / 2.0).squaredNorm();
  return s;
}

py::object np_gradient(const py::handle &x) {
  if (is_f64_array(x, 1, 1)) {
    py::array a = f64_c(x);
    Eigen::VectorXd g = gradient_1d(static_cast<const double *>(a.data()), a.shape(0));
    return to_py(g);
  }
  if (is_f64_array(x, 2, 2)) {
    py::array a = f64_c(x);
    CMatMap m = cmat(a);
    // Both axes are checked before either gradient is built, so a 1 x n or n x 1 array raises
    // without partial work.
    if (m.rows() < 2 || m.cols() < 2) raise_gradient_too_small();
    return py::make_tuple(to_py(gradient_axis0(m)), to_py(gradient_axis1(m)));
  }
  return numpy().attr("gradient")(x);
}

py::object np_gradient_axis(const py::handle &x, int axis) {
  if (is_f64_array(x, 1, 1) && (axis == 0 || axis == -1)) {
    py::array a = f64_c(x);
    return to_py(gradient_1d(static_cast<const double *>(a.data()), a.shape(0)));
  }
  if (is_f64_array(x, 2, 2) && axis >= -2 && axis <= 1) {
    py::array a = f64_c(x);
    CMatMap m = cmat(a);
    if (axis == 0 || axis == -2) return to_py(gradient_axis0(m));
    return to_py(gradient_axis1(m));
  }
  return numpy().attr("gradient")(x, py::arg("axis") = axis);
}

// Python slicing: a smaller array yields a smaller block and a 1-D input raises numpy's indexing
// error; ravel then flattens row by row.
py::object top_left_block_flat(const py::handle &x) {
  py::slice ten{py::none(), py::int_(10), py::none()};
  py::object block = x[py::make_tuple(ten, ten)];
  return numpy().attr("ravel")(block);
}

namespace {

Eigen::VectorXd abs_of(const py::handle &g) {
  py::array a = as_f64(g);
  return cvec(a).cwiseAbs();
}

// Absolute values of the gradient of the flattened top-left block.
Eigen::VectorXd block_fallback(const py::handle &x) {
  // Mirrors x[:10, :10] followed by ravel: up to ten entries from each of up to ten rows, row
  // after row, then a 1-D gradient, which still raises if the block holds fewer than two values.
  if (is_f64_array(x, 2, 2)) {
    py::array a = f64_c(x);
    CMatMap m = cmat(a);
    const Eigen::Index r = std::min<Eigen::Index>(m.rows(), 10);
    const Eigen::Index c = std::min<Eigen::Index>(m.cols(), 10);
    Eigen::VectorXd flat(r * c);
    for (Eigen::Index i = 0; i < r; ++i) flat.segment(i * c, c) = m.row(i).head(c).transpose();
    return gradient_1d(flat.data(), flat.size()).cwiseAbs();
  }
  py::object block = top_left_block_flat(x);
  return abs_of(np_gradient(block));
}

}  // namespace

// Native paths come first; an axis shorter than two points routes to block_fallback instead of
// raising. Each 2-D value is the square root of a summed squared gradient.
Eigen::VectorXd gradient_norms_block_fallback(const py::handle &x) {
  if (is_f64_array(x, 2, 2)) {
    py::array a = f64_c(x);
    CMatMap m = cmat(a);
    if (m.rows() >= 2 && m.cols() >= 2) {
      Eigen::VectorXd val(2);
      val[0] = std::sqrt(gradient_norm_sq_axis0(m));
      val[1] = std::sqrt(gradient_norm_sq_axis1(m));
      return val;
    }
    return block_fallback(x);
  }
  if (is_f64_array(x, 1, 1)) {
    py::array a = f64_c(x);
    if (a.shape(0) >= 2) {
      return gradient_1d(static_cast<const double *>(a.data()), a.shape(0)).cwiseAbs();
    }
    return block_fallback(x);
  }
  py::object gradient;
  try {
    gradient = numpy().attr("gradient")(x);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    return block_fallback(x);
  }
  // Multi-axis input gives one array per axis; each becomes its Euclidean norm, in axis order.
  if (py::isinstance<py::tuple>(gradient) || py::isinstance<py::list>(gradient)) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(gradient);
    Eigen::VectorXd val(static_cast<Eigen::Index>(py::len(seq)));
    Eigen::Index i = 0;
    for (py::handle g : seq) {
      py::array a = as_f64(g);
      val[i++] = cvec(a).norm();
    }
    return val;
  }
  return abs_of(gradient);
}

// ---------------------------------------------------------------- norms

Eigen::VectorXd row_norms(const Eigen::Ref<const RowMatrix> &x) { return x.rowwise().norm(); }

double mean(const Eigen::Ref<const Eigen::VectorXd> &v) {
  // An empty vector gives NaN instead of dividing by zero, as numpy's mean of an empty array does.
  if (v.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  return v.sum() / static_cast<double>(v.size());
}

double pop_std(const Eigen::Ref<const Eigen::VectorXd> &v) {
  if (v.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  const double mu = mean(v);
  // Divisor n, numpy's default ddof = 0: for [1, 3] the mean is 2 and the result is sqrt((1 + 1) /
  // 2) = 1.
  return std::sqrt((v.array() - mu).square().sum() / static_cast<double>(v.size()));
}

double mean_last_axis_norm(const py::handle &x) {
  if (is_f64_array(x, 1, 1)) {
    py::array a = f64_c(x);
    return cvec(a).norm();
  }
  if (is_f64_array(x, 2, 2)) {
    py::array a = f64_c(x);
    return mean(row_norms(cmat(a)));
  }
  py::object np = numpy();
  py::object norms = np.attr("linalg").attr("norm")(x, py::arg("axis") = -1);
  return np.attr("mean")(norms).cast<double>();
}

// ---------------------------------------------------------------- spectrum

RowMatrix covariance(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index n = x.rows();
  Eigen::RowVectorXd mu = x.colwise().sum() / static_cast<double>(n);
  RowMatrix centered = x.rowwise() - mu;
  RowMatrix cov(x.cols(), x.cols());
  cov.noalias() = centered.transpose() * centered;
  // With one row every centred value is 0, so each entry is 0 / 0, that is NaN.
  cov /= static_cast<double>(n - 1);
  return cov;
}

namespace {

// Eigenvalues of a column-major matrix whose lower triangle is set.
Eigen::VectorXd lower_eigenvalues(const Eigen::MatrixXd &m) {
  const Eigen::Index n = m.rows();
  // Only the lower triangle is tested, since that is all the solver reads; non-finite values above
  // the diagonal do not trigger the NaN result.
  if (!m.triangularView<Eigen::Lower>().toDenseMatrix().allFinite()) {
    return Eigen::VectorXd::Constant(n, std::numeric_limits<double>::quiet_NaN());
  }
  if (n == 0) return Eigen::VectorXd(0);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) raise_linalg_error("Eigenvalues did not converge");
  return solver.eigenvalues();
}

}  // namespace

Eigen::VectorXd eigvalsh(const Eigen::Ref<const RowMatrix> &sym) {
  return lower_eigenvalues(Eigen::MatrixXd(sym));
}

Eigen::VectorXd covariance_eigvalsh(const Eigen::Ref<const RowMatrix> &x) {
  const Eigen::Index n = x.rows();
  Eigen::RowVectorXd mu = x.colwise().sum() / static_cast<double>(n);
  RowMatrix centered = x.rowwise() - mu;
  // rankUpdate adds alpha * A * A^T into the lower triangle only, with A the transposed centred
  // data and alpha 1 / (n - 1). This matches covariance() without forming the upper half.
  Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(x.cols(), x.cols());
  lower.selfadjointView<Eigen::Lower>().rankUpdate(centered.transpose(),
                                                   1.0 / static_cast<double>(n - 1));
  return lower_eigenvalues(lower);
}

}  // namespace vt::geo
