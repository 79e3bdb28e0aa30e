// The forward pass over token ids or embedded sequences, with its blend
// factor alpha, the attention-quality schedule and the forward cache; and
// prediction on top of it.
#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "models/activation_kernels.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Only float, signed-integer and unsigned-integer arrays qualify. Booleans, complex numbers and
// object arrays report false, so callers send them through numpy.
bool numeric_array(const py::handle &x) {
  if (!is_ndarray(x)) return false;
  char k = dtype_kind(x);
  return k == 'f' || k == 'i' || k == 'u';
}

// Token rows plus position rows 0 .. S-1, natively when the tables allow it.
py::object embed_tokens(const py::object &self, const py::object &ids) {
  // The native gather needs several things at once. The ids must be a 2-D integer array, and both
  // tables must be C-contiguous float64 matrices. The position table must have width D and at
  // least S rows. Before that, wrap_ids has turned negative ids into positive rows and raised
  // IndexError for ids outside [-V, V). For ids of shape (2, 3) and width 4, the result is (2, 3,
  // 4), where each row is token row plus position row s.
  py::object tok = self.attr(KEY("token_embedding"));
  py::object pos = self.attr(KEY("pos_embedding"));
  if (is_ndarray(ids) && py::reinterpret_borrow<py::array>(ids).ndim() == 2 && is_f64c(tok) &&
      shape_of(tok).size() == 2) {
    const Shape ts = shape_of(tok);
    std::vector<std::int64_t> rows;
    if (wrap_ids(ids, ts[0], rows)) {
      const Shape is = shape_of(ids);
      const Index B = is[0], S = is[1], D = ts[1];
      if (is_f64c(pos) && shape_of(pos).size() == 2 && shape_of(pos)[1] == D &&
          S <= shape_of(pos)[0]) {
        py::array out = new_f64({B, S, D});
        auto ta = py::reinterpret_borrow<py::array>(tok);
        auto pa = py::reinterpret_borrow<py::array>(pos);
        tfk::gather_add_pos(cptr(ta), cptr(pa), rows.data(), B, S, D, ptr(out));
        return out;
      }
    }
  }
  // numpy's fancy indexing decides everything else (and raises its own errors).
  py::object looked_up = tok[ids];
  // S comes from the looked-up array's second axis, so pos[:S] lines up with the sequence axis and
  // broadcasts over the batch.
  py::object S = looked_up.attr(KEY("shape")).attr(KEY("__getitem__"))(1);
  return py_add(looked_up, pos[py::slice(py::none(), S, py::none())]);
}

// Population standard deviation of every element.
double std_all(const py::handle &ids) {
  // Numeric arrays go through tfk::std_dev, which divides by the element count. An empty numeric
  // array gives NaN there, and forward replaces that when it recomputes consistency.
  if (numeric_array(ids)) {
    py::array a = f64c(ids);
    return tfk::std_dev(cptr(a), a.size());
  }
  return as_double(np().attr(KEY("std"))(ids));
}

py::object add_arrays(const py::handle &a, const py::handle &b) {
  // The native sum needs both operands to be float64 and C-contiguous with identical shapes. Any
  // broadcasting case falls back to Python addition.
  if (is_f64c(a) && is_f64c(b) && shape_of(a) == shape_of(b)) {
    Shape s = shape_of(a);
    py::array out = new_f64(s);
    auto aa = py::reinterpret_borrow<py::array>(a);
    auto ba = py::reinterpret_borrow<py::array>(b);
    tfk::add(cptr(aa), cptr(ba), ptr(out), numel(s));
    return out;
  }
  return py_add(a, b);
}

