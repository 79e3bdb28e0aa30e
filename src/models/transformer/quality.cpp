// Attention quality: one score in [0, 1] from the focus (entropy), the
// peaks (row maxima) and the spread (variance) of a batch of attention weights.
#include <cmath>

#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Clamps to [0, 1]; used on both the variance term and the final score, so neither can leave that
// range.
double clip01(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;  // NaN passes unchanged
}

// Raises the interpreter's unpacking error unless the shape has exactly four entries. Both quality
// entry points call this before any other work.
py::tuple four_axes(const py::handle &w) {
  py::tuple shape = w.attr(KEY("shape"));
  if (shape.size() != 4) unpack_error(4, shape.size());
  return shape;
}

// (mean entropy, mean row maximum, variance of all weights) through numpy.
tfk::QualityTerms terms_numpy(const py::handle &w) {
  // The 1e-5 offset keeps the log finite where a weight is zero, so each row's entropy is -sum(w *
  // log(w + 1e-5)) over the key axis.
  py::object log_w = np().attr(KEY("log"))(py_add(w, py::float_(1e-5)));
  py::object entropy =
      np().attr(KEY("negative"))(np().attr(KEY("sum"))(py_mul(w, log_w), py::arg("axis") = -1));
  tfk::QualityTerms t;
  t.mean_entropy = as_double(np().attr(KEY("mean"))(entropy));
  t.avg_max = as_double(np().attr(KEY("mean"))(np().attr(KEY("max"))(w, py::arg("axis") = -1)));
  t.var_all = as_double(np().attr(KEY("var"))(w));
  return t;
}

}  // namespace

py::object attention_quality_computing(const py::object &self, const py::handle &attn_weights,
                                       const py::handle &AME, const py::handle &mask) {
  py::tuple shape = four_axes(attn_weights);
  py::object w = py::reinterpret_borrow<py::object>(attn_weights);
  if (!mask.is_none()) {
    // Renormalise a masked copy; the caller's weights stay as they are.
    const Index b = shape[0].cast<Index>(), h = shape[1].cast<Index>(), s = shape[2].cast<Index>();
    // A mask that is not an ndarray gets an empty shape, so it fails the key-mask test and goes
    // down the numpy path.
    Shape ms = is_ndarray(mask) ? shape_of(mask) : Shape{};
    const bool key_shape = ms.size() == 4 && ms[0] == b && ms[1] == 1 && ms[2] == 1 && ms[3] == s;
    // The kernel path needs float64 C-contiguous weights whose last two axes are equal. It also
    // needs a float32 or float64 mask shaped (b, 1, 1, s).
    if (is_f64c(w) && shape[3].cast<Index>() == s && key_shape &&
        (is_float32c(mask) || is_f64c(mask))) {
      py::array out = new_f64({b, h, s, s});
      auto wa = py::reinterpret_borrow<py::array>(w);
      auto ma = py::reinterpret_borrow<py::array>(mask);
      if (is_float32c(mask)) {
        tfk::renorm_masked_f32(cptr(wa), fptr(ma), b, h, s, ptr(out));
      } else {
        tfk::renorm_masked_f64(cptr(wa), cptr(ma), b, h, s, ptr(out));
      }
      w = std::move(out);
    } else {
      // Broadcasting uses shape[2] for both trailing axes. For example, a (2, 1, 1, 5) mask over
      // (2, 8, 5, 5) weights becomes (2, 8, 5, 5).
      py::object expanded =
          np().attr(KEY("broadcast_to"))(mask, py::make_tuple(shape[0], shape[1], shape[2], shape[2]));
      w = py_mul(w, expanded);
      // The 1e-5 keeps a fully masked row at zeros instead of dividing by zero. For example, [0.2,
      // 0.3, 0.5] masked to [0.2, 0, 0.5] becomes about [0.286, 0, 0.714].
      py::object row_sums = py_add(w.attr(KEY("sum"))(py::arg("axis") = -1, py::arg("keepdims") = true),
                                   py::float_(1e-5));
      w = py_div(w, row_sums);
    }
  }
  // The mask is already applied to w, and the robust function ignores its fourth argument.
  return robust_attention_quality_computing(self, w, AME, mask);
}

py::object robust_attention_quality_computing(const py::object &self,
                                              const py::handle &attn_weights,
                                              const py::handle &AME, const py::handle &) {
  py::tuple shape = four_axes(attn_weights);
  const double seq_len = as_double(shape[2]);
  py::object ame = py::reinterpret_borrow<py::object>(AME);
  if (ame.is_none()) ame = ame_encoder(self, attn_weights);
  const double anisotropy = as_double(anisotropy_measurement(attn_weights));

  tfk::QualityTerms t;
  Shape ws = is_f64c(attn_weights) ? shape_of(attn_weights) : Shape{};
  // The kernel path treats the weights as numel / last-axis rows. For example, shape (2, 4, 6, 6)
  // gives 48 rows of 6.
  if (ws.size() == 4 && ws[3] > 0) {
    auto wa = py::reinterpret_borrow<py::array>(attn_weights);
    t = tfk::quality_terms(cptr(wa), numel(ws) / ws[3], ws[3]);
  } else {
    t = terms_numpy(attn_weights);
  }
  const double max_entropy = std::log(seq_len);
  // Uniform rows have entropy near log(seq_len), so they score near 0. One-hot rows score near 1.
  const double norm_entropy = 1.0 - t.mean_entropy / max_entropy;
  const double norm_var = clip01(t.var_all * seq_len);
  // AMR is the logistic of AME, so an AME of 0 gives 0.5.
  const double AMR = 1.0 / (1.0 + std::exp(-as_double(ame)));
  const double qualified = (1.0 - AMR) + 1e-5 * anisotropy;
  // Worked example: AMR 0.5 and anisotropy 0 give qualified 0.5. With norm_entropy 0.6 and avg_max
  // 0.8, the score is 0.5*0.6 + 0.5*0.8 = 0.7.
  const double score = qualified * norm_entropy + qualified * t.avg_max + anisotropy * norm_var;
  return py::float_(clip01(score));
}

}  // namespace vt::tf
