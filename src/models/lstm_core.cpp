/*
 * Implements the numeric kernels declared in lstm_core.hpp: a gated cell run forward over a
 * sequence with an optional per-step trace, backpropagation through that trace, repeated dropout
 * passes using vectorised sigmoid and tanh, and numpy-style reductions. cell_forward fills a Trace
 * that the caller must first size with Trace::resize. trace_steps turns that Trace into per-step
 * pointers, so the Trace must outlive the StepRef vector, and cell_backward walks those pointers
 * from the last step to the first. mc_passes uses no Trace and computes its activations with the
 * packet kernels rather than libm.
 */
#include "core/eigen.hpp"  // first: compiler settings for Eigen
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

// Bounds the new cell state in cell_forward to [-10, 10]; a NaN fails both comparisons and passes
// through unchanged.
inline double clip10(double v) { return v < -10.0 ? -10.0 : (v > 10.0 ? 10.0 : v); }

namespace ei = Eigen::internal;
using Packet = ei::packet_traits<double>::type;
// Number of doubles held in one SIMD packet, for example 4 for a 256-bit packet; the block kernels
// advance by this many values and finish the remainder with scalar code.
constexpr Index kLanes = static_cast<Index>(sizeof(Packet) / sizeof(double));

// tanh by the Cephes scheme: a rational approximation below 0.625 in
// magnitude, 1 - 2/(exp(2|x|) + 1) above; within a few ulp of libm's tanh.
constexpr double kP0 = -9.64399179425052238628e-1, kP1 = -9.92877231001918586564e1,
                 kP2 = -1.61468768441708447952e3;
constexpr double kQ0 = 1.12811678491632931402e2, kQ1 = 2.23548839060100448583e3,
                 kQ2 = 4.84406305325125486048e3;

// Scalar fallback for the tail elements of tanh_block, using the same two branches so tail lanes
// and packet lanes agree. Above 0.625 it evaluates 1 - 2/(exp(2a) + 1) on |v| and restores the
// sign; for large |v| exp overflows to infinity, 2/inf is 0, and the result saturates to ±1.
inline double tanh_scalar(double v) {
  const double a = std::fabs(v);
  if (a > 0.625) {
    const double r = 1.0 - 2.0 / (std::exp(2.0 * a) + 1.0);
    return v < 0.0 ? -r : r;
  }
  // Below the cut it computes v + v·s·P(s)/Q(s) with s = v², so v = 0 gives exactly 0.
  const double s = v * v;
  return v + v * s * (((kP0 * s + kP1) * s + kP2) / (((s + kQ0) * s + kQ1) * s + kQ2));
}

// Vectorised sigmoid (argument clipped to ±500, NaN kept) of n values.
void sigmoid_block(const double *x, double *out, Index n) {
  // The clamp matches the scalar sigmoid: exp(500) is still finite, so the division never meets an
  // infinite denominator.
  const Packet lo = ei::pset1<Packet>(-500.0), hi = ei::pset1<Packet>(500.0);
  const Packet one = ei::pset1<Packet>(1.0);
  Index k = 0;
  // Whole packets use unaligned loads and stores, so x and out need no alignment. The last n mod
  // kLanes values go through the scalar sigmoid; for example, n = 10 with 4 lanes runs two packets
  // and then 2 scalar calls.
  for (; k + kLanes <= n; k += kLanes) {
    const Packet v = ei::ploadu<Packet>(x + k);
    const Packet c = ei::pmin(ei::pmax(v, lo), hi);
    const Packet r = ei::pdiv(one, ei::padd(one, ei::pexp(ei::pnegate(c))));
    // pcmp_eq(v, v) is false only in NaN lanes, so those lanes keep the input NaN instead of a
    // clamped result, as the scalar sigmoid does.
    ei::pstoreu(out + k, ei::pselect(ei::pcmp_eq(v, v), r, v));
  }
  for (; k < n; ++k) out[k] = sigmoid(x[k]);
}

// Vectorised tanh of n values.
void tanh_block(const double *x, double *out, Index n) {
  const Packet one = ei::pset1<Packet>(1.0), two = ei::pset1<Packet>(2.0);
  const Packet zero = ei::pset1<Packet>(0.0), cut = ei::pset1<Packet>(0.625);
  const Packet p0 = ei::pset1<Packet>(kP0), p1 = ei::pset1<Packet>(kP1), p2 = ei::pset1<Packet>(kP2);
  const Packet q0 = ei::pset1<Packet>(kQ0), q1 = ei::pset1<Packet>(kQ1), q2 = ei::pset1<Packet>(kQ2);
  Index k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    const Packet v = ei::ploadu<Packet>(x + k);
    // Both branches are evaluated in every lane and the choice is made only at the store, so
    // whatever a lane's unused branch holds does not reach the output.
    const Packet a = ei::pabs(v);
    const Packet s = ei::pmul(v, v);
    const Packet num = ei::padd(ei::pmul(ei::padd(ei::pmul(p0, s), p1), s), p2);
    const Packet den = ei::padd(ei::pmul(ei::padd(ei::pmul(ei::padd(s, q0), s), q1), s), q2);
    const Packet small = ei::padd(v, ei::pmul(ei::pmul(v, s), ei::pdiv(num, den)));
    Packet big = ei::psub(one, ei::pdiv(two, ei::padd(ei::pexp(ei::pmul(two, a)), one)));
    // Restores the sign, because big was computed from |v|.
    big = ei::pselect(ei::pcmp_lt(v, zero), ei::pnegate(big), big);
    // pcmp_lt(cut, a) picks the exp form only when |v| > 0.625, the same test tanh_scalar uses, so
    // exactly 0.625 takes the rational form.
    ei::pstoreu(out + k, ei::pselect(ei::pcmp_lt(cut, a), big, small));
  }
  for (; k < n; ++k) out[k] = tanh_scalar(x[k]);
}