// a (..., K) @ b (K, N)
py::object matmul(const py::handle &a, const py::handle &b) {
  // a is viewed as R rows of length K. So a (2, 3, 4) times b (4, 5) gives R = 6 and an output of
  // shape (2, 3, 5). When K is 0, a's last axis is empty, R comes out 0 without a division, and
  // the zero-filled output is the empty sum. NoGil receives the multiply-add count R*K*N, and its
  // scope closes before any Python object is used again.
  if (is_f64c(a) && is_f64c(b)) {
    Shape as = shape_of(a), bs = shape_of(b);
    if (as.size() >= 2 && bs.size() == 2 && as.back() == bs[0]) {
      const Index K = bs[0], N = bs[1], R = K == 0 ? numel(as) : numel(as) / K;
      Shape os = as;
      os.back() = N;
      py::array out = new_f64(os);
      auto aa = py::reinterpret_borrow<py::array>(a);
      auto ba = py::reinterpret_borrow<py::array>(b);
      {
        NoGil nogil(R * K * N);
        if (K == 0) {
          std::fill(ptr(out), ptr(out) + numel(os), 0.0);
        } else {
          tfk::matmul(cptr(aa), cptr(ba), ptr(out), R, K, N);
        }
      }
      return out;
    }
  }
  return np().attr(KEY("matmul"))(a, b);
}

// Anything that is not float64 and C-contiguous is left to np.maximum(0, a).
py::object relu(const py::handle &a) {
  if (is_f64c(a)) {
    Shape s = shape_of(a);
    py::array out = new_f64(s);
    auto aa = py::reinterpret_borrow<py::array>(a);
    vt::kern::relu(cptr(aa), ptr(out), numel(s));
    return out;
  }
  return np().attr(KEY("maximum"))(0, a);
}

// Accepts only a (B, 1, 1, S) float32 or float64 C-contiguous key mask for exactly these B and S,
// the shape padding_mask_utility builds. Any other mask sends pool to numpy.
bool key_mask(const py::handle &mask, Index B, Index S) {
  if (!is_f64c(mask) && !is_float32c(mask)) return false;
  Shape ms = shape_of(mask);
  return ms.size() == 4 && ms[0] == B && ms[1] == 1 && ms[2] == 1 && ms[3] == S;
}

// Native pooling needs x to be a float64 C-contiguous (B, S, D) array. With no mask it takes the
// plain mean over S. With a key mask it takes the mask-weighted sum over S divided by (mask sum +
// 1e-6). For a mask row [1, 1, 0], the pooled row is (x0 + x1) / 2.000001.
py::object pool(const py::handle &x, const py::handle &mask) {
  Shape xs = is_f64c(x) ? shape_of(x) : Shape{};
  if (xs.size() == 3) {
    const Index B = xs[0], S = xs[1], D = xs[2];
    auto xa = py::reinterpret_borrow<py::array>(x);
    if (mask.is_none()) {
      py::array out = new_f64({B, D});
      tfk::pool_mean(cptr(xa), B, S, D, ptr(out));
      return out;
    }
    if (key_mask(mask, B, S)) {
      py::array out = new_f64({B, D});
      auto ma = py::reinterpret_borrow<py::array>(mask);
      if (is_float32c(mask)) {
        tfk::pool_masked_f32(cptr(xa), fptr(ma), B, S, D, ptr(out));
      } else {
        tfk::pool_masked_f64(cptr(xa), cptr(ma), B, S, D, ptr(out));
      }
      return out;
    }
  }
  // The numpy road computes the same result. mask[:, 0, 0, :][..., None] is a (B, S, 1) weight,
  // and it is also summed over axis 1 to get the lengths.
  if (mask.is_none()) return np().attr(KEY("mean"))(x, py::arg("axis") = 1);
  py::slice all{py::none(), py::none(), py::none()};
  py::object token_mask = mask[py::make_tuple(all, 0, 0, all)][py::make_tuple(py::ellipsis(), py::none())];
  py::object x_masked = py_mul(x, token_mask);
  py::object lengths = token_mask.attr(KEY("sum"))(py::arg("axis") = 1);
  return py_div(x_masked.attr(KEY("sum"))(py::arg("axis") = 1), py_add(lengths, py::float_(1e-6)));
}

