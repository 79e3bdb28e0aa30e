// Native step kernels of the LSTM engine: the gated cell step, backpropagation
// through time, Monte-Carlo dropout passes, the linear head and the reductions
// that mirror numpy's. Plain C++ on float64 row-major buffers; no Python types,
// so every function here may run without the GIL.
#pragma once
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <cstddef>
#include <vector>

namespace vt::lstm {

using Index = Eigen::Index;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;

// The cell's weights: W (4H, I+H) row-major, b (4H).
struct Weights {
  const double *W;
  const double *b;
  Index I;
  Index H;
};

// 1 / (1 + exp(-clip(x, -500, 500))).
double sigmoid(double x);

// Per-step values of one clean forward pass, each a T-row row-major buffer.
// `xh` rows are I+H wide, every other buffer H wide.
struct Trace {
  Index T = 0, I = 0, H = 0;
  std::vector<double> xh, h_prev, c_prev, f, i, g, o, c_new, tanh_c;
  void resize(Index t, Index in, Index hid);
};

// Clean forward pass over T shaped steps X (T, I). h0/c0 (length H) may be
// null for zeros. Writes hs and cs (T, H); `trace` (may be null) receives every
// per-step value. The new cell state is clipped to [-10, 10].
void cell_forward(const Weights &w, const double *X, Index T, const double *h0, const double *c0,
                  double *hs, double *cs, Trace *trace);

// Read-only pointers to the values of one cached step that the backward pass needs.
struct StepRef {
  const double *c_prev, *f, *i, *g, *o, *tanh_c, *xh;
};

// Backpropagation through time over steps T-1 ... 0. `dhs` row t (H wide, row
// stride `dhs_stride`) is the gradient arriving at hs[t]. dh/dc (length H) carry
// in the gradients from beyond the last step and return those at step 0.
// dW (4H, I+H) and db (4H) are accumulated into (zero them first); dx (T, I)
// is written when not null.
void cell_backward(const Weights &w, const std::vector<StepRef> &steps, const double *dhs,
                   Index dhs_stride, double *dh, double *dc, double *dW, double *db, double *dx);

// Step references into a Trace.
std::vector<StepRef> trace_steps(const Trace &tr);

// n dropout passes run in lockstep over X (T, I): the cell state is not
// clipped, h is multiplied by (u > p) * inv_keep after every step, with u the
// uniforms (n, T, H) in pass/step/unit order. out (n, T) receives element 0 of
// h·Wy[0]ᵀ + by0 at every step of every pass.
void mc_passes(const Weights &w, const double *Wy0, double by0, const double *X, Index T, Index n,
               const double *u, double p, double inv_keep, double *out);

// numpy's pairwise summation of n values spaced by `stride`.
double pairwise_sum(const double *a, Index n, Index stride = 1);

// Column means and population deviations of a row-major (n, T) block, summed
// row by row in order as numpy reduces over the first axis.
void column_mean_std(const double *a, Index n, Index T, double *mean, double *std);

// Sum of squared entries.
double sum_sq(const double *a, Index n);

}  // namespace vt::lstm
