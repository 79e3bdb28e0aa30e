// Elementwise steps are written as numpy evaluates them (one rounding per
// operation), so contraction into fused multiply-adds is switched off here.
#pragma GCC optimize("fp-contract=off")

#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/transformer/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vt::tfk {
namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Map = Eigen::Map<RowMat>;
using CMap = Eigen::Map<const RowMat>;

// row_max returns this for any row that holds a NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// dst = a * b through Eigen's blocked product, which is the fastest choice
// even at the sizes of one attention head.
template <class Dst, class A, class B>
void product(Dst &&dst, const A &a, const B &b) {
  // noalias tells Eigen that dst overlaps neither operand, so it writes the product straight into
  // dst. Callers must therefore pass separate buffers.
  dst.noalias() = a * b;
}

// Per-thread scratch for layout changes (kernels may run without the GIL).
std::vector<double> &scratch(int slot, Index n) {
  // Each thread has four growable slots, never shrunk or cleared. project_heads uses slots 0 and
  // 1, and the weight and input gradients use slots 2 and 3. Contents are left over from earlier
  // calls, and one call must not use the same slot for two buffers.
  thread_local std::vector<double> buffers[4];
  auto &buf = buffers[slot];
  if (static_cast<Index>(buf.size()) < n) buf.resize(static_cast<size_t>(n));
  return buf;
}

// Row maximum that propagates NaN, as numpy's max.
double row_max(const double *a, Index n) {
  // An empty row gives -inf. The first NaN ends the scan and is returned.
  double m = -std::numeric_limits<double>::infinity();
  for (Index i = 0; i < n; ++i) {
    double v = a[i];
    if (std::isnan(v)) return kNaN;
    if (v > m) m = v;
  }
  return m;
}

// exp(v) to within about one unit in the last place, written without
// branches so that a row of them vectorises (the attention rows are the
// hottest exponentials of the model). Underflow gives exactly 0, overflow +inf,
// NaN stays NaN.
inline double vexp(double v) {
  // Clamping bounds the exponent. Inputs below -746 round to exactly 0, and inputs above 710
  // overflow to +inf.
  double x = v < -746.0 ? -746.0 : v;
  x = x > 710.0 ? 710.0 : x;
  // Round to the nearest integer with the 1.5 * 2^52 shift (|x| is small).
  const double t = x * 1.4426950408889634 + 6755399441055744.0;
  // k is x scaled to base 2 and rounded. r is what remains after subtracting k times the two-part
  // constant, small enough for the polynomial below.
  const double k = t - 6755399441055744.0;
  const double r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
  // This is Horner evaluation of the Taylor series of exp(r) up to r^13, with one rounding per
  // step because contraction is off.
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^k as two factors, each a normal number for every k in range.
  const std::int64_t ki = static_cast<std::int64_t>(k);
  // 2^k is built as 2^k1 times 2^k2 from exponent bits. Near the clamps a single factor would
  // leave the normal range; for example, k = -1076 splits into -538 and -538.
  const std::int64_t k1 = ki / 2, k2 = ki - k1;
  double s1, s2;
  const std::int64_t b1 = (k1 + 1023) << 52, b2 = (k2 + 1023) << 52;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  const double out = (p * s1) * s2;
  // v != v holds only for NaN, which is returned unchanged.
  return v != v ? v : out;
}

// One-axis numerical gradient with unit spacing (n >= 2).
void gradient_1d(const double *x, Index n, Index stride, double *g, Index gstride) {
  // Computes a unit-spacing gradient with one-sided differences at both ends, so x = [1, 4, 9]
  // gives [3, 4, 5]. stride and gstride let it walk a column of a larger array.
  g[0] = x[stride] - x[0];
  for (Index i = 1; i + 1 < n; ++i) g[i * gstride] = (x[(i + 1) * stride] - x[(i - 1) * stride]) / 2.0;
  g[(n - 1) * gstride] = x[(n - 1) * stride] - x[(n - 2) * stride];
}

}  // namespace