// Logits are pooled (B, D) times output (D, C), plus the bias broadcast over the rows. When D is 0
// the product is the empty sum, so every row equals the bias.
py::object class_head(const py::handle &pooled, const py::handle &output, const py::handle &bias) {
  if (is_f64c(pooled) && is_f64c(output) && is_f64c(bias)) {
    Shape ps = shape_of(pooled), os = shape_of(output), bs = shape_of(bias);
    if (ps.size() == 2 && os.size() == 2 && bs.size() == 1 && ps[1] == os[0] && bs[0] == os[1]) {
      const Index B = ps[0], D = ps[1], C = os[1];
      py::array out = new_f64({B, C});
      auto pa = py::reinterpret_borrow<py::array>(pooled);
      auto oa = py::reinterpret_borrow<py::array>(output);
      auto ba = py::reinterpret_borrow<py::array>(bias);
      double *o = ptr(out);
      if (D == 0) {
        std::fill(o, o + B * C, 0.0);
      } else {
        tfk::matmul(cptr(pa), cptr(oa), o, B, D, C);
      }
      const double *bp = cptr(ba);
      for (Index b = 0; b < B; ++b)
        for (Index c = 0; c < C; ++c) o[b * C + c] += bp[c];
      return out;
    }
  }
  return py_add(np().attr(KEY("matmul"))(pooled, output), bias);
}

// The attention quality a training pass takes when it computes none.
double cached_quality(const py::object &self) {
  // Until a quality has been stored on self, the default 0.5 is used.
  if (py::hasattr(self, "_cached_attn_quality")) return as_double(self.attr(KEY("_cached_attn_quality")));
  return 0.5;
}

}  // namespace

