/*
 * Native float64 loops over caller-owned buffers. relu and its derivative are Eigen selects.
 * sigmoid is a scalar loop that reports overflow. softmax_rows is a row-major block pass that
 * refuses empty or non-finite input.
 */
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/activation_kernels.hpp"

#include <cmath>

namespace vt::kern {

void relu(const double *in, double *out, Eigen::Index n) {
  Eigen::Map<const Eigen::ArrayXd> x(in, n);
  // x != x holds only for NaN, so NaN passes through instead of becoming 0.
  Eigen::Map<Eigen::ArrayXd>(out, n) = (x > 0.0 || x != x).select(x, 0.0);
}

void relu_derivative(const double *in, double *out, Eigen::Index n) {
  Eigen::Map<const Eigen::ArrayXd> x(in, n);
  Eigen::Map<Eigen::ArrayXd>(out, n) = (x > 0.0).cast<double>();
}

bool sigmoid(const double *in, double *out, Eigen::Index n) {
  bool overflow = false;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double e = std::exp(-in[i]);
    // Only an infinite exp of a finite input counts; in = -inf gives inf without being flagged.
    if (std::isinf(e) && std::isfinite(in[i])) overflow = true;
    out[i] = 1.0 / (1.0 + e);
  }
  return !overflow;
}

bool softmax_rows(const double *in, double *out, Eigen::Index rows, Eigen::Index cols) {
  if (rows == 0 || cols == 0) return false;
  using RowMat = Eigen::Array<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMat> x(in, rows, cols);
  // Non-finite input is rejected before anything is written, so the caller can fall back with out
  // untouched.
  if (!x.isFinite().all()) return false;
  Eigen::Map<RowMat> y(out, rows, cols);
  y = (x.colwise() - x.rowwise().maxCoeff()).exp();
  y.colwise() /= y.rowwise().sum();
  return true;
}

}  // namespace vt::kern
