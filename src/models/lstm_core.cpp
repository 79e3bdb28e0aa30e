#include "models/lstm_eigen.hpp"  // first: see the header
#include "models/lstm_core.hpp"

#include <algorithm>
#include <cmath>

namespace vt::lstm {
namespace {

using CRowMap = Eigen::Map<const RowMat>;
using RowMap = Eigen::Map<RowMat>;
using CStrided = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using CVec = Eigen::Map<const Vec>;
using MVec = Eigen::Map<Vec>;

inline double clip10(double v) { return v < -10.0 ? -10.0 : (v > 10.0 ? 10.0 : v); }

// Gate activations of one pre-activation z (4H) into f, i, g, o.
inline void activate(const double *z, Index H, double *f, double *i, double *g, double *o) {
  for (Index k = 0; k < H; ++k) {
    f[k] = sigmoid(z[k]);
    i[k] = sigmoid(z[H + k]);
    g[k] = std::tanh(z[2 * H + k]);
    o[k] = sigmoid(z[3 * H + k]);
  }
}

}  // namespace

double sigmoid(double x) {
  // std::clamp would turn NaN into a bound on some paths; keep NaN as NaN.
  double v = x < -500.0 ? -500.0 : (x > 500.0 ? 500.0 : x);
  return 1.0 / (1.0 + std::exp(-v));
}

void Trace::resize(Index t, Index in, Index hid) {
  T = t;
  I = in;
  H = hid;
  const auto th = static_cast<std::size_t>(t * hid);
  xh.assign(static_cast<std::size_t>(t * (in + hid)), 0.0);
  for (auto *buf : {&h_prev, &c_prev, &f, &i, &g, &o, &c_new, &tanh_c}) buf->assign(th, 0.0);
}

void cell_forward(const Weights &w, const double *X, Index T, const double *h0, const double *c0,
                  double *hs, double *cs, Trace *trace) {
  const Index I = w.I, H = w.H, IH = I + H;
  CRowMap W(w.W, 4 * H, IH);
  CVec b(w.b, 4 * H);
  Vec h = h0 ? Vec(CVec(h0, H)) : Vec::Zero(H);
  Vec c = c0 ? Vec(CVec(c0, H)) : Vec::Zero(H);
  Vec xh(IH), z(4 * H), f(H), i(H), g(H), o(H);
  for (Index t = 0; t < T; ++t) {
    for (Index k = 0; k < I; ++k) xh[k] = X[t * I + k];
    xh.tail(H) = h;
    z.noalias() = W * xh;
    z += b;
    activate(z.data(), H, f.data(), i.data(), g.data(), o.data());
    double *hrow = hs + t * H;
    double *crow = cs + t * H;
    if (trace) {
      std::copy_n(xh.data(), IH, trace->xh.data() + t * IH);
      std::copy_n(h.data(), H, trace->h_prev.data() + t * H);
      std::copy_n(c.data(), H, trace->c_prev.data() + t * H);
    }
    for (Index k = 0; k < H; ++k) {
      const double cn = clip10(f[k] * c[k] + i[k] * g[k]);
      const double tc = std::tanh(cn);
      c[k] = cn;
      h[k] = o[k] * tc;
      crow[k] = cn;
      hrow[k] = h[k];
      if (trace) trace->tanh_c[t * H + k] = tc;
    }
    if (trace) {
      std::copy_n(f.data(), H, trace->f.data() + t * H);
      std::copy_n(i.data(), H, trace->i.data() + t * H);
      std::copy_n(g.data(), H, trace->g.data() + t * H);
      std::copy_n(o.data(), H, trace->o.data() + t * H);
      std::copy_n(crow, H, trace->c_new.data() + t * H);
    }
  }
}

std::vector<StepRef> trace_steps(const Trace &tr) {
  std::vector<StepRef> steps(static_cast<std::size_t>(tr.T));
  const Index H = tr.H, IH = tr.I + tr.H;
  for (Index t = 0; t < tr.T; ++t) {
    steps[static_cast<std::size_t>(t)] = {tr.c_prev.data() + t * H, tr.f.data() + t * H,
                                          tr.i.data() + t * H,      tr.g.data() + t * H,
                                          tr.o.data() + t * H,      tr.tanh_c.data() + t * H,
                                          tr.xh.data() + t * IH};
  }
  return steps;
}

void cell_backward(const Weights &w, const std::vector<StepRef> &steps, const double *dhs,
                   Index dhs_stride, double *dh, double *dc, double *dW, double *db, double *dx) {
  const Index I = w.I, H = w.H, IH = I + H;
  CRowMap W(w.W, 4 * H, IH);
  RowMap dWm(dW, 4 * H, IH);
  MVec dbv(db, 4 * H);
  Vec dz(4 * H), dxh(IH);
  for (Index t = static_cast<Index>(steps.size()) - 1; t >= 0; --t) {
    const StepRef &s = steps[static_cast<std::size_t>(t)];
    const double *drow = dhs + t * dhs_stride;
    for (Index k = 0; k < H; ++k) {
      const double dh_total = drow[k] + dh[k];
      const double d_o = dh_total * s.tanh_c[k];
      const double dtanhc = dh_total * s.o[k];
      const double tc = s.tanh_c[k];
      const double dc_new = dtanhc * (1.0 - tc * tc) + dc[k];
      const double df = dc_new * s.c_prev[k];
      const double di = dc_new * s.g[k];
      const double dg = dc_new * s.i[k];
      dc[k] = dc_new * s.f[k];
      dz[k] = df * (s.f[k] * (1.0 - s.f[k]));
      dz[H + k] = di * (s.i[k] * (1.0 - s.i[k]));
      dz[2 * H + k] = dg * (1.0 - s.g[k] * s.g[k]);
      dz[3 * H + k] = d_o * (s.o[k] * (1.0 - s.o[k]));
    }
    dWm.noalias() += dz * CVec(s.xh, IH).transpose();
    dbv += dz;
    dxh.noalias() = W.transpose() * dz;
    if (dx) std::copy_n(dxh.data(), I, dx + t * I);
    std::copy_n(dxh.data() + I, H, dh);
  }
}

void mc_passes(const Weights &w, const double *Wy0, double by0, const double *X, Index T, Index n,
               const double *u, double p, double inv_keep, double *out) {
  const Index I = w.I, H = w.H, IH = I + H;
  if (n <= 0 || T <= 0) return;
  CRowMap W(w.W, 4 * H, IH);
  CVec b(w.b, 4 * H);
  // The recurrent block W[:, I:] and the input block W[:, :I].
  CStrided Wh(w.W + I, 4 * H, H, Eigen::OuterStride<>(IH));
  CStrided Wx(w.W, 4 * H, I, Eigen::OuterStride<>(IH));
  CVec wy(Wy0, H);
  RowMat h = RowMat::Zero(n, H), c = RowMat::Zero(n, H), z(n, 4 * H);
  Vec zx(4 * H);
  for (Index t = 0; t < T; ++t) {
    zx.noalias() = Wx * CVec(X + t * I, I);
    zx += b;
    z.noalias() = h * Wh.transpose();
    for (Index s = 0; s < n; ++s) {
      double *zr = z.data() + s * 4 * H;
      double *hr = h.data() + s * H;
      double *cr = c.data() + s * H;
      const double *ur = u + (s * T + t) * H;
      for (Index k = 0; k < H; ++k) {
        const double f = sigmoid(zr[k] + zx[k]);
        const double i = sigmoid(zr[H + k] + zx[H + k]);
        const double g = std::tanh(zr[2 * H + k] + zx[2 * H + k]);
        const double o = sigmoid(zr[3 * H + k] + zx[3 * H + k]);
        cr[k] = f * cr[k] + i * g;
        const double mask = ur[k] > p ? inv_keep : 0.0;
        hr[k] = o * std::tanh(cr[k]) * mask;
      }
      out[s * T + t] = CVec(hr, H).dot(wy) + by0;
    }
  }
}

double pairwise_sum(const double *a, Index n, Index stride) {
  if (n < 8) {
    double res = 0.0;
    for (Index k = 0; k < n; ++k) res += a[k * stride];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
    Index k = 8;
    for (; k < n - (n % 8); k += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[(k + j) * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; k < n; ++k) res += a[k * stride];
    return res;
  }
  Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

void column_mean_std(const double *a, Index n, Index T, double *mean, double *std) {
  std::vector<double> acc(static_cast<std::size_t>(T), 0.0);
  for (Index s = 0; s < n; ++s)
    for (Index t = 0; t < T; ++t) acc[t] += a[s * T + t];
  const double dn = static_cast<double>(n);
  for (Index t = 0; t < T; ++t) mean[t] = acc[t] / dn;
  std::fill(acc.begin(), acc.end(), 0.0);
  for (Index s = 0; s < n; ++s)
    for (Index t = 0; t < T; ++t) {
      const double d = a[s * T + t] - mean[t];
      const double sq = d * d;
      acc[t] += sq;
    }
  for (Index t = 0; t < T; ++t) std[t] = std::sqrt(acc[t] / dn);
}

double sum_sq(const double *a, Index n) {
  return CVec(a, n).squaredNorm();
}

}  // namespace vt::lstm