// Gate activations of one pre-activation z (4H) into f, i, g, o, with libm's
// exp and tanh as numpy uses them.
inline void activate(const double *z, Index H, double *f, double *i, double *g, double *o) {
  // Gates sit in z as four H-wide blocks in the order forget, input, candidate, output. With H =
  // 3, z[0..2] is f, z[3..5] is i, z[6..8] is g and z[9..11] is o. cell_backward's dz and
  // mc_passes' sg use the same layout.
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
  // With v clamped, exp(-v) stays finite, so the result is always a finite value in [0, 1].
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

// Each step builds xh = [x_t, h_prev], computes z = W·xh + b, activates the gates and then updates
// c and h element by element. h and c carry across steps in local vectors, so hs and cs are only
// written, never read.
void cell_forward(const Weights &w, const double *X, Index T, const double *h0, const double *c0,
                  double *hs, double *cs, Trace *trace) {
  const Index I = w.I, H = w.H, IH = I + H;
  CRowMap W(w.W, 4 * H, IH);
  CVec b(w.b, 4 * H);
  // A null h0 or c0 starts that state at zero.
  Vec h = h0 ? Vec(CVec(h0, H)) : Vec::Zero(H);
  Vec c = c0 ? Vec(CVec(c0, H)) : Vec::Zero(H);
  Vec xh(IH), z(4 * H), f(H), i(H), g(H), o(H);
  for (Index t = 0; t < T; ++t) {
    for (Index k = 0; k < I; ++k) xh[k] = X[t * I + k];
    xh.tail(H) = h;
    // noalias lets Eigen write the product straight into z, since z overlaps neither W nor xh.
    z.noalias() = W * xh;
    z += b;
    activate(z.data(), H, f.data(), i.data(), g.data(), o.data());
    double *hrow = hs + t * H;
    double *crow = cs + t * H;
    // xh, h and c are captured before the loop below overwrites h and c, so the trace holds the
    // inputs of step t that cell_backward reads.
    if (trace) {
      std::copy_n(xh.data(), IH, trace->xh.data() + t * IH);
      std::copy_n(h.data(), H, trace->h_prev.data() + t * H);
      std::copy_n(c.data(), H, trace->c_prev.data() + t * H);
    }
    for (Index k = 0; k < H; ++k) {
      // tanh is taken of the clipped value, so tanh_c, c_new, cs and the carried c all reflect the
      // clip.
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

// The pointers address the Trace's vectors directly and stay valid only while tr lives and is not
// resized. h_prev and c_new have no StepRef field.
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

// dh and dc are updated in place step by step. After step t they hold the gradients with respect
// to that step's h_prev and c_prev, ready for step t-1.
void cell_backward(const Weights &w, const std::vector<StepRef> &steps, const double *dhs,
                   Index dhs_stride, double *dh, double *dc, double *dW, double *db, double *dx) {
  const Index I = w.I, H = w.H, IH = I + H;
  CRowMap W(w.W, 4 * H, IH);
  RowMap dWm(dW, 4 * H, IH);
  MVec dbv(db, 4 * H);
  Vec dz(4 * H), dxh(IH);
  // An empty steps vector starts t at -1, so the loop body never runs and dh and dc are returned
  // as they came in.
  for (Index t = static_cast<Index>(steps.size()) - 1; t >= 0; --t) {
    const StepRef &s = steps[static_cast<std::size_t>(t)];
    const double *drow = dhs + t * dhs_stride;
    for (Index k = 0; k < H; ++k) {
      // Step t's hidden output gets both its external gradient from dhs and the recurrent gradient
      // carried in dh from step t+1.
      const double dh_total = drow[k] + dh[k];
      const double d_o = dh_total * s.tanh_c[k];
      const double dtanhc = dh_total * s.o[k];
      const double tc = s.tanh_c[k];
      // Uses the tanh derivative 1 - tanh² from the cached tanh_c, plus the cell gradient dc
      // flowing back from step t+1.
      const double dc_new = dtanhc * (1.0 - tc * tc) + dc[k];
      const double df = dc_new * s.c_prev[k];
      const double di = dc_new * s.g[k];
      const double dg = dc_new * s.i[k];
      // The gradient to c_prev goes through the forget gate; dc[k] is overwritten only after it
      // was read above.
      dc[k] = dc_new * s.f[k];
      // Sigmoid gates take the factor x(1-x) and the candidate takes 1-g²; for example, f = 0.5
      // gives 0.25.
      dz[k] = df * (s.f[k] * (1.0 - s.f[k]));
      dz[H + k] = di * (s.i[k] * (1.0 - s.i[k]));
      dz[2 * H + k] = dg * (1.0 - s.g[k] * s.g[k]);
      dz[3 * H + k] = d_o * (s.o[k] * (1.0 - s.o[k]));
    }
    // The outer product dz·xhᵀ adds this step's share. dW and db accumulate over all steps on top
    // of what they held, so the caller zeroes them first.
    dWm.noalias() += dz * CVec(s.xh, IH).transpose();
    dbv += dz;
    dxh.noalias() = W.transpose() * dz;
    if (dx) std::copy_n(dxh.data(), I, dx + t * I);
    std::copy_n(dxh.data() + I, H, dh);
  }
}

// Unlike cell_forward, this leaves c unclipped, uses the packet activations, and scales h by a
// mask built from u after each step. Pass s at step t reads u from (s·T + t)·H, so u needs n·T·H
// values and out needs n·T values.
void mc_passes(const Weights &w, const double *Wy0, double by0, const double *X, Index T, Index n,
               const double *u, double p, double inv_keep, double *out) {
  const Index I = w.I, H = w.H, IH = I + H;
  // Returns without writing out when there are no passes or no steps.
  if (n <= 0 || T <= 0) return;
  CVec b(w.b, 4 * H);
  // The input block W[:, :I], and the recurrent block W[:, I:] copied column
  // by column so that W_h·h runs as contiguous column updates.
  CStrided Wx(w.W, 4 * H, I, Eigen::OuterStride<>(IH));
  const Eigen::MatrixXd Wh = CStrided(w.W + I, 4 * H, H, Eigen::OuterStride<>(IH));
  CVec wy(Wy0, H);
  // The input part of every step's pre-activation is the same for all passes.
  Eigen::MatrixXd zx(4 * H, T);
  // Column t of zx holds Wx·x_t + b, computed once and shared by every pass.
  for (Index t = 0; t < T; ++t) zx.col(t).noalias() = Wx * CVec(X + t * I, I) + b;
  // Each pass runs on its own, so a pass gives the same numbers whether it is
  // one of many or alone.
  Vec h(H), c(H), g(H), th(H), za(4 * H), sg(4 * H);
  for (Index s = 0; s < n; ++s) {
    // Every pass restarts from a zero hidden and cell state.
    h.setZero();
    c.setZero();
    for (Index t = 0; t < T; ++t) {
      za.noalias() = Wh * h;
      za += zx.col(t);
      sigmoid_block(za.data(), sg.data(), 4 * H);
      tanh_block(za.data() + 2 * H, g.data(), H);
      // Cell update: forget times the old c plus input times the candidate, with no clip.
      for (Index k = 0; k < H; ++k) c[k] = sg[k] * c[k] + sg[H + k] * g[k];
      tanh_block(c.data(), th.data(), H);
      const double *ur = u + (s * T + t) * H;
      for (Index k = 0; k < H; ++k) {
        // A unit survives when its uniform exceeds p and is then scaled by inv_keep; with p = 0.1,
        // u = 0.05 zeroes it and u = 0.5 keeps it. The masked h feeds both the output and the next
        // step's recurrence.
        const double mask = ur[k] > p ? inv_keep : 0.0;
        h[k] = sg[3 * H + k] * th[k] * mask;
      }
      out[s * T + t] = h.dot(wy) + by0;
    }
  }
}

// Handles three size ranges. Fewer than 8 values are summed in order. Up to 128 values go into 8
// interleaved accumulators that are combined as a tree, with any leftovers added after. Larger
// runs are split near the middle at a multiple of 8 and summed recursively.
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
    // Advances k over whole groups of 8. For n = 21 the accumulators take 0..7 and then 8..15, are
    // tree-summed, and 16..20 are added one at a time.
    for (; k < n - (n % 8); k += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[(k + j) * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; k < n; ++k) res += a[k * stride];
    return res;
  }
  // For n = 300, n2 = 150 is trimmed to 144, giving halves of 144 and 156. Both exceed 128, so
  // each splits again, for example 156 into 72 and 84.
  Index n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Two passes: the first sums each column over the rows in order to get the mean, and the second
// sums squared deviations from that mean. Dividing by n gives the population deviation; n = 0
// makes both divisions 0/0 and yields NaN.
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
  // Sum of the n contiguous squares; n = 0 gives 0.
  return CVec(a, n).squaredNorm();
}

}  // namespace vt::lstm
