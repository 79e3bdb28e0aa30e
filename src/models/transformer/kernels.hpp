// Pure compute kernels of the Transformer: raw float64 row-major buffers in,
// raw buffers out. Nothing here touches a Python object, so every kernel may
// run with the GIL released.
#pragma once
#include <cstdint>
#include <vector>

namespace vt::tfk {

using Index = std::int64_t;

// Sum of n values `a[0], a[stride], ...` in the same pairwise order numpy's
// add.reduce uses, so reductions agree with numpy to the last bit.
double pairwise_sum(const double *a, Index n, Index stride = 1);
// Pairwise sum of the squares of n values (numpy's add.reduce of x*x).
double pairwise_sum_sq(const double *a, Index n, Index stride = 1);

// Population mean and standard deviation of n values, as numpy's mean/std.
double mean(const double *a, Index n);
double std_dev(const double *a, Index n);

// --- embedding -----------------------------------------------------------
// out[b, s, :] = tok[ids[b*S + s], :] + pos[s, :]; ids already wrapped to [0, V).
void gather_add_pos(const double *tok, const double *pos, const std::int64_t *ids, Index B,
                    Index S, Index D, double *out);

// --- elementwise ---------------------------------------------------------
void add(const double *a, const double *b, double *out, Index n);
// out = x * mask / (1 - rate) with mask[i] = (u[i] > rate) as float32.
void dropout_apply(const double *x, const double *u, double rate, double *out, float *mask,
                   Index n);
// out = p - lr * (g + wd * p)
void apply_update(const double *p, const double *g, double lr, double wd, double *out, Index n);
// out = y * a + b
void affine(const double *y, double a, double b, double *out, Index n);
void scale_inplace(double *a, double c, Index n);

// --- layer normalisation over rows of length N ---------------------------
// Statistics of each row: mean and population variance.
void row_stats(const double *x, Index R, Index N, double *mean, double *var);
// out = (x - mean) / sqrt(var + eps) * scale + shift  (with mean/var written)
void layer_norm_cache(const double *x, const double *scale, const double *shift, Index R,
                      Index N, double eps, double *out, double *mean, double *var);
// out = scale * (x - mean) / sqrt(var + 1e-5) + shift
void layer_norm_plain(const double *x, const double *scale, const double *shift, Index R,
                      Index N, double *out);
// Gradient at the normalisation input; mean/var may be null (recomputed).
void layer_norm_backward(const double *d_out, const double *x, const double *scale,
                         const double *mean, const double *var, Index R, Index N, double *dx);

// --- matrix products (row-major) -----------------------------------------
// C (r x c) = A (r x k) * B (k x c)
void matmul(const double *A, const double *B, double *C, Index r, Index k, Index c);
// C (r x c) = A (r x k) * B^T, B stored (c x k)
void matmul_bt(const double *A, const double *B, double *C, Index r, Index k, Index c);
// C (k x c) = A^T * B, A stored (r x k), B stored (r x c)
void matmul_at(const double *A, const double *B, double *C, Index r, Index k, Index c);

// --- attention -----------------------------------------------------------
// out[b,h,s,m] = sum_d x[b,s,d] * W[h,d,m]
void project_heads(const double *x, const double *W, Index B, Index S, Index H, Index D,
                   Index M, double *out);
// out[b,s,h*M+m] = heads[b,h,s,m]
void concat_heads(const double *heads, Index B, Index H, Index S, Index M, double *out);

enum class MaskKind { none, key_f32, key_f64, additive };
struct Mask {
  MaskKind kind = MaskKind::none;
  const float *f32 = nullptr;    // key mask (B, S)
  const double *f64 = nullptr;   // key mask (B, S) or additive term (B, H, S, S)
};
// Scaled dot-product attention of every (b, h) slice: scores are scaled,
// clipped to [-50, 50], offset by the mask, then row-normalised in place.
void attention(const double *Q, const double *K, const double *V, Index B, Index H, Index S,
               Index M, double scale, const Mask &mask, double *weights, double *output);

// Index of the first maximum of each row (first NaN wins, as numpy's argmax).
void argmax_rows(const double *x, Index R, Index N, std::int64_t *out);

// --- pooling -------------------------------------------------------------
// out[b] = sum_s x[b,s] * m[b,s] / (sum_s m[b,s] + 1e-6), the mask sum and the
// epsilon in the mask's own precision.
void pool_masked_f32(const double *x, const float *m, Index B, Index S, Index D, double *out);
void pool_masked_f64(const double *x, const double *m, Index B, Index S, Index D, double *out);
void pool_mean(const double *x, Index B, Index S, Index D, double *out);
// Backward of the pooling: d_x[b,s] = d_pooled[b] / (len_b + 1e-6) * m[b,s]
void unpool_masked_f32(const double *dp, const float *m, Index B, Index S, Index D, double *dx);
void unpool_masked_f64(const double *dp, const double *m, Index B, Index S, Index D, double *dx);
// d_x[b,s] = d_pooled[b] / S
void unpool_mean(const double *dp, Index B, Index S, Index D, double S_div, double *dx);

// --- attention quality ---------------------------------------------------
// Renormalise w (B,H,S,S) under a key mask (B,S): w*m / (rowsum + 1e-5).
void renorm_masked_f32(const double *w, const float *m, Index B, Index H, Index S, double *out);
void renorm_masked_f64(const double *w, const double *m, Index B, Index H, Index S, double *out);
struct QualityTerms {
  double mean_entropy, avg_max, var_all;
};
// Entropy, row-maximum and variance terms of weights viewed as R rows of N.
QualityTerms quality_terms(const double *w, Index R, Index N);

// --- geometry ------------------------------------------------------------
// Mean row norm of X (R rows of N).
double mean_row_norm(const double *x, Index R, Index N);
// Mean row norm of the numerical gradient along rows of length N (N >= 2).
double mean_row_grad_norm(const double *x, Index R, Index N);
double norm(const double *x, Index n);
double grad_norm_1d(const double *x, Index n);
// Norm of the numerical gradient of an n-D array along axis k (all shape[k] >= 2).
double axis_grad_norm(const double *x, const std::vector<Index> &shape, int k);
// Anisotropy of a vector gradient: std(|g|) / mean(|g|) + 1e-5.
double abs_grad_anisotropy(const double *x, Index n);
// std(v) / mean(v) + 1e-5 of a few values.
double coeff_variation(const std::vector<double> &v);

// --- backward ------------------------------------------------------------
// d = d * mask / (1 - rate), mask float32 or float64
void mask_rescale_f32(double *d, const float *m, double rate, Index n);
void mask_rescale_f64(double *d, const double *m, double rate, Index n);
// d = d * (pre >= 0)
void relu_grad(double *d, const double *pre, Index n);
// Attention backward of all (b, h): from d_heads (B,H,S,M), the cached
// weights, Q, K, V; writes d_Q, d_K, d_V. `tmp` holds S*S doubles.
void attention_backward(const double *d_heads, const double *W, const double *Q,
                        const double *K, const double *V, Index B, Index H, Index S, Index M,
                        double *dQ, double *dK, double *dV, double *tmp);
// d_heads[b,h,s,m] = d_concat[b,s,h*M+m]
void split_heads(const double *concat, Index B, Index S, Index H, Index M, double *heads);
// out[h,d,m] = sum_{b,s} x[b,s,d] g[b,h,s,m]
void qkv_weight_grad(const double *x, const double *g, Index B, Index S, Index H, Index D,
                     Index M, double *out);
// out[b,s,d] = sum_{h,m} g[b,h,s,m] W[h,d,m]
void qkv_input_grad(const double *g, const double *W, Index B, Index S, Index H, Index D,
                    Index M, double *out);
// table[ids[i]] += coef * (g[i] / S) for every i, in order (unbuffered).
void scatter_add_rows(double *table, Index D, const std::int64_t *ids, const double *g,
                      Index n, double coef, double S_div);
// pos[s] -= coef * mean_b(g[b,s]) for s < S.
void pos_update(double *pos, const double *g, Index B, Index S, Index D, double coef);

// Sum of squares of all entries, and in-place scaling.
double sum_sq(const double *a, Index n);

}  // namespace vt::tfk
