// Softmax, scaled dot-product attention and the multi-head attention block
// with its blended fixed/learned projections.
#include <utility>

#include "core/module.hpp"
#include "models/activation_kernels.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Only a Python float or int alpha takes the native blend; numpy scalars and arrays go through the
// Python operators.
bool plain_real(const py::handle &v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

// Takes ownership of the new reference returned by an in-place number call; a null result means an
// error is already set.
py::object inplace(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// (1 - alpha) * fixed + alpha * learned
py::object blend(const py::handle &fixed, const py::handle &learned, const py::handle &alpha,
                 const py::handle &one_minus) {
  // The loop needs both matrices as contiguous float64 arrays of identical shape; anything else
  // falls to the Python operators, which broadcast or raise.
  if (is_f64c(fixed) && is_f64c(learned) && plain_real(alpha) &&
      shape_of(fixed) == shape_of(learned)) {
    const double a = as_double(alpha), om = as_double(one_minus);
    Shape s = shape_of(fixed);
    py::array out = new_f64(s);
    auto f = py::reinterpret_borrow<py::array>(fixed);
    auto l = py::reinterpret_borrow<py::array>(learned);
    const double *fp = cptr(f), *lp = cptr(l);
    double *op = ptr(out);
    for (Index i = 0, n = numel(s); i < n; ++i) {
      // Each term keeps the operand order of the Python fallback; e.g. alpha 0.25, fixed 2,
      // learned 6 gives 0.75*2 + 0.25*6 = 3.0.
      double t1 = om * fp[i];
      double t2 = a * lp[i];
      op[i] = t1 + t2;
    }
    return out;
  }
  return py_add(py_mul(one_minus, fixed), py_mul(alpha, learned));
}

// Q[b,h,s,m] = sum_d x[b,s,d] * W[h,d,m]
py::object project(const py::handle &x, const py::handle &W) {
  // x may be any float, signed or unsigned integer array and is converted with f64c. x must be
  // (B,S,D) and W must be (H,D,M) with matching D; the result is (B,H,S,M).
  if (is_f64c(W) && is_ndarray(x)) {
    Shape ws = shape_of(W), xs = shape_of(x);
    char kind = dtype_kind(x);
    if (ws.size() == 3 && xs.size() == 3 && ws[1] == xs[2] &&
        (kind == 'f' || kind == 'i' || kind == 'u')) {
      py::array xf = f64c(x);
      auto wa = py::reinterpret_borrow<py::array>(W);
      const Index B = xs[0], S = xs[1], D = xs[2], H = ws[0], M = ws[2];
      py::array out = new_f64({B, H, S, M});
      {
        NoGil nogil(B * S * D * H * M);
        tfk::project_heads(cptr(xf), cptr(wa), B, S, H, D, M, ptr(out));
      }
      return out;
    }
  }
  // Other dtypes, ranks or a mismatched D are left to einsum, which raises its own error when
  // shapes disagree.
  return np().attr(KEY("einsum"))("bsd,hdm->bhsm", x, W);
}

py::tuple attention_numpy(const py::handle &Q, const py::handle &K, const py::handle &V,
                          const py::handle &mask, const py::object &scale) {
  // Scores are clipped in place to [-50, 50] before the mask is added, so the -1e9 offset for
  // masked keys is never clipped away.
  py::object scores = py_mul(np().attr(KEY("einsum"))("bhqd,bhkd->bhqk", Q, K), scale);
  np().attr(KEY("clip"))(scores, -50, 50, py::arg("out") = scores);
  if (!mask.is_none()) {
    // A mask value of 1 adds 0, and 0 adds -1e9, which drives that key's weight to zero after exp.
    py::object term = py_mul(py_sub(py::float_(1.0), mask), py::float_(-1e9));
    scores = inplace(PyNumber_InPlaceAdd(scores.ptr(), term.ptr()));
  }
  py::object mx = np().attr(KEY("max"))(scores, py::arg("axis") = -1, py::arg("keepdims") = true);
  // Subtracting the row maximum keeps exp from overflowing. The 1e-8 added to the denominator
  // keeps each row's weights summing to slightly less than 1.
  scores = inplace(PyNumber_InPlaceSubtract(scores.ptr(), mx.ptr()));
  np().attr(KEY("exp"))(scores, py::arg("out") = scores);
  py::object denom = py_add(np().attr(KEY("sum"))(scores, py::arg("axis") = -1, py::arg("keepdims") = true),
                            py::float_(1e-8));
  scores = inplace(PyNumber_InPlaceTrueDivide(scores.ptr(), denom.ptr()));
  py::object output = np().attr(KEY("matmul"))(scores, V);
  return py::make_tuple(output, scores);
}

}  // namespace

// The scale 1/sqrt(d_k) is computed on the first call and stored on the module; e.g. d_k 64 gives
// 0.125. Later calls return the stored value whatever d_k they pass.
py::object get_attn_scale(const py::object &self, const py::handle &d_k) {
  if (self.attr(KEY("_attn_scale")).is_none()) {
    // Python float arithmetic: a head width of 0 is a division by zero and a
    // negative one a math domain error; neither leaves a scale behind that
    // would spoil every later attention of the model.
    static PyObject *const sqrt = py::object(py::module_::import("math").attr("sqrt")).release().ptr();
    py::object root = py::reinterpret_borrow<py::object>(sqrt)(d_k);
    self.attr(KEY("_attn_scale")) = py_div(py::float_(1.0), root);
  }
  return self.attr(KEY("_attn_scale"));
}

py::object softmax(const py::handle &x) {
  // When the optimized backend is available, input of any dtype is converted to float64 and handed
  // to it instead of the paths below.
  if (vt::opt_available()) {
    py::object arr = np().attr(KEY("asarray"))(x, py::arg("dtype") = np().attr(KEY("float64")));
    return vt::kernel("optimized_softmax_2d")(arr);
  }
  // The row kernel shared with Activation; it declines empty or non-finite
  // input, which numpy then handles with its own NaNs and errors.
  if (is_f64c(x) && py::reinterpret_borrow<py::array>(x).ndim() >= 1) {
    Shape s = shape_of(x);
    // The last axis is the softmax axis; e.g. shape (2,3,4) gives N=4 and R=6. An empty last axis
    // sets R=0 instead of dividing by zero.
    const Index N = s.back(), R = N == 0 ? 0 : numel(s) / N;
    py::array out = new_f64(s);
    auto xa = py::reinterpret_borrow<py::array>(x);
    if (vt::kern::softmax_rows(cptr(xa), ptr(out), R, N)) return out;
  }
  py::object shifted =
      py_sub(x, np().attr(KEY("max"))(x, py::arg("axis") = -1, py::arg("keepdims") = true));
  py::object exp_x = np().attr(KEY("exp"))(shifted);
  return py_div(exp_x, np().attr(KEY("sum"))(exp_x, py::arg("axis") = -1, py::arg("keepdims") = true));
}

py::tuple attention(const py::object &self, const py::handle &Q, const py::handle &K,
                    const py::handle &V, const py::handle &mask) {
  // d_k stays a Python object because it is passed to math.sqrt.
  py::object d_k = Q.attr(KEY("shape")).attr(KEY("__getitem__"))(-1);
  py::object scale_obj = get_attn_scale(self, d_k);

  // The native kernel needs contiguous float64 Q, K and V of one identical 4-D shape and a Python
  // float scale. Any other case uses numpy.
  bool fast = is_f64c(Q) && is_f64c(K) && is_f64c(V) && PyFloat_Check(scale_obj.ptr());
  Shape qs;
  if (fast) {
    qs = shape_of(Q);
    fast = qs.size() == 4 && shape_of(K) == qs && shape_of(V) == qs;
  }
  if (!fast) return attention_numpy(Q, K, V, mask, scale_obj);

  const Index B = qs[0], H = qs[1], S = qs[2], M = qs[3];
  tfk::Mask km;
  py::object keep_mask;  // holds the mask buffer while the kernel runs
  if (!mask.is_none()) {
    Shape ms = is_ndarray(mask) ? shape_of(mask) : Shape{};
    // Only a per-key mask of shape (B,1,1,S) in float32 or float64 is handed to the kernel as is,
    // with its kind recorded so the kernel reads the right element type.
    const bool key_shape = ms.size() == 4 && ms[0] == B && ms[1] == 1 && ms[2] == 1 && ms[3] == S;
    if (key_shape && is_float32c(mask)) {
      keep_mask = py::reinterpret_borrow<py::object>(mask);
      km.kind = tfk::MaskKind::key_f32;
      km.f32 = fptr(py::reinterpret_borrow<py::array>(mask));
    } else if (key_shape && is_f64c(mask)) {
      keep_mask = py::reinterpret_borrow<py::object>(mask);
      km.kind = tfk::MaskKind::key_f64;
      km.f64 = cptr(py::reinterpret_borrow<py::array>(mask));
    } else {
      // Any other mask: numpy forms the offset term and broadcasts it to the scores.
      py::object term = py_mul(py_sub(py::float_(1.0), mask), py::float_(-1e9));
      // The offset term is broadcast to the full (B,H,S,S) score shape and made contiguous, so the
      // kernel can read one value per score.
      py::object full = np().attr(KEY("broadcast_to"))(term, shape_tuple({B, H, S, S}));
      keep_mask = f64c(full);
      km.kind = tfk::MaskKind::additive;
      km.f64 = cptr(py::reinterpret_borrow<py::array>(keep_mask));
    }
  }
  const double scale = as_double(scale_obj);
  py::array weights = new_f64({B, H, S, S});
  py::array output = new_f64({B, H, S, M});
  auto qa = py::reinterpret_borrow<py::array>(Q);
  auto ka = py::reinterpret_borrow<py::array>(K);
  auto va = py::reinterpret_borrow<py::array>(V);
  {
    NoGil nogil(B * H * S * S * (2 * M + 8));
    tfk::attention(cptr(qa), cptr(ka), cptr(va), B, H, S, M, scale, km, ptr(weights),
                   ptr(output));
  }
  // The (output, weights) order matches attention_numpy.
  return py::make_tuple(output, weights);
}

// When W_q_mix is not None, the three given matrices are used without blending, which lets a
// caller reuse mixes computed earlier.
py::tuple multi_head_attention(const py::object &self, const py::handle &x,
                               const py::handle &mask, const py::handle &alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix) {
  py::tuple shape = x.attr(KEY("shape"));
  // A non-3-D input raises the same error as Python's three-way unpacking.
  if (shape.size() != 3) unpack_error(3, shape.size());
  py::object batch_size = shape[0], seq_len = shape[1], d_model = shape[2];
  py::object cache = self.attr(KEY("cache"));

  if (W_q_mix.is_none()) {
    py::object one_minus = py_sub(py::float_(1.0), alpha);
    W_q_mix = blend(self.attr(KEY("W_q_fixed")), self.attr(KEY("W_q")), alpha, one_minus);
    W_k_mix = blend(self.attr(KEY("W_k_fixed")), self.attr(KEY("W_k")), alpha, one_minus);
    W_v_mix = blend(self.attr(KEY("W_v_fixed")), self.attr(KEY("W_v")), alpha, one_minus);
  }

  py::object n_heads = self.attr(KEY("n_heads"));
  py::object Q, K, V;
  if (vt::opt_available()) {
    // Head width is d_model // n_heads; e.g. 512 and 8 give 64.
    py::object M = py_floordiv(d_model, n_heads);
    py::object kern = vt::kernel("optimized_project_heads");
    Q = kern(x, W_q_mix, batch_size, seq_len, n_heads, d_model, M);
    K = kern(x, W_k_mix, batch_size, seq_len, n_heads, d_model, M);
    V = kern(x, W_v_mix, batch_size, seq_len, n_heads, d_model, M);
  } else {
    Q = project(x, W_q_mix);
    K = project(x, W_k_mix);
    V = project(x, W_v_mix);
  }
  // These cache entries are the values the backward pass reads later.
  cache[KEY("Q")] = Q;
  cache[KEY("K")] = K;
  cache[KEY("V")] = V;
  cache[KEY("x_attn_input")] = x;

  py::tuple res = attention(self, Q, K, V, mask);
  py::object attn_output = res[0], attn_weights = res[1];
  cache[KEY("attn_weights")] = attn_weights;
  cache[KEY("attn_output")] = attn_output;

  const Index B = batch_size.cast<Index>(), S = seq_len.cast<Index>();
  py::object attn_concat;
  Shape os = is_f64c(attn_output) ? shape_of(attn_output) : Shape{};
  // The native concat needs a contiguous float64 output whose batch and sequence sizes match. It
  // writes (B,S,H*M) in the same element order as transpose(0,2,1,3).reshape below.
  if (os.size() == 4 && os[0] == B && os[2] == S) {
    const Index H = os[1], M = os[3];
    py::array concat = new_f64({B, S, H * M});
    auto oa = py::reinterpret_borrow<py::array>(attn_output);
    tfk::concat_heads(cptr(oa), B, H, S, M, ptr(concat));
    attn_concat = std::move(concat);
  } else {
    attn_concat = np().attr(KEY("transpose"))(attn_output, py::make_tuple(0, 2, 1, 3))
                      .attr(KEY("reshape"))(batch_size, seq_len, -1);
  }
  cache[KEY("attn_concat")] = attn_concat;

  py::object W_o = self.attr(KEY("W_o"));
  py::object output;
  Shape cs = is_f64c(attn_concat) ? shape_of(attn_concat) : Shape{};
  Shape wo = is_f64c(W_o) ? shape_of(W_o) : Shape{};
  // W_o must be 2-D with as many rows as the concatenated width. All B*S tokens are multiplied as
  // one matrix; e.g. B=2, S=10 gives 20 rows.
  if (cs.size() == 3 && wo.size() == 2 && wo[0] == cs[2]) {
    const Index rows = cs[0] * cs[1], k = cs[2], c = wo[1];
    py::array out = new_f64({cs[0], cs[1], c});
    auto ca = py::reinterpret_borrow<py::array>(attn_concat);
    auto wa = py::reinterpret_borrow<py::array>(W_o);
    {
      NoGil nogil(rows * k * c);
      tfk::matmul(cptr(ca), cptr(wa), ptr(out), rows, k, c);
    }
    output = std::move(out);
  } else {
    output = np().attr(KEY("matmul"))(attn_concat, W_o);
  }
  cache[KEY("attn_out")] = output;
  return py::make_tuple(output, attn_weights);
}

}  // namespace vt::tf