// Every intermediate is stored in self.cache under a fixed key. self.alpha, the step counter and
// the cached attention quality are also updated, so a call always changes model state. Returns
// (probs, attention weights).
py::tuple forward(const py::object &self, const py::handle &input_ids, const py::handle &AME,
                  const py::handle &update_quality_matrix, const py::handle &embedded,
                  const py::handle &pad_token_id, const py::handle &training,
                  const py::handle &attn_dropout, const py::handle &ffn_dropout) {
  // 1. count the pass, then prune stale numbered cache entries
  self.attr(KEY("_forward_count")) = py_add(self.attr(KEY("_forward_count")), py::int_(1));
  clear_forward_cache(self, py::bool_(true), py::int_(5));
  py::object cache = self.attr(KEY("cache"));

  // 2./3. the block input x (B, S, D)
  py::object x, ids_obj, mask = py::none();
  py::object B_obj, S_obj;
  // Embedded input is used as x directly. handle_indices returns an existing ndarray unchanged, so
  // the int64 dtype only matters on its ragged fallbacks. A (S, D) array gains a leading batch
  // axis. No padding mask exists on this road, so pooling is the plain mean.
  if (truthy(embedded)) {
    x = handle_indices(input_ids, np().attr(KEY("int64")));
    if (x.attr(KEY("ndim")).cast<int>() == 2) x = x[py::none()];
    py::tuple shape = x.attr(KEY("shape"));
    if (shape.size() != 3) unpack_error(3, shape.size());
    B_obj = shape[0];
    S_obj = shape[1];
    cache[KEY("embedded_input")] = x;
    cache[KEY("input_ids")] = py::none();
    // The raw input, not x, feeds the standard deviation and the empty check below.
    ids_obj = py::reinterpret_borrow<py::object>(input_ids);
  } else {
    py::object ids = handle_indices(input_ids, np().attr(KEY("int32")));
    // A single id sequence becomes a batch of one row, (1, S).
    if (ids.attr(KEY("ndim")).cast<int>() == 1) ids = ids.attr(KEY("reshape"))(1, -1);
    x = embed_tokens(self, ids);
    py::tuple shape = ids.attr(KEY("shape"));
    if (shape.size() != 2) unpack_error(2, shape.size());
    B_obj = shape[0];
    S_obj = shape[1];
    cache[KEY("embedded_input")] = py::none();
    cache[KEY("input_ids")] = ids;
    // Holds 1.0 where the id differs from pad_token_id and 0.0 at padding, with shape (B, 1, 1,
    // S).
    mask = padding_mask_utility(ids, pad_token_id);
    ids_obj = ids;
  }
  // S is kept as a C++ integer for the one-position check in step 11.
  const Index S = S_obj.cast<Index>();

  // 4. shared input entries
  cache[KEY("mask")] = mask;
  cache[KEY("seq_len")] = S_obj;
  cache[KEY("batch_size")] = B_obj;
  cache[KEY("x_token")] = x;
  // Both entries refer to the same summed embedding object.
  cache[KEY("x_pos")] = x;

  // 5. AME score and blend factor alpha
  py::object ame = py::reinterpret_borrow<py::object>(AME);
  // Without a given score it is computed from x, so from the embeddings on both roads.
  if (ame.is_none()) ame = ame_encoder(self, x);
  const double std_val = std_all(ids_obj);
  // consistency = 1 / (1 + std). A std of 3 gives 0.25, and a std of 0 gives 1.
  double consistency = 1.0 / (1.0 + std_val);
  double ame_d = as_double(ame);
  // A non-finite score falls back to 1 - consistency. For example, consistency 0.25 gives a score
  // of 0.75 and then alpha = sigmoid(0.75) ≈ 0.679.
  if (!std::isfinite(ame_d)) ame_d = 1.0 - consistency;
  // alpha is the logistic of the score and lies in (0, 1). A score of 0 gives 0.5.
  double alpha = 1.0 / (1.0 + std::exp(-ame_d));
  if (!std::isfinite(alpha)) alpha = 0.5 * (1.0 - as_double(ffn_dropout));

  // 6. consistency of the input, second computation
  if (py_eq(ids_obj.attr(KEY("size")), py::int_(0))) {
    vt::print_line(
        "[\u26a0\ufe0f] score computation: input_ids is empty \u2014 using safe default consistency");
    // With empty ids, consistency comes from the attention dropout rate. A rate of 0.1 gives 0.45.
    consistency = 0.5 * (1.0 - as_double(attn_dropout));
  } else {
    // Same formula as step 5, but a non-finite standard deviation is replaced by the dropout
    // default.
    consistency = std::isfinite(std_val) ? 1.0 / (1.0 + std_val) : 0.5 * (1.0 - as_double(attn_dropout));
  }

  // 7. update rate of the attention quality
  double uqm;
  // Without an explicit rate, uqm = (1 / (1 + alpha)) * (1 - ffn_dropout) * consistency + 0.001.
  // With alpha 0.5, ffn_dropout 0.1 and consistency 0.25 this gives 0.151, so rate_real ≈ 6.62 and
  // the period is 6 passes.
  if (update_quality_matrix.is_none()) {
    uqm = (1.0 / (1.0 + alpha)) * (1.0 - as_double(ffn_dropout)) * consistency + 0.001;
  } else {
    uqm = as_double(update_quality_matrix);
  }
  if (!std::isfinite(uqm)) {
    if (!std::isfinite(consistency)) consistency = 0.5 * (1.0 - as_double(ffn_dropout));
    uqm = consistency;
  }
  // A zero rate and an infinite reciprocal raise the same exceptions and messages as Python's
  // float division and int() conversion.
  if (uqm == 0.0) vt::raise(PyExc_ZeroDivisionError, "float division by zero");
  const double rate_real = 1.0 / uqm + 1e-6;
  if (std::isinf(rate_real)) vt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  // PyLong_FromDouble truncates toward zero, so 6.62 becomes 6. Any rate below 1 becomes 0 or
  // negative, and the period is then clamped to 1, so every step passes the test.
  py::object alpha_rate = py::reinterpret_steal<py::object>(PyLong_FromDouble(rate_real));
  const bool is_training = truthy(training);
  const bool has_step = py::hasattr(self, "_attn_quality_step");
  bool should_update = true;
  // The period test uses the step counter before step 11 increments it. Outside training, or
  // before the counter exists, should_update is never read.
  if (is_training && has_step) {
    py::object period = alpha_rate;
    int below = PyObject_RichCompareBool(alpha_rate.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below == 1) period = py::int_(1);
    should_update = py_eq(py_mod(self.attr(KEY("_attn_quality_step")), period), py::int_(0));
  }

  // 8./9. attention with the blended projections of this pass's alpha
  py::tuple att = multi_head_attention(self, x, mask, py::float_(alpha), py::none(), py::none(),
                                       py::none());
  // Attention gets this pass's raw alpha, taken before the moving average in step 11 folds in the
  // quality.
  py::object attn_out = att[0], attn_weights = att[1];

  // 10. attention dropout, scaled by the previous pass's alpha
  py::object current_alpha = cache_get_or(cache, KEY("alpha"), py::float_(0.0));
  // current_alpha is the alpha cached by the previous pass, or 0.0 on the first pass. It is read
  // before step 11 overwrites that entry, and the feed-forward dropout reuses it.
  py::tuple dropped = dropout(attn_out, self.attr(KEY("attn_dropout_rate")), training, current_alpha);
  attn_out = dropped[0];
  cache[KEY("attn_drop_mask")] = dropped[1];

  // 11. attention quality and the moving average of alpha
  double attn_quality;
  if (is_training && has_step) {
    py::object step = py_add(self.attr(KEY("_attn_quality_step")), py::int_(1));
    self.attr(KEY("_attn_quality_step")) = step;
    // Quality is recomputed only when the pre-increment step is a multiple of the period and the
    // new step is a multiple of 10. With period 3 that happens at steps 10, 40 and 70, so every 30
    // passes. On all other passes the cached value stands.
    if (should_update && py_eq(py_mod(step, py::int_(10)), py::int_(0))) {
      // One-position sequences and non-finite scores carry no quality: a NaN
      // here would poison alpha and, through it, every later update.
      attn_quality = cached_quality(self);
      // When S is below 2 or the result is not finite, the previously cached quality stays in
      // place and is used.
      if (S >= 2) {
        py::object q = attention_quality_computing(self, attn_weights, py::float_(ame_d), mask);
        const double qd = as_double(q);
        if (std::isfinite(qd)) {
          self.attr(KEY("_cached_attn_quality")) = q;
          attn_quality = qd;
        }
      }
    } else {
      attn_quality = cached_quality(self);
    }
  } else {
    // Inference resets the step counter and stores alpha * (1 - previous alpha) as the cached
    // quality, which later training passes start from. Alpha 0.6 after a cached 0.5 gives 0.3.
    self.attr(KEY("_attn_quality_step")) = py::int_(0);
    const double q = alpha * (1.0 - as_double(current_alpha));
    self.attr(KEY("_cached_attn_quality")) = py::float_(q);
    attn_quality = q;
  }
  // This is a moving average with weight 0.05 on the quality. Alpha 0.6 with quality 0.3 gives
  // 0.585.
  alpha = 0.95 * alpha + 0.05 * attn_quality;
  py::float_ alpha_obj(alpha);
  // Stored on self and in the cache; the next pass reads the cache entry as its current_alpha.
  self.attr(KEY("alpha")) = alpha_obj;
  cache[KEY("alpha")] = alpha_obj;

  // 12. first residual and layer norm
  py::object x_ln1_input = add_arrays(x, attn_out);
  // The residual sum uses the native add only when x and attn_out share a shape.
  // layer_norm_with_cache returns the normed output together with the per-row mean and variance,
  // which are cached beside it.
  cache[KEY("x_ln1_input")] = x_ln1_input;
  py::tuple ln1 = layer_norm_with_cache(x_ln1_input, self.attr(KEY("ln1_scale")), self.attr(KEY("ln1_shift")),
                                        py::float_(1e-5));
  py::object x1 = ln1[0];
  cache[KEY("x_after_ln1")] = x1;
  cache[KEY("ln1_mean")] = ln1[1];
  cache[KEY("ln1_var")] = ln1[2];

  // 13. feed-forward block
  cache[KEY("ffn_input")] = x1;
  // ffn1 maps width D to the hidden width and ffn2 maps it back. Between them sit ReLU and
  // dropout, scaled by the same previous alpha as the attention dropout.
  py::object ffn_pre = matmul(x1, self.attr(KEY("ffn1")));
  cache[KEY("ffn_pre")] = ffn_pre;
  py::object ffn_act = relu(ffn_pre);
  py::tuple fdrop = dropout(ffn_act, self.attr(KEY("ffn_dropout_rate")), training, current_alpha);
  ffn_act = fdrop[0];
  cache[KEY("ffn_act")] = ffn_act;
  cache[KEY("ffn_drop_mask")] = fdrop[1];
  py::object ffn_out = matmul(ffn_act, self.attr(KEY("ffn2")));
  cache[KEY("ffn_out")] = ffn_out;

  // 14. second residual and layer norm
  py::object x_ln2_input = add_arrays(x1, ffn_out);
  cache[KEY("x_ln2_input")] = x_ln2_input;
  py::tuple ln2 = layer_norm_with_cache(x_ln2_input, self.attr(KEY("ln2_scale")), self.attr(KEY("ln2_shift")),
                                        py::float_(1e-5));
  py::object x2 = ln2[0];
  cache[KEY("x_after_ln2")] = x2;
  cache[KEY("ln2_mean")] = ln2[1];
  cache[KEY("ln2_var")] = ln2[2];

  // 15. pooling: masked mean for token ids, plain mean for embedded input
  py::object x_pooled = pool(x2, mask);
  // For embedded input the mask is None, so this is the unmasked mean over the sequence.
  cache[KEY("x_pooled")] = x_pooled;

  // 16. class head
  py::object logits = class_head(x_pooled, self.attr(KEY("output")), self.attr(KEY("output_bias")));
  // softmax turns the (B, C) logits into the returned probabilities, and both are cached.
  cache[KEY("logits")] = logits;
  py::object probs = softmax(logits);
  cache[KEY("probs")] = probs;
  return py::make_tuple(probs, attn_weights);
}

