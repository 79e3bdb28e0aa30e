// Layer-norm backward and the fixed backward pass, which treats the
// attention as fixed and steps only the class head, the feed-forward block
// and the attention output projection.
#include <string>

#include "core/errors.hpp"
#include "models/transformer/backward_common.hpp"

namespace vt::tf {

namespace bwd {

// Converts to contiguous float64 and raises ValueError naming the cache entry when the shape
// differs, e.g. "has shape (2, 5), expected (2, 5, 8)".
py::array need(const py::handle &value, const Shape &shape, const char *name) {
  py::array a = f64c(value);
  Shape got = shape_of(a);
  if (got != shape) {
    vt::raise(PyExc_ValueError, std::string("cache entry '") + name + "' has shape " +
                                    shape_str(got) + ", expected " + shape_str(shape));
  }
  return a;
}

// kind 0 means no mask and 1 a float32 array used without conversion. kind 2 means a float64
// array, to which any other dtype is converted by need.
Opt optional_mask(const py::handle &value, const Shape &shape, const char *name) {
  Opt o;
  if (value.is_none()) return o;
  if (is_float32c(value) && shape_of(value) == shape) {
    o.arr = py::reinterpret_borrow<py::array>(value);
    o.kind = 1;
    return o;
  }
  o.arr = need(value, shape, name);
  o.kind = 2;
  return o;
}

Opt optional_f64(const py::handle &value, const Shape &shape, const char *name) {
  Opt o;
  if (value.is_none()) return o;
  o.arr = need(value, shape, name);
  o.kind = 2;
  return o;
}

// A kind of 0 leaves d untouched, so an absent mask costs nothing.
void rescale(double *d, const Opt &mask, double rate, Index n) {
  if (mask.kind == 1) tfk::mask_rescale_f32(d, mask.f32(), rate, n);
  if (mask.kind == 2) tfk::mask_rescale_f64(d, mask.f64(), rate, n);
}

double real(const py::handle &v) { return as_double(v); }

// x_pooled is (B,D), d_logits (B,C) and output (D,C), so d_Wo comes out (D,C) and d_pooled (B,D).
void head_backward(const HeadFfn &in, HeadFfnGrads &g) {
  // d_Wo = x_pooled^T d_logits; d_pooled = d_logits output^T
  tfk::matmul_at(cptr(in.x_pooled), cptr(in.d_logits), g.d_Wo, in.B, in.D, in.C);
  tfk::matmul_bt(cptr(in.d_logits), cptr(in.output), g.d_pooled, in.B, in.C, in.D);
}

// Works per token over R = B*S rows. g.d_x, the gradient at the second norm's output, goes back
// through that norm to d_ffn, through ffn2 to d_ffn_act, through the dropout rescale and the ReLU
// gate on ffn_pre, and through ffn1 to d_prev. Mean and variance are passed as null when they were
// not cached.
void ffn_backward(const HeadFfn &in, HeadFfnGrads &g) {
  const Index R = in.B * in.S;
  tfk::layer_norm_backward(g.d_x, cptr(in.x_ln2_input), cptr(in.ln2_scale),
                           in.ln2_mean.kind ? in.ln2_mean.f64() : nullptr,
                           in.ln2_var.kind ? in.ln2_var.f64() : nullptr, R, in.D, g.d_ffn);
  tfk::matmul_at(cptr(in.ffn_act), g.d_ffn, g.d_ffn2, R, in.F, in.D);
  tfk::matmul_bt(g.d_ffn, cptr(in.ffn2), g.d_ffn_act, R, in.D, in.F);
  rescale(g.d_ffn_act, in.ffn_drop_mask, in.ffn_rate, R * in.F);
  tfk::relu_grad(g.d_ffn_act, cptr(in.ffn_pre), R * in.F);
  tfk::matmul_bt(g.d_ffn_act, cptr(in.ffn1), g.d_prev, R, in.F, in.D);
  // The ffn1 gradient pairs the block's input with the gated hidden gradient, giving (D,F).
  tfk::matmul_at(cptr(in.ffn_input), g.d_ffn_act, g.d_ffn1, R, in.D, in.F);
}

void need_ffn_block(const py::object &self, HeadFfn &in, const py::handle &ln2_mean,
                    const py::handle &ln2_var, const py::handle &ffn_act,
                    const py::handle &ffn_drop_mask, const py::handle &ffn_pre,
                    const py::handle &ffn_input, const py::handle &x_ln1_input) {
  const Index B = in.B, S = in.S, D = in.D;
  // The cached second-norm statistics are optional and, when present, must be (B,S,1) float64.
  in.ln2_mean = bwd::optional_f64(ln2_mean, {B, S, 1}, "ln2_mean");
  in.ln2_var = bwd::optional_f64(ln2_var, {B, S, 1}, "ln2_var");
  in.ffn1 = f64c(self.attr(KEY("ffn1")));
  Shape f1 = shape_of(in.ffn1);
  // The hidden width F is taken from ffn1's columns, and every later feed-forward shape is checked
  // against it.
  if (f1.size() != 2 || f1[0] != D) vt::raise(PyExc_ValueError, "ffn1 does not match the model width");
  in.F = f1[1];
  const Index F = in.F;
  in.ffn2 = bwd::need(self.attr(KEY("ffn2")), {F, D}, "ffn2");
  in.ffn_act = bwd::need(ffn_act, {B, S, F}, "ffn_act");
  in.ffn_drop_mask = bwd::optional_mask(ffn_drop_mask, {B, S, F}, "ffn_drop_mask");
  in.ffn_pre = bwd::need(ffn_pre, {B, S, F}, "ffn_pre");
  in.ffn_input = bwd::need(ffn_input, {B, S, D}, "ffn_input");
  in.ln2_scale = bwd::need(self.attr(KEY("ln2_scale")), {D}, "ln2_scale");
  in.ln1_scale = bwd::need(self.attr(KEY("ln1_scale")), {D}, "ln1_scale");
  in.x_ln1_input = bwd::need(x_ln1_input, {B, S, D}, "x_ln1_input");
}

}  // namespace bwd

namespace {

py::object layer_norm_backward_numpy(const py::handle &d_out, const py::handle &x,
                                     const py::handle &scale, py::object mean, py::object var) {
  // Statistics that were not cached are recomputed from x along the last axis.
  if (mean.is_none()) mean = np().attr(KEY("mean"))(x, py::arg("axis") = -1, py::arg("keepdims") = true);
  if (var.is_none()) var = np().attr(KEY("var"))(x, py::arg("axis") = -1, py::arg("keepdims") = true);
  py::object sd = np().attr(KEY("sqrt"))(py_add(var, py::float_(1e-5)));
  py::object N = x.attr(KEY("shape")).attr(KEY("__getitem__"))(-1);
  py::object dx_hat = py_mul(d_out, scale);
  py::object centred = py_sub(x, mean);
  py::object sd_m3 = np().attr(KEY("power"))(sd, -3.0);
  // dvar is sum(dx_hat*(x-mean))*-0.5*sd^-3 and dmean is sum(-dx_hat/sd). The result is dx_hat/sd
  // + 2*dvar*(x-mean)/N + dmean/N, with sd = sqrt(var + 1e-5).
  py::object dvar = np().attr(KEY("sum"))(py_mul(py_mul(py_mul(dx_hat, centred), py::float_(-0.5)), sd_m3),
                                     py::arg("axis") = -1, py::arg("keepdims") = true);
  py::object dmean = np().attr(KEY("sum"))(py_mul(dx_hat, py_div(py::float_(-1.0), sd)),
                                      py::arg("axis") = -1, py::arg("keepdims") = true);
  py::object t1 = py_div(dx_hat, sd);
  py::object t2 = py_div(py_mul(py_mul(dvar, py::int_(2)), centred), N);
  return py_add(py_add(t1, t2), py_div(dmean, N));
}

}  // namespace

py::object layer_norm_backward(const py::handle &d_out, const py::handle &x,
                               const py::handle &scale, const py::handle &,
                               const py::handle &mean, const py::handle &var) {
  bool fast = is_f64c(d_out) && is_f64c(x) && is_f64c(scale);
  Shape xs;
  if (fast) {
    xs = shape_of(x);
    Shape ss = shape_of(scale);
    // The native path needs a non-empty last axis, d_out of x's shape and a 1-D scale of that
    // length; e.g. x (2,5,8) needs scale (8,).
    fast = !xs.empty() && xs.back() > 0 && shape_of(d_out) == xs && ss.size() == 1 &&
           ss[0] == xs.back();
  }
  Shape stat = xs;
  if (fast) {
    // Statistics have the normalised axis reduced to 1, e.g. (2,5,1). Any supplied mean or var of
    // another shape or dtype sends the whole call to numpy.
    stat.back() = 1;
    for (const py::handle &m : {mean, var}) {
      if (!m.is_none() && !(is_f64c(m) && shape_of(m) == stat)) fast = false;
    }
  }
  if (!fast) {
    return layer_norm_backward_numpy(d_out, x, scale, py::reinterpret_borrow<py::object>(mean),
                                     py::reinterpret_borrow<py::object>(var));
  }
  // e.g. x (2,5,8) gives N=8 and R=10 rows.
  const Index N = xs.back(), R = numel(xs) / N;
  py::array out = new_f64(xs);
  auto da = py::reinterpret_borrow<py::array>(d_out);
  auto xa = py::reinterpret_borrow<py::array>(x);
  auto sa = py::reinterpret_borrow<py::array>(scale);
  const double *mp = mean.is_none() ? nullptr : cptr(py::reinterpret_borrow<py::array>(mean));
  const double *vp = var.is_none() ? nullptr : cptr(py::reinterpret_borrow<py::array>(var));
  {
    NoGil nogil(R * N * 16);
    tfk::layer_norm_backward(cptr(da), cptr(xa), cptr(sa), mp, vp, R, N, ptr(out));
  }
  return out;
}

py::object fixed_attention_backward(const py::object &self, const py::handle &d_logits,
                                    const py::handle &lr, const py::handle &max_norm) {
  py::object cache = self.attr(KEY("cache"));
  // Every entry the pass needs is read before any parameter changes.
  py::object x_pooled = cache_get(cache, KEY("x_pooled"));
  py::object seq_len = cache_get(cache, KEY("seq_len"));
  py::object x_ln2_input = cache_get(cache, KEY("x_ln2_input"));
  py::object ln2_mean = cache_get_or(cache, KEY("ln2_mean"), py::none());
  py::object ln2_var = cache_get_or(cache, KEY("ln2_var"), py::none());
  py::object ffn_act = cache_get(cache, KEY("ffn_act"));
  py::object ffn_drop_mask = cache_get_or(cache, KEY("ffn_drop_mask"), py::none());
  py::object ffn_pre = cache_get(cache, KEY("ffn_pre"));
  py::object ffn_input = cache_get(cache, KEY("ffn_input"));
  py::object attn_out = cache_get(cache, KEY("attn_out"));
  py::object x_ln1_input = cache_get(cache, KEY("x_ln1_input"));
  py::object attn_drop_mask = cache_get_or(cache, KEY("attn_drop_mask"), py::none());
  py::object attn_concat = cache_get(cache, KEY("attn_concat"));

  bwd::HeadFfn in;
  in.d_logits = f64c(d_logits);
  Shape ls = shape_of(in.d_logits);
  // The batch size B and class count C are taken from d_logits. Every other shape below is checked
  // against them.
  if (ls.size() != 2) vt::raise(PyExc_ValueError, "d_logits must be a (batch, classes) matrix");
  in.B = ls[0];
  in.C = ls[1];
  Shape ps = shape_of(f64c(x_pooled));
  if (ps.size() != 2) vt::raise(PyExc_ValueError, "cache entry 'x_pooled' must be two-dimensional");
  // The model width D comes from x_pooled's second axis, and S comes from the cached seq_len.
  in.D = ps[1];
  in.x_pooled = bwd::need(x_pooled, {in.B, in.D}, "x_pooled");
  in.output = bwd::need(self.attr(KEY("output")), {in.D, in.C}, "output");
  in.S = seq_len.cast<Index>();
  const Index B = in.B, S = in.S, D = in.D;
  in.x_ln2_input = bwd::need(x_ln2_input, {B, S, D}, "x_ln2_input");
  bwd::need_ffn_block(self, in, ln2_mean, ln2_var, ffn_act, ffn_drop_mask, ffn_pre, ffn_input,
                      x_ln1_input);
  const Index F = in.F;
  py::array attn_out_a = bwd::need(attn_out, {B, S, D}, "attn_out");
  bwd::Opt attn_mask = bwd::optional_mask(attn_drop_mask, {B, S, D}, "attn_drop_mask");
  py::array concat = f64c(attn_concat);
  Shape cs = shape_of(concat);
  if (cs.size() != 3 || cs[0] != B || cs[1] != S)
    vt::raise(PyExc_ValueError, "cache entry 'attn_concat' does not match the batch");
  // Dc, the concatenated head width, may differ from D; it sets the row count of the W_o gradient.
  const Index Dc = cs[2];
  // A dropout rate is read only when its mask is cached; otherwise it stays 0 and rescale is a
  // no-op.
  in.ffn_rate = in.ffn_drop_mask.kind ? bwd::real(self.attr(KEY("ffn_dropout_rate"))) : 0.0;
  const double attn_rate = attn_mask.kind ? bwd::real(self.attr(KEY("attn_dropout_rate"))) : 0.0;

  // Intermediate gradients live in the transformer's native workspace buffers. Only the arrays
  // that leave this function are allocated fresh.
  Transformer &T = native(self);
  Workspace &ws = T.ws;
  py::array d_Wo = new_f64({D, in.C}), d_ffn2 = new_f64({F, D}), d_ffn1 = new_f64({D, F});
  py::array d_residual = new_f64({B, S, D}), d_Wo_attn = new_f64({Dc, D});
  bwd::HeadFfnGrads g{ptr(d_Wo),
                      ws.get(ws.bw[0], B * D),
                      ws.get(ws.bw[1], B * S * D),
                      ws.get(ws.bw[2], B * S * D),
                      ptr(d_ffn2),
                      ws.get(ws.bw[3], B * S * F),
                      ws.get(ws.bw[4], B * S * D),
                      ptr(d_ffn1)};
  double *tmp = ws.get(ws.bw[5], B * S * D);
  const double S_div = as_double(seq_len);
  {
    NoGil nogil(B * S * D * F * 4);
    bwd::head_backward(in, g);
    // Pooling: every position, padding included, takes d_pooled / S.
    tfk::unpool_mean(g.d_pooled, B, S, D, S_div, g.d_x);
    bwd::ffn_backward(in, g);
    // First layer norm, fed the second norm's gradient less the attention output.
    const double *ao = cptr(attn_out_a);
    for (Index i = 0; i < B * S * D; ++i) tmp[i] = g.d_ffn[i] - ao[i];
    tfk::layer_norm_backward(tmp, cptr(in.x_ln1_input), cptr(in.ln1_scale), nullptr, nullptr,
                             B * S, D, ptr(d_residual));
    const double *dr = cptr(d_residual);
    // The gradient reaching the attention output is the feed-forward input gradient plus the first
    // norm's gradient. It is rescaled by the attention dropout mask and multiplied with the cached
    // concat to give the (Dc,D) W_o gradient.
    for (Index i = 0; i < B * S * D; ++i) tmp[i] = g.d_prev[i] + dr[i];
    bwd::rescale(tmp, attn_mask, attn_rate, B * S * D);
    tfk::matmul_at(cptr(concat), tmp, ptr(d_Wo_attn), B * S, Dc, D);
  }

  py::dict grads;
  grads["output"] = d_Wo;
  grads["ffn2"] = d_ffn2;
  grads["ffn1"] = d_ffn1;
  grads["W_o"] = d_Wo_attn;
  // All four gradients are clipped together before any parameter changes. The keys equal the
  // attribute names, so the loop below can fetch each gradient by name.
  clip_gradients(grads, max_norm);
  for (const char *name : {"output", "ffn2", "ffn1", "W_o"}) {
    // apply_update's return value replaces the parameter attribute.
    self.attr(name) = apply_update(self, self.attr(name), grads[name], lr);
  }
  // The gradient at the first norm's input is returned for the layers before it.
  return d_residual;
}

}  // namespace vt::tf
