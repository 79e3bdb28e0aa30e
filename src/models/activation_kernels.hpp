// Native element-wise kernels behind `Activation` (float64 buffers), shared
// with the other models.
//
// C++ API (namespace vt::kern); `n` counts elements, buffers may not overlap
// unless noted:
//   void relu(const double *in, double *out, Eigen::Index n)
//       out = max(0, in); NaN stays NaN (numpy's maximum). in == out allowed.
//   void relu_derivative(const double *in, double *out, Eigen::Index n)
//       out = 1.0 where in > 0, else 0.0 (NaN gives 0.0). in == out allowed.
//   bool sigmoid(const double *in, double *out, Eigen::Index n)
//       out = 1 / (1 + exp(-in)), no clipping. Returns false when some
//       exp(-in) overflowed (numpy would warn); out is complete either way.
//   bool softmax_rows(const double *in, double *out, Eigen::Index rows, Eigen::Index cols)
//       Row-wise softmax of a row-major block: exp(x - row max) / row sum,
//       no epsilon. Returns false, leaving out unspecified, when the block
//       holds a non-finite value, is empty or has an empty row (numpy's path
//       then gives the NaNs, warnings or errors).
#pragma once
#include "core/eigen.hpp"

namespace vt::kern {
void relu(const double *in, double *out, Eigen::Index n);
void relu_derivative(const double *in, double *out, Eigen::Index n);
bool sigmoid(const double *in, double *out, Eigen::Index n);
bool softmax_rows(const double *in, double *out, Eigen::Index rows, Eigen::Index cols);
}  // namespace vt::kern