// Follows numpy's pairwise blocking. Fewer than 8 items use a plain loop, and up to 128 items use
// eight interleaved accumulators. Above that, the range splits at a multiple of 8 near the middle,
// so n = 300 splits into 144 and 156.
double pairwise_sum(const double *a, Index n, Index stride) {
  if (n < 8) {
    double res = 0.0;
    for (Index i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    Index i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

double pairwise_sum_sq(const double *a, Index n, Index stride) {
  if (n < 8) {
    double res = 0.0;
    for (Index i = 0; i < n; ++i) res += a[i * stride] * a[i * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride] * a[j * stride];
    Index i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) {
        double v = a[(i + j) * stride];
        r[j] += v * v;
      }
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride] * a[i * stride];
    return res;
  }
  Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum_sq(a, n2, stride) + pairwise_sum_sq(a + n2 * stride, n - n2, stride);
}

// n = 0 gives 0 / 0 = NaN. Adding 0.0 turns a -0.0 sum into +0.0.
double mean(const double *a, Index n) { return (0.0 + pairwise_sum(a, n)) / static_cast<double>(n); }

// Population standard deviation in two passes: the mean first, then the mean of the squared
// deviations.
double std_dev(const double *a, Index n) {
  double m = mean(a, n);
  std::vector<double> d(static_cast<size_t>(n));
  for (Index i = 0; i < n; ++i) {
    double t = a[i] - m;
    d[i] = t * t;
  }
  return std::sqrt((0.0 + pairwise_sum(d.data(), n)) / static_cast<double>(n));
}

// ---------------------------------------------------------------------------

void gather_add_pos(const double *tok, const double *pos, const std::int64_t *ids, Index B,
                    Index S, Index D, double *out) {
  // ids must already lie in [0, V), as wrap_ids leaves them; nothing is checked here.
  for (Index b = 0; b < B; ++b) {
    for (Index s = 0; s < S; ++s) {
      const double *t = tok + ids[b * S + s] * D;
      const double *p = pos + s * D;
      double *o = out + (b * S + s) * D;
      for (Index d = 0; d < D; ++d) o[d] = t[d] + p[d];
    }
  }
}

void add(const double *a, const double *b, double *out, Index n) {
  for (Index i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// Inverted dropout: a value survives when its uniform draw exceeds rate, and it is scaled by 1 /
// (1 - rate). With rate 0.2, a kept 1.0 becomes 1.25. mask records 1 or 0 per element so the
// backward step can reuse it.
void dropout_apply(const double *x, const double *u, double rate, double *out, float *mask,
                   Index n) {
  const double keep = 1.0 - rate;
  for (Index i = 0; i < n; ++i) {
    float m = u[i] > rate ? 1.0f : 0.0f;
    mask[i] = m;
    out[i] = (x[i] * static_cast<double>(m)) / keep;
  }
}

// Weight decay joins the gradient before the step. p = 1, g = 0.5, lr = 0.1 and wd = 0.01 give 1 -
// 0.051 = 0.949.
void apply_update(const double *p, const double *g, double lr, double wd, double *out, Index n) {
  for (Index i = 0; i < n; ++i) {
    double update = lr * (g[i] + wd * p[i]);
    out[i] = p[i] - update;
  }
}

void affine(const double *y, double a, double b, double *out, Index n) {
  for (Index i = 0; i < n; ++i) out[i] = y[i] * a + b;
}

void scale_inplace(double *a, double c, Index n) {
  for (Index i = 0; i < n; ++i) a[i] *= c;
}

// ---------------------------------------------------------------------------

void row_stats(const double *x, Index R, Index N, double *mean_out, double *var_out) {
  // Computes the per-row mean and population variance for rows of length N, both with pairwise
  // sums. sq is reused across rows.
  std::vector<double> sq(static_cast<size_t>(N));
  const double n = static_cast<double>(N);
  for (Index r = 0; r < R; ++r) {
    const double *row = x + r * N;
    double m = (0.0 + pairwise_sum(row, N)) / n;
    for (Index i = 0; i < N; ++i) {
      double t = row[i] - m;
      sq[i] = t * t;
    }
    mean_out[r] = m;
    var_out[r] = (0.0 + pairwise_sum(sq.data(), N)) / n;
  }
}

// out = (x - mean) / sqrt(var + eps) * scale + shift, with scale and shift of length N applied to
// every row. mean_out and var_out each receive R values.
void layer_norm_cache(const double *x, const double *scale, const double *shift, Index R,
                      Index N, double eps, double *out, double *mean_out, double *var_out) {
  row_stats(x, R, N, mean_out, var_out);
  for (Index r = 0; r < R; ++r) {
    const double *row = x + r * N;
    double *o = out + r * N;
    const double m = mean_out[r];
    const double sd = std::sqrt(var_out[r] + eps);
    for (Index i = 0; i < N; ++i) {
      double x_hat = (row[i] - m) / sd;
      o[i] = x_hat * scale[i] + shift[i];
    }
  }
}

// Same normalization with eps fixed at 1e-5, but it multiplies by scale before dividing. Its
// rounding can therefore differ from layer_norm_cache in the last bits.
void layer_norm_plain(const double *x, const double *scale, const double *shift, Index R,
                      Index N, double *out) {
  std::vector<double> mean_v(static_cast<size_t>(R)), var_v(static_cast<size_t>(R));
  row_stats(x, R, N, mean_v.data(), var_v.data());
  for (Index r = 0; r < R; ++r) {
    const double *row = x + r * N;
    double *o = out + r * N;
    const double sd = std::sqrt(var_v[r] + 1e-5);
    for (Index i = 0; i < N; ++i) {
      double t = row[i] - mean_v[r];
      t = scale[i] * t;
      t = t / sd;
      o[i] = t + shift[i];
    }
  }
}

// Either statistic may be null, and it is then recomputed from the row. dx is overwritten, not
// accumulated.
void layer_norm_backward(const double *d_out, const double *x, const double *scale,
                         const double *mean_in, const double *var_in, Index R, Index N,
                         double *dx) {
  std::vector<double> tmp(static_cast<size_t>(N)), dx_hat(static_cast<size_t>(N));
  const double n = static_cast<double>(N);
  for (Index r = 0; r < R; ++r) {
    const double *xr = x + r * N;
    const double *dr = d_out + r * N;
    double m;
    if (mean_in != nullptr) {
      m = mean_in[r];
    } else {
      m = (0.0 + pairwise_sum(xr, N)) / n;
    }
    double v;
    if (var_in != nullptr) {
      v = var_in[r];
    } else {
      // The variance is always taken about the row's own mean.
      double mm = (0.0 + pairwise_sum(xr, N)) / n;
      for (Index i = 0; i < N; ++i) {
        double t = xr[i] - mm;
        tmp[i] = t * t;
      }
      v = (0.0 + pairwise_sum(tmp.data(), N)) / n;
    }
    // eps is fixed at 1e-5 here, whatever value the forward call used.
    const double sd = std::sqrt(v + 1e-5);
    const double sd_m3 = std::pow(sd, -3.0);
    for (Index i = 0; i < N; ++i) dx_hat[i] = dr[i] * scale[i];
    // Builds dvar = sum(dx_hat * (x - m)) * -0.5 * sd^-3 and then dmean = sum(dx_hat) * (-1 / sd).
    // The final loop combines both with the direct term dx_hat / sd.
    for (Index i = 0; i < N; ++i) tmp[i] = ((dx_hat[i] * (xr[i] - m)) * -0.5) * sd_m3;
    const double dvar = 0.0 + pairwise_sum(tmp.data(), N);
    const double inv = -1.0 / sd;
    for (Index i = 0; i < N; ++i) tmp[i] = dx_hat[i] * inv;
    const double dmean = 0.0 + pairwise_sum(tmp.data(), N);
    double *o = dx + r * N;
    for (Index i = 0; i < N; ++i) {
      o[i] = (dx_hat[i] / sd + ((dvar * 2.0) * (xr[i] - m)) / n) + dmean / n;
    }
  }
}

// ---------------------------------------------------------------------------

void matmul(const double *A, const double *B, double *C, Index r, Index k, Index c) {
  // Row-major C (r, c) = A (r, k) times B (k, c).
  product(Map(C, r, c), CMap(A, r, k), CMap(B, k, c));
}

// C (r, c) = A (r, k) times B transposed, with B stored as (c, k).
void matmul_bt(const double *A, const double *B, double *C, Index r, Index k, Index c) {
  product(Map(C, r, c), CMap(A, r, k), CMap(B, c, k).transpose());
}

// C (k, c) = A transposed times B, with A stored as (r, k) and B as (r, c).
void matmul_at(const double *A, const double *B, double *C, Index r, Index k, Index c) {
  product(Map(C, k, c), CMap(A, r, k).transpose(), CMap(B, r, c));
}

// W is stored as (H, D, M). It is repacked into slot 0 as (D, H*M) so one product covers every
// head, and then each head's M columns are copied into the (B, H, S, M) output. With H = 2 and M =
// 3, W[h][d][m] lands in column 3h + m.
void project_heads(const double *x, const double *W, Index B, Index S, Index H, Index D,
                   Index M, double *out) {
  // One product for all heads: x (B*S, D) times W laid out as (D, H*M).
  const Index HM = H * M;
  auto &wall = scratch(0, D * HM);
  for (Index h = 0; h < H; ++h)
    for (Index d = 0; d < D; ++d)
      for (Index m = 0; m < M; ++m) wall[d * HM + h * M + m] = W[(h * D + d) * M + m];
  auto &tmp = scratch(1, B * S * HM);
  product(Map(tmp.data(), B * S, HM), CMap(x, B * S, D), CMap(wall.data(), D, HM));
  for (Index b = 0; b < B; ++b)
    for (Index s = 0; s < S; ++s)
      for (Index h = 0; h < H; ++h) {
        const double *src = tmp.data() + (b * S + s) * HM + h * M;
        double *dst = out + ((b * H + h) * S + s) * M;
        for (Index m = 0; m < M; ++m) dst[m] = src[m];
      }
}

// Moves (B, H, S, M) heads into (B, S, H*M) rows, with head h at columns h*M to h*M + M - 1.
// split_heads is its exact inverse.
void concat_heads(const double *heads, Index B, Index H, Index S, Index M, double *out) {
  const Index HM = H * M;
  for (Index b = 0; b < B; ++b)
    for (Index h = 0; h < H; ++h)
      for (Index s = 0; s < S; ++s) {
        const double *src = heads + ((b * H + h) * S + s) * M;
        double *dst = out + (b * S + s) * HM + h * M;
        for (Index m = 0; m < M; ++m) dst[m] = src[m];
      }
}

void split_heads(const double *concat, Index B, Index S, Index H, Index M, double *heads) {
  const Index HM = H * M;
  for (Index b = 0; b < B; ++b)
    for (Index h = 0; h < H; ++h)
      for (Index s = 0; s < S; ++s) {
        const double *src = concat + (b * S + s) * HM + h * M;
        double *dst = heads + ((b * H + h) * S + s) * M;
        for (Index m = 0; m < M; ++m) dst[m] = src[m];
      }
}

// For each batch and head, the scores are Q times K transposed times scale, clipped to [-50, 50],
// plus the mask. Each row then gets a softmax with 1e-8 added to its denominator, and output =
// weights times V. weights (B, H, S, S) ends up holding the softmax probabilities.
void attention(const double *Q, const double *K, const double *V, Index B, Index H, Index S,
               Index M, double scale, const Mask &mask, double *weights, double *output) {
  for (Index b = 0; b < B; ++b) {
    for (Index h = 0; h < H; ++h) {
      const Index bh = b * H + h;
      CMap q(Q + bh * S * M, S, M), k(K + bh * S * M, S, M), v(V + bh * S * M, S, M);
      double *w = weights + bh * S * S;
      product(Map(w, S, S), q, k.transpose());
      for (Index i = 0; i < S * S; ++i) {
        double t = w[i] * scale;
        // Clip that keeps NaN, as numpy's clip.
        if (t < -50.0) t = -50.0;
        if (t > 50.0) t = 50.0;
        w[i] = t;
      }
      if (mask.kind == MaskKind::key_f32) {
        const float *m = mask.f32 + b * S;
        for (Index qi = 0; qi < S; ++qi)
          for (Index ki = 0; ki < S; ++ki) {
            // Key masks add -1e9 to every score of a key whose mask is 0 and nothing where it is
            // 1. The float32 variant forms that term in float before widening.
            float term = (1.0f - m[ki]) * -1e9f;
            w[qi * S + ki] += static_cast<double>(term);
          }
      } else if (mask.kind == MaskKind::key_f64) {
        const double *m = mask.f64 + b * S;
        for (Index qi = 0; qi < S; ++qi)
          for (Index ki = 0; ki < S; ++ki) w[qi * S + ki] += (1.0 - m[ki]) * -1e9;
      } else if (mask.kind == MaskKind::additive) {
        // The additive mask is a full (B, H, S, S) float64 array added as is. Any other mask kind
        // adds nothing.
        const double *m = mask.f64 + bh * S * S;
        for (Index i = 0; i < S * S; ++i) w[i] += m[i];
      }
      for (Index qi = 0; qi < S; ++qi) {
        double *row = w + qi * S;
        const double mx = row_max(row, S);
        // Subtracting the row maximum keeps every exponent at or below 0, so masked keys underflow
        // to exactly 0.
        for (Index ki = 0; ki < S; ++ki) row[ki] = vexp(row[ki] - mx);
        // The 1e-8 makes every row sum to slightly less than 1.
        const double denom = (0.0 + pairwise_sum(row, S)) + 1e-8;
        for (Index ki = 0; ki < S; ++ki) row[ki] /= denom;
      }
      product(Map(output + bh * S * M, S, M), CMap(w, S, S), v);
    }
  }
}

// Ties keep the first index, the first NaN wins, and an empty row yields 0.
void argmax_rows(const double *x, Index R, Index N, std::int64_t *out) {
  for (Index r = 0; r < R; ++r) {
    const double *row = x + r * N;
    Index best = 0;
    for (Index i = 0; i < N; ++i) {
      if (std::isnan(row[i])) {
        best = i;
        break;
      }
      if (row[i] > row[best]) best = i;
    }
    out[r] = best;
  }
}

// ---------------------------------------------------------------------------

namespace {
// Mask sums and the 1e-6 are added in the mask's own type, float for float32 masks, before
// widening to double for the division.
template <class T>
void pool_masked_t(const double *x, const T *m, Index B, Index S, Index D, double *out) {
  for (Index b = 0; b < B; ++b) {
    T len = 0;
    for (Index s = 0; s < S; ++s) len += m[b * S + s];
    const T denom = len + static_cast<T>(1e-6);
    double *o = out + b * D;
    for (Index d = 0; d < D; ++d) o[d] = 0.0;
    for (Index s = 0; s < S; ++s) {
      const double ms = static_cast<double>(m[b * S + s]);
      const double *row = x + (b * S + s) * D;
      for (Index d = 0; d < D; ++d) o[d] += row[d] * ms;
    }
    for (Index d = 0; d < D; ++d) o[d] /= static_cast<double>(denom);
  }
}

// Gradient of the masked mean. Each position gets the pooled gradient divided by the same
// denominator and multiplied by its mask value, so padded positions get 0.
template <class T>
void unpool_masked_t(const double *dp, const T *m, Index B, Index S, Index D, double *dx) {
  for (Index b = 0; b < B; ++b) {
    T len = 0;
    for (Index s = 0; s < S; ++s) len += m[b * S + s];
    const double denom = static_cast<double>(len + static_cast<T>(1e-6));
    for (Index s = 0; s < S; ++s) {
      const double ms = static_cast<double>(m[b * S + s]);
      double *o = dx + (b * S + s) * D;
      for (Index d = 0; d < D; ++d) o[d] = (dp[b * D + d] / denom) * ms;
    }
  }
}

// Multiplies each attention row by the key mask and renormalizes it with 1e-5 added to the sum. A
// row whose keys are all masked becomes all zeros.
template <class T>
void renorm_masked_t(const double *w, const T *m, Index B, Index H, Index S, double *out) {
  for (Index b = 0; b < B; ++b)
    for (Index h = 0; h < H; ++h)
      for (Index q = 0; q < S; ++q) {
        const Index off = ((b * H + h) * S + q) * S;
        for (Index k = 0; k < S; ++k) out[off + k] = w[off + k] * static_cast<double>(m[b * S + k]);
        const double denom = (0.0 + pairwise_sum(out + off, S)) + 1e-5;
        for (Index k = 0; k < S; ++k) out[off + k] /= denom;
      }
}
}  // namespace

void pool_masked_f32(const double *x, const float *m, Index B, Index S, Index D, double *out) {
  pool_masked_t(x, m, B, S, D, out);
}
void pool_masked_f64(const double *x, const double *m, Index B, Index S, Index D, double *out) {
  pool_masked_t(x, m, B, S, D, out);
}

void pool_mean(const double *x, Index B, Index S, Index D, double *out) {
  for (Index b = 0; b < B; ++b) {
    double *o = out + b * D;
    for (Index d = 0; d < D; ++d) o[d] = 0.0;
    for (Index s = 0; s < S; ++s) {
      const double *row = x + (b * S + s) * D;
      for (Index d = 0; d < D; ++d) o[d] += row[d];
    }
    for (Index d = 0; d < D; ++d) o[d] /= static_cast<double>(S);
  }
}

void unpool_masked_f32(const double *dp, const float *m, Index B, Index S, Index D, double *dx) {
  unpool_masked_t(dp, m, B, S, D, dx);
}
void unpool_masked_f64(const double *dp, const double *m, Index B, Index S, Index D,
                       double *dx) {
  unpool_masked_t(dp, m, B, S, D, dx);
}

// S_div is the divisor the caller supplies, used in place of S.
void unpool_mean(const double *dp, Index B, Index S, Index D, double S_div, double *dx) {
  for (Index b = 0; b < B; ++b)
    for (Index s = 0; s < S; ++s) {
      double *o = dx + (b * S + s) * D;
      for (Index d = 0; d < D; ++d) o[d] = dp[b * D + d] / S_div;
    }
}

// ---------------------------------------------------------------------------

void renorm_masked_f32(const double *w, const float *m, Index B, Index H, Index S, double *out) {
  renorm_masked_t(w, m, B, H, S, out);
}
void renorm_masked_f64(const double *w, const double *m, Index B, Index H, Index S,
                       double *out) {
  renorm_masked_t(w, m, B, H, S, out);
}

// For each row it takes the entropy -sum(w * log(w + 1e-5)) and the maximum, averaged over the R
// rows. It also takes the population variance of all R*N weights. A row [0.5, 0.5] has entropy
// about 0.693 and maximum 0.5.
QualityTerms quality_terms(const double *w, Index R, Index N) {
  std::vector<double> ent(static_cast<size_t>(R)), mx(static_cast<size_t>(R)),
      tmp(static_cast<size_t>(std::max<Index>(N, 1)));
  for (Index r = 0; r < R; ++r) {
    const double *row = w + r * N;
    for (Index i = 0; i < N; ++i) tmp[i] = row[i] * std::log(row[i] + 1e-5);
    ent[r] = -(0.0 + pairwise_sum(tmp.data(), N));
    mx[r] = row_max(row, N);
  }
  QualityTerms t;
  t.mean_entropy = mean(ent.data(), R);
  t.avg_max = mean(mx.data(), R);
  const Index n = R * N;
  const double m = mean(w, n);
  std::vector<double> sq(static_cast<size_t>(n));
  for (Index i = 0; i < n; ++i) {
    double d = w[i] - m;
    sq[i] = d * d;
  }
  t.var_all = (0.0 + pairwise_sum(sq.data(), n)) / static_cast<double>(n);
  return t;
}

// ---------------------------------------------------------------------------

double mean_row_norm(const double *x, Index R, Index N) {
  // Mean of the Euclidean norms of R rows of length N.
  std::vector<double> norms(static_cast<size_t>(R));
  for (Index r = 0; r < R; ++r) norms[r] = std::sqrt(0.0 + pairwise_sum_sq(x + r * N, N));
  return mean(norms.data(), R);
}

// Requires N >= 2. Each row's gradient reuses the same buffer g.
double mean_row_grad_norm(const double *x, Index R, Index N) {
  std::vector<double> norms(static_cast<size_t>(R)), g(static_cast<size_t>(N));
  for (Index r = 0; r < R; ++r) {
    gradient_1d(x + r * N, N, 1, g.data(), 1);
    norms[r] = std::sqrt(0.0 + pairwise_sum_sq(g.data(), N));
  }
  return mean(norms.data(), R);
}

double norm(const double *x, Index n) { return std::sqrt(0.0 + pairwise_sum_sq(x, n)); }

// Requires n >= 2, as gradient_1d does.
double grad_norm_1d(const double *x, Index n) {
  std::vector<double> g(static_cast<size_t>(n));
  gradient_1d(x, n, 1, g.data(), 1);
  return norm(g.data(), n);
}

// The array is viewed as (outer, n, inner) around axis k. Each of the outer*inner lines is
// differentiated with stride inner, and the result is the norm of the whole gradient. For shape
// (2, 3, 4) and k = 1, that is 8 lines of 3 values spaced 4 apart.
double axis_grad_norm(const double *x, const std::vector<Index> &shape, int k) {
  Index outer = 1, inner = 1;
  for (int i = 0; i < k; ++i) outer *= shape[i];
  for (size_t i = k + 1; i < shape.size(); ++i) inner *= shape[i];
  const Index n = shape[k];
  std::vector<double> g(static_cast<size_t>(outer * n * inner));
  for (Index o = 0; o < outer; ++o)
    for (Index in = 0; in < inner; ++in) {
      const Index base = o * n * inner + in;
      gradient_1d(x + base, n, inner, g.data() + base, inner);
    }
  return norm(g.data(), static_cast<Index>(g.size()));
}

// std over mean plus 1e-5, using the population standard deviation.
double coeff_variation(const std::vector<double> &v) {
  const Index n = static_cast<Index>(v.size());
  return std_dev(v.data(), n) / mean(v.data(), n) + 1e-05;
}

// Coefficient of variation of the absolute differences. [1, 4, 9] gives |g| = [3, 4, 5], mean 4
// and std ≈ 0.816, so the score is ≈ 0.204.
double abs_grad_anisotropy(const double *x, Index n) {
  std::vector<double> g(static_cast<size_t>(n));
  gradient_1d(x, n, 1, g.data(), 1);
  for (auto &v : g) v = std::fabs(v);
  return coeff_variation(g);
}

// ---------------------------------------------------------------------------

void mask_rescale_f32(double *d, const float *m, double rate, Index n) {
  // Backward of dropout_apply: the same mask and the same 1 / (1 - rate) factor are applied to the
  // incoming gradient in place.
  const double keep = 1.0 - rate;
  for (Index i = 0; i < n; ++i) d[i] = (d[i] * static_cast<double>(m[i])) / keep;
}

void mask_rescale_f64(double *d, const double *m, double rate, Index n) {
  const double keep = 1.0 - rate;
  for (Index i = 0; i < n; ++i) d[i] = (d[i] * m[i]) / keep;
}

// Passes the gradient where the pre-activation is >= 0, zero included, and zeroes it elsewhere.
void relu_grad(double *d, const double *pre, Index n) {
  for (Index i = 0; i < n; ++i) d[i] = d[i] * (pre[i] >= 0.0 ? 1.0 : 0.0);
}

// For each batch and head: first dV = W transposed times dA. The weight gradient dA times V
// transposed goes into tmp, which holds S*S values and is reused for every head. The softmax
// backward turns each row into w * (g - sum(g * w)) and then divides by sqrt(M). Finally dQ = tmp
// times K and dK = tmp transposed times Q.
void attention_backward(const double *d_heads, const double *W, const double *Q,
                        const double *K, const double *V, Index B, Index H, Index S, Index M,
                        double *dQ, double *dK, double *dV, double *tmp) {
  const double root = std::sqrt(static_cast<double>(M));
  std::vector<double> prod(static_cast<size_t>(std::max<Index>(S, 1)));
  for (Index bh = 0; bh < B * H; ++bh) {
    CMap dA(d_heads + bh * S * M, S, M), w(W + bh * S * S, S, S);
    CMap q(Q + bh * S * M, S, M), k(K + bh * S * M, S, M), v(V + bh * S * M, S, M);
    product(Map(dV + bh * S * M, S, M), w.transpose(), dA);
    product(Map(tmp, S, S), dA, v.transpose());
    const double *wr = W + bh * S * S;
    for (Index qi = 0; qi < S; ++qi) {
      double *row = tmp + qi * S;
      for (Index ki = 0; ki < S; ++ki) prod[ki] = row[ki] * wr[qi * S + ki];
      const double s = 0.0 + pairwise_sum(prod.data(), S);
      for (Index ki = 0; ki < S; ++ki) row[ki] = wr[qi * S + ki] * (row[ki] - s);
      for (Index ki = 0; ki < S; ++ki) row[ki] /= root;
    }
    product(Map(dQ + bh * S * M, S, M), CMap(tmp, S, S), k);
    product(Map(dK + bh * S * M, S, M), CMap(tmp, S, S).transpose(), q);
  }
}

namespace {
// g (B, H, S, M) laid out as (B*S, H*M).
void heads_to_rows(const double *g, Index B, Index H, Index S, Index M, double *rows) {
  // Same layout change as concat_heads.
  const Index HM = H * M;
  for (Index b = 0; b < B; ++b)
    for (Index h = 0; h < H; ++h)
      for (Index s = 0; s < S; ++s) {
        const double *src = g + ((b * H + h) * S + s) * M;
        double *dst = rows + (b * S + s) * HM + h * M;
        for (Index m = 0; m < M; ++m) dst[m] = src[m];
      }
}
}  // namespace

// Computes dW = x transposed times g over all B*S positions in one product. It then unpacks (D,
// H*M) into the (H, D, M) layout that project_heads reads. It uses scratch slots 2 and 3, and out
// is overwritten.
void qkv_weight_grad(const double *x, const double *g, Index B, Index S, Index H, Index D,
                     Index M, double *out) {
  // x^T (D, B*S) times g as (B*S, H*M), then back to (H, D, M).
  const Index HM = H * M;
  auto &rows = scratch(2, B * S * HM);
  heads_to_rows(g, B, H, S, M, rows.data());
  auto &prod_dm = scratch(3, D * HM);
  product(Map(prod_dm.data(), D, HM), CMap(x, B * S, D).transpose(), CMap(rows.data(), B * S, HM));
  for (Index h = 0; h < H; ++h)
    for (Index d = 0; d < D; ++d)
      for (Index m = 0; m < M; ++m) out[(h * D + d) * M + m] = prod_dm[d * HM + h * M + m];
}

// Computes dx = g times W transposed for all heads at once, with W repacked from (H, D, M) to
// (H*M, D). out (B*S, D) is overwritten, not accumulated.
void qkv_input_grad(const double *g, const double *W, Index B, Index S, Index H, Index D,
                    Index M, double *out) {
  // g as (B*S, H*M) times W laid out as (H*M, D).
  const Index HM = H * M;
  auto &rows = scratch(2, B * S * HM);
  heads_to_rows(g, B, H, S, M, rows.data());
  auto &wt = scratch(3, HM * D);
  for (Index h = 0; h < H; ++h)
    for (Index d = 0; d < D; ++d)
      for (Index m = 0; m < M; ++m) wt[(h * M + m) * D + d] = W[(h * D + d) * M + m];
  product(Map(out, B * S, D), CMap(rows.data(), B * S, HM), CMap(wt.data(), HM, D));
}

// Adds coef * g_i / S_div to table[ids[i]] row by row, so repeated ids accumulate every
// contribution. ids must already be in range.
void scatter_add_rows(double *table, Index D, const std::int64_t *ids, const double *g,
                      Index n, double coef, double S_div) {
  for (Index i = 0; i < n; ++i) {
    double *row = table + ids[i] * D;
    const double *gi = g + i * D;
    for (Index d = 0; d < D; ++d) row[d] += coef * (gi[d] / S_div);
  }
}

// Each position row moves by minus coef times the batch mean of its gradient. Two batches holding
// 1 and 3 at one entry move it by -2 * coef.
void pos_update(double *pos, const double *g, Index B, Index S, Index D, double coef) {
  std::vector<double> acc(static_cast<size_t>(S * D), 0.0);
  for (Index b = 0; b < B; ++b) {
    const double *gb = g + b * S * D;
    for (Index i = 0; i < S * D; ++i) acc[i] += gb[i];
  }
  for (Index i = 0; i < S * D; ++i) pos[i] -= coef * (acc[i] / static_cast<double>(B));
}

double sum_sq(const double *a, Index n) { return 0.0 + pairwise_sum_sq(a, n); }

}  // namespace vt::tfk