// Runs forward in inference mode and adds the arg-max class of each row. Because forward runs,
// self.alpha, the step counter and the cached quality change as well.
py::tuple predict(const py::object &self, const py::handle &input_ids, const py::handle &embedded) {
  py::object ids = py::reinterpret_borrow<py::object>(input_ids);
  // A 1-D id list becomes one row, so the score is computed on the same (1, S) ids that forward
  // embeds. It is passed in, so forward skips its own score, which would come from the embeddings.
  if (!truthy(embedded) && np().attr(KEY("ndim"))(ids).cast<int>() == 1) {
    ids = np().attr(KEY("reshape"))(ids, py::make_tuple(1, -1));
  }
  py::object ame = ame_encoder(self, ids);
  // The update rate is unset, the pad id is 0, training is off and both dropout rates are 0, so
  // forward takes its inference branch.
  py::tuple res = forward(self, ids, ame, py::none(), embedded, py::int_(0), py::bool_(false),
                          py::float_(0.0), py::float_(0.0));
  py::object probs = res[0];
  py::object preds;
  if (is_f64c(probs) && shape_of(probs).size() == 2) {
    Shape ps = shape_of(probs);
    py::array out = new_i64({ps[0]});
    auto pa = py::reinterpret_borrow<py::array>(probs);
    // An empty class axis is left to numpy, which raises for an arg-max over an empty sequence.
    if (ps[1] == 0) {
      preds = np().attr(KEY("argmax"))(probs, py::arg("axis") = 1);
    } else {
      // Picks the first index of the row maximum, and a NaN wins, as in numpy.
      tfk::argmax_rows(cptr(pa), ps[0], ps[1], static_cast<std::int64_t *>(out.mutable_data()));
      preds = std::move(out);
    }
  } else {
    preds = np().attr(KEY("argmax"))(probs, py::arg("axis") = 1);
  }
  return py::make_tuple(preds, probs, res[1]);
}

}  // namespace vt::tf
