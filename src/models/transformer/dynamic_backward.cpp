// The dynamic backward pass: the gradient runs through the whole block, the
// attention and its learned projections included, down to the embeddings.
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/transformer/backward_common.hpp"

namespace vt::tf {
namespace {

// True only for a writable, two-dimensional float64 C-order array with D columns and at least
// min_rows rows. Only then is the table updated in place through its raw data pointer.
bool writable_table(const py::handle &t, Index D, Index min_rows) {
  if (!is_f64c(t)) return false;
  auto a = py::reinterpret_borrow<py::array>(t);
  if (!a.writeable() || a.ndim() != 2) return false;
  return a.shape(1) == D && a.shape(0) >= min_rows;
}

// pos[:S] -= coef * mean over the batch of g (B, S, D).
void update_positions(const py::object &pos, const py::array &g, Index B, Index S, Index D,
                      double coef) {
  if (writable_table(pos, D, S)) {
    auto pa = py::reinterpret_borrow<py::array>(pos);
    tfk::pos_update(static_cast<double *>(pa.mutable_data()), cptr(g), B, S, D, coef);
    return;
  }
  // pos[:S] is a view for ndarrays, so the in-place subtraction changes the stored table. The
  // returned reference is dropped at once.
  py::object rows = pos[py::slice(py::none(), py::int_(S), py::none())];
  py::object step = py_mul(py::float_(coef), np().attr(KEY("mean"))(g, py::arg("axis") = 0));
  PyObject *r = PyNumber_InPlaceSubtract(rows.ptr(), step.ptr());
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

}  // namespace

// Reads the cache and fixes B, C, D, S, F, Dc, H and M from it. Backpropagates through the head,
// pooling, feed-forward, first norm, attention output and attention. Clips and applies the seven
// weight gradients, then updates the embeddings. Returns the norm from clip_gradients.
py::object dynamic_backward(const py::object &self, const py::handle &d_logits,
                            const py::handle &lr, const py::handle &max_norm) {
  py::object cache = self.attr(KEY("cache"));
  // Cache entries in the order the pass uses them; "seq_len" for token input
  // is read only at the embedding step.
  py::object alpha_obj = cache_get_or(cache, KEY("alpha"), py::float_(1.0));
  py::object x_pooled = cache_get(cache, KEY("x_pooled"));
  py::object mask = cache_get(cache, KEY("mask"));
  // "seq_len" is needed for pooling only when no padding mask was cached.
  py::object seq_len_pool = mask.is_none() ? cache_get(cache, KEY("seq_len")) : py::object(py::none());
  py::object x_ln2_input = cache_get(cache, KEY("x_ln2_input"));
  py::object ln2_mean = cache_get_or(cache, KEY("ln2_mean"), py::none());
  py::object ln2_var = cache_get_or(cache, KEY("ln2_var"), py::none());
  py::object ffn_act = cache_get(cache, KEY("ffn_act"));
  py::object ffn_drop_mask = cache_get_or(cache, KEY("ffn_drop_mask"), py::none());
  py::object ffn_pre = cache_get(cache, KEY("ffn_pre"));
  py::object ffn_input = cache_get(cache, KEY("ffn_input"));
  py::object x_ln1_input = cache_get(cache, KEY("x_ln1_input"));
  py::object attn_drop_mask = cache_get_or(cache, KEY("attn_drop_mask"), py::none());
  py::object attn_concat = cache_get(cache, KEY("attn_concat"));
  py::object V_c = cache_get(cache, KEY("V"));
  py::object K_c = cache_get(cache, KEY("K"));
  py::object Q_c = cache_get(cache, KEY("Q"));
  py::object weights_c = cache_get(cache, KEY("attn_weights"));
  py::object x_attn = cache_get(cache, KEY("x_attn_input"));
  py::object input_ids = cache_get_or(cache, KEY("input_ids"), py::none());

  // Shapes of this batch.
  bwd::HeadFfn in;
  in.d_logits = f64c(d_logits);
  // B and C come from d_logits, D from x_pooled and S from x_ln2_input. Every later cached array
  // is checked against these sizes.
  Shape ls = shape_of(in.d_logits);
  if (ls.size() != 2) vt::raise(PyExc_ValueError, "d_logits must be a (batch, classes) matrix");
  in.B = ls[0];
  in.C = ls[1];
  Shape ps = shape_of(f64c(x_pooled));
  if (ps.size() != 2) vt::raise(PyExc_ValueError, "cache entry 'x_pooled' must be two-dimensional");
  in.D = ps[1];
  in.x_pooled = bwd::need(x_pooled, {in.B, in.D}, "x_pooled");
  in.output = bwd::need(self.attr(KEY("output")), {in.D, in.C}, "output");
  Shape x2s = shape_of(f64c(x_ln2_input));
  if (x2s.size() != 3) vt::raise(PyExc_ValueError, "cache entry 'x_ln2_input' must be three-dimensional");
  in.S = x2s[1];
  const Index B = in.B, S = in.S, D = in.D;
  in.x_ln2_input = bwd::need(x_ln2_input, {B, S, D}, "x_ln2_input");

  bwd::Opt token_mask;
  if (!mask.is_none()) {
    token_mask = bwd::optional_mask(mask, {B, 1, 1, S}, "mask");
  } else if (seq_len_pool.cast<Index>() != S) {
    vt::raise(PyExc_ValueError, "cache entry 'seq_len' does not match the cached activations");
  }
  bwd::need_ffn_block(self, in, ln2_mean, ln2_var, ffn_act, ffn_drop_mask, ffn_pre, ffn_input,
                      x_ln1_input);
  const Index F = in.F;
  bwd::Opt attn_mask = bwd::optional_mask(attn_drop_mask, {B, S, D}, "attn_drop_mask");
  py::array concat = f64c(attn_concat);
  Shape cs = shape_of(concat);
  if (cs.size() != 3 || cs[0] != B || cs[1] != S)
    vt::raise(PyExc_ValueError, "cache entry 'attn_concat' does not match the batch");
  // Dc is the joined width of all heads, which W_o maps back to D.
  const Index Dc = cs[2];
  py::object W_o_obj = self.attr(KEY("W_o"));
  py::array W_o = bwd::need(W_o_obj, {Dc, D}, "W_o");

  // Heads: the joined width must split into n_heads blocks of d_model // n_heads.
  py::object n_heads = self.attr(KEY("n_heads")), d_model = self.attr(KEY("d_model"));
  py::object M_obj = py_floordiv(d_model, n_heads);
  const Index H = n_heads.cast<Index>(), M = M_obj.cast<Index>();
  // For example, d_model 8 with 3 heads gives M 2 and H * M 6. A Dc of 8 then raises a
  // reshape-style message with the size 8 * B * S.
  if (H * M != Dc) {
    vt::raise(PyExc_ValueError, "cannot reshape array of size " + std::to_string(B * S * Dc) +
                                    " into shape " + shape_str({B, S, H, M}));
  }
  py::array V = bwd::need(V_c, {B, H, S, M}, "V");
  py::array K = bwd::need(K_c, {B, H, S, M}, "K");
  py::array Q = bwd::need(Q_c, {B, H, S, M}, "Q");
  py::array Wt = bwd::need(weights_c, {B, H, S, S}, "attn_weights");
  py::array x = bwd::need(x_attn, {B, S, D}, "x_attn_input");
  // A dropout rate is read only when its mask was cached. Otherwise the rate stays 0.0.
  in.ffn_rate = in.ffn_drop_mask.kind ? bwd::real(self.attr(KEY("ffn_dropout_rate"))) : 0.0;
  const double attn_rate = attn_mask.kind ? bwd::real(self.attr(KEY("attn_dropout_rate"))) : 0.0;
  const double alpha = as_double(alpha_obj);
  const bool use_kernels = vt::opt_available();

  py::object W_q = self.attr(KEY("W_q")), W_k = self.attr(KEY("W_k")), W_v = self.attr(KEY("W_v"));
  py::array Wq_a, Wk_a, Wv_a;
  // The native projection path reads the weights through raw pointers, so only it needs their
  // shapes checked.
  if (!use_kernels) {
    Wq_a = bwd::need(W_q, {H, D, M}, "W_q");
    Wk_a = bwd::need(W_k, {H, D, M}, "W_k");
    Wv_a = bwd::need(W_v, {H, D, M}, "W_v");
  }

  Transformer &T = native(self);
  Workspace &ws = T.ws;
  py::array d_Wo = new_f64({D, in.C}), d_ffn2 = new_f64({F, D}), d_ffn1 = new_f64({D, F});
  py::array d_Wo_attn = new_f64({Dc, D});
  py::array dQ = new_f64({B, H, S, M}), dK = new_f64({B, H, S, M}), dV = new_f64({B, H, S, M});
  py::array d_total = new_f64({B, S, D});
  // Workspace buffers are reused across calls, each slot under its own index. The new arrays here
  // are returned to Python, so they are freshly allocated.
  bwd::HeadFfnGrads g{ptr(d_Wo),
                      ws.get(ws.bw[0], B * D),
                      ws.get(ws.bw[1], B * S * D),
                      ws.get(ws.bw[2], B * S * D),
                      ptr(d_ffn2),
                      ws.get(ws.bw[3], B * S * F),
                      ws.get(ws.bw[4], B * S * D),
                      ptr(d_ffn1)};
  double *d_ln1 = ws.get(ws.bw[5], B * S * D);
  double *d_attn = ws.get(ws.bw[6], B * S * D);
  double *d_concat = ws.get(ws.bw[7], B * S * Dc);
  double *d_heads = ws.get(ws.bw[8], B * H * S * M);
  double *att_tmp = ws.get(ws.bw[9], S * S);
  // The divisor is used only by unpool_mean, that is, when no mask was cached.
  const double S_div = mask.is_none() ? as_double(seq_len_pool) : 0.0;
  const Index work = B * S * D * (F * 4 + D * 6) + B * H * S * S * M * 4;
  {
    NoGil nogil(work);
    bwd::head_backward(in, g);
    // Pooling: real tokens share d_pooled over their count; padding gets none.
    if (token_mask.kind == 1) {
      tfk::unpool_masked_f32(g.d_pooled, token_mask.f32(), B, S, D, g.d_x);
    } else if (token_mask.kind == 2) {
      tfk::unpool_masked_f64(g.d_pooled, token_mask.f64(), B, S, D, g.d_x);
    } else {
      tfk::unpool_mean(g.d_pooled, B, S, D, S_div, g.d_x);
    }
    bwd::ffn_backward(in, g);
    // First layer norm, fed the feed-forward input gradient alone.
    tfk::layer_norm_backward(g.d_prev, cptr(in.x_ln1_input), cptr(in.ln1_scale), nullptr, nullptr,
                             B * S, D, d_ln1);
    // The copy keeps d_ln1 unscaled, because the residual sum below adds it alongside the
    // dropout-rescaled attention path.
    std::copy(d_ln1, d_ln1 + B * S * D, d_attn);
    bwd::rescale(d_attn, attn_mask, attn_rate, B * S * D);
    // Treats the batch as B*S rows to form the (Dc, D) W_o gradient, then maps d_attn back to the
    // joined head width.
    tfk::matmul_at(cptr(concat), d_attn, ptr(d_Wo_attn), B * S, Dc, D);
    tfk::matmul_bt(d_attn, cptr(W_o), d_concat, B * S, D, Dc);
    // Splits the (B*S, Dc) gradient into (B, H, S, M) blocks for attention_backward.
    tfk::split_heads(d_concat, B, S, H, M, d_heads);
    tfk::attention_backward(d_heads, cptr(Wt), cptr(Q), cptr(K), cptr(V), B, H, S, M, ptr(dQ),
                            ptr(dK), ptr(dV), att_tmp);
  }

  // Projection gradients and the input gradient through the learned matrices.
  py::object dWq, dWk, dWv;
  py::array dxq, dxk, dxv;
  if (use_kernels) {
    // The sizes are taken as Python objects from x_attn.shape and handed to the external kernels.
    // Their input gradients are checked to (B, S, D) before pointer use.
    py::object x_shape = x_attn.attr(KEY("shape"));
    py::object Bk = x_shape.attr(KEY("__getitem__"))(0), Sk = x_shape.attr(KEY("__getitem__"))(1);
    py::object wgrad = vt::kernel("optimized_qkv_weight_grad");
    dWq = wgrad(x_attn, dQ, Bk, Sk, n_heads, d_model, M_obj);
    dWk = wgrad(x_attn, dK, Bk, Sk, n_heads, d_model, M_obj);
    dWv = wgrad(x_attn, dV, Bk, Sk, n_heads, d_model, M_obj);
    py::object igrad = vt::kernel("optimized_qkv_input_grad");
    dxq = bwd::need(igrad(dQ, W_q, Bk, Sk, n_heads, d_model, M_obj), {B, S, D}, "d_x_q");
    dxk = bwd::need(igrad(dK, W_k, Bk, Sk, n_heads, d_model, M_obj), {B, S, D}, "d_x_k");
    dxv = bwd::need(igrad(dV, W_v, Bk, Sk, n_heads, d_model, M_obj), {B, S, D}, "d_x_v");
    // Python multiplication scales by alpha_obj, so the kernel results may be any type supporting
    // `*`.
    dWq = py_mul(alpha_obj, dWq);
    dWk = py_mul(alpha_obj, dWk);
    dWv = py_mul(alpha_obj, dWv);
  } else {
    py::array gq = new_f64({H, D, M}), gk = new_f64({H, D, M}), gv = new_f64({H, D, M});
    dxq = new_f64({B, S, D});
    dxk = new_f64({B, S, D});
    dxv = new_f64({B, S, D});
    {
      NoGil nogil(B * S * D * H * M * 6);
      tfk::qkv_weight_grad(cptr(x), cptr(dQ), B, S, H, D, M, ptr(gq));
      tfk::qkv_weight_grad(cptr(x), cptr(dK), B, S, H, D, M, ptr(gk));
      tfk::qkv_weight_grad(cptr(x), cptr(dV), B, S, H, D, M, ptr(gv));
      tfk::qkv_input_grad(cptr(dQ), cptr(Wq_a), B, S, H, D, M, ptr(dxq));
      tfk::qkv_input_grad(cptr(dK), cptr(Wk_a), B, S, H, D, M, ptr(dxk));
      tfk::qkv_input_grad(cptr(dV), cptr(Wv_a), B, S, H, D, M, ptr(dxv));
      // The native path scales by alpha in place, matching the kernel path.
      for (py::array *a : {&gq, &gk, &gv}) {
        double *p = ptr(*a);
        for (Index i = 0, n = H * D * M; i < n; ++i) p[i] = alpha * p[i];
      }
    }
    dWq = std::move(gq);
    dWk = std::move(gk);
    dWv = std::move(gv);
  }
  {
    const double *a = cptr(dxq), *b = cptr(dxk), *c = cptr(dxv);
    double *t = ptr(d_total);
    // The input gradient sums the Q, K and V paths plus the residual d_ln1, always added in that
    // order.
    for (Index i = 0, n = B * S * D; i < n; ++i) t[i] = ((a[i] + b[i]) + c[i]) + d_ln1[i];
  }

  py::dict grads;
  grads["output"] = d_Wo;
  grads["ffn2"] = d_ffn2;
  grads["ffn1"] = d_ffn1;
  grads["W_o"] = d_Wo_attn;
  grads["W_q"] = dWq;
  grads["W_k"] = dWk;
  grads["W_v"] = dWv;
  // All seven weight gradients are clipped jointly. The updates below read from the same dict
  // after clip_gradients has run on it.
  py::tuple clipped = clip_gradients(grads, max_norm);
  py::object norm = clipped[1];
  for (const char *name : {"output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v"}) {
    // Each update goes through apply_update, so weight decay applies to every matrix here.
    self.attr(name) = apply_update(self, self.attr(name), grads[name], lr);
  }

  // Embedding step: not weight-decayed, not part of the joint clip.
  const double lr_d = as_double(lr);
  py::object pos = self.attr(KEY("pos_embedding"));
  if (!input_ids.is_none()) {
    const double emb_norm = std::sqrt(tfk::sum_sq(cptr(d_total), B * S * D));
    // Embeddings get their own clip. For example, max_norm 1 and a norm of 4 give about 0.25,
    // while a norm of 0.5 gives 1.
    const double ratio = as_double(max_norm) / (emb_norm + 1e-6);
    const double emb_coef = ratio < 1.0 ? ratio : 1.0;
    py::object seq_len = cache_get(cache, KEY("seq_len"));
    const double S_emb = as_double(seq_len);
    py::object tok = self.attr(KEY("token_embedding"));
    const double coef = (-lr_d) * emb_coef;
    std::vector<std::int64_t> ids;
    Shape ts = is_ndarray(tok) ? shape_of(tok) : Shape{};
    // Native scattering needs a 2-D token table, ids that wrap_ids accepts against its row count,
    // and exactly B*S ids.
    const bool native_ids = ts.size() == 2 && wrap_ids(input_ids, ts[0], ids) &&
                            static_cast<Index>(ids.size()) == B * S;
    if (native_ids && writable_table(tok, D, 0)) {
      auto ta = py::reinterpret_borrow<py::array>(tok);
      tfk::scatter_add_rows(static_cast<double *>(ta.mutable_data()), D, ids.data(), cptr(d_total),
                            B * S, coef, S_emb);
    } else {
      py::object flat_ids = np().attr(KEY("ravel"))(input_ids);
      py::object flat_grads = py_div(d_total.attr(KEY("reshape"))(B * S, D), seq_len);
      // np.add.at accumulates repeated ids, so a token that occurs twice gets both gradient rows.
      // The rows are first divided by seq_len.
      np().attr(KEY("add")).attr(KEY("at"))(tok, flat_ids, py_mul(py::float_(coef), flat_grads));
    }
    // Token input clips the position step by emb_coef. Embedded input, with no input_ids, uses
    // plain lr.
    update_positions(pos, d_total, B, S, D, lr_d * emb_coef);
  } else {
    update_positions(pos, d_total, B, S, D, lr_d);
  }
  return norm;
}

}  // namespace vt::tf
