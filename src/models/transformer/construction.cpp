// Transformer construction, the weight-decayed update rule, forward-cache
// pruning, and the class registration with every method binding.
#include <string>
#include <utility>

#include "Veltrane/registry.hpp"
#include "core/errors.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// np.random.randn(*shape) * 0.02, drawn from the process-wide generator.
py::object draw(std::initializer_list<py::object> shape) {
  // Each shape element is passed to randn as a separate positional argument, so Python ints or
  // other objects work. The sample is then scaled by 0.02 with Python multiplication.
  py::tuple args(shape.size());
  size_t i = 0;
  for (const auto &d : shape) args[i++] = d;
  py::object sample = np().attr(KEY("random")).attr(KEY("randn"))(*args);
  return py_mul(sample, py::float_(0.02));
}

void init_members(const py::object &self, const py::object &vocab_size, const py::object &d_model,
                  const py::object &n_heads, const py::object &num_classes,
                  const py::object &learning_rate, const py::object &attn_dropout,
                  const py::object &ffn_dropout, const py::object &weight_decay) {
  // Every parameter lives as a Python attribute on the instance, set before the C++ Transformer
  // exists. The backward passes and apply_update read them back through `self.attr`.
  self.attr(KEY("d_model")) = d_model;
  self.attr(KEY("n_heads")) = n_heads;
  self.attr(KEY("attn_dropout_rate")) = attn_dropout;
  self.attr(KEY("ffn_dropout_rate")) = ffn_dropout;
  self.attr(KEY("transformer_lr")) = learning_rate;
  self.attr(KEY("weight_decay")) = weight_decay;

  self.attr(KEY("token_embedding")) = draw({vocab_size, d_model});
  // The position table has 100 rows whatever the vocabulary size.
  self.attr(KEY("pos_embedding")) = draw({py::int_(100), d_model});

  // Python floor division: raises ZeroDivisionError for zero heads.
  py::object head_width = py_floordiv(d_model, n_heads);
  py::object W_q = draw({n_heads, d_model, head_width});
  self.attr(KEY("W_q")) = W_q;
  py::object W_k = draw({n_heads, d_model, head_width});
  self.attr(KEY("W_k")) = W_k;
  py::object W_v = draw({n_heads, d_model, head_width});
  self.attr(KEY("W_v")) = W_v;
  // The fixed projections are separate copies, so later updates to W_q, W_k and W_v leave them
  // unchanged.
  self.attr(KEY("W_q_fixed")) = W_q.attr(KEY("copy"))();
  self.attr(KEY("W_k_fixed")) = W_k.attr(KEY("copy"))();
  self.attr(KEY("W_v_fixed")) = W_v.attr(KEY("copy"))();
  self.attr(KEY("W_o")) = draw({d_model, d_model});

  self.attr(KEY("encoded")) = py::bool_(false);
  self.attr(KEY("_attn_quality_step")) = py::int_(0);
  self.attr(KEY("_forward_count")) = py::int_(0);
  self.attr(KEY("_attn_scale")) = py::none();

  // The feed-forward width is four times d_model. For example, d_model 8 gives ffn1 of shape (8,
  // 32) and ffn2 of shape (32, 8).
  py::object ffn_width = py_mul(py::int_(4), d_model);
  self.attr(KEY("ffn1")) = draw({d_model, ffn_width});
  self.attr(KEY("ffn2")) = draw({ffn_width, d_model});

  // A scale of ones and a shift of zeros make each layer norm apply only the normalisation at
  // first.
  self.attr(KEY("ln1_scale")) = np().attr(KEY("ones"))(d_model);
  self.attr(KEY("ln1_shift")) = np().attr(KEY("zeros"))(d_model);
  self.attr(KEY("ln2_scale")) = np().attr(KEY("ones"))(d_model);
  self.attr(KEY("ln2_shift")) = np().attr(KEY("zeros"))(d_model);

  self.attr(KEY("output")) = draw({d_model, num_classes});
  self.attr(KEY("output_bias")) = np().attr(KEY("zeros"))(num_classes);
  // Starts empty. The forward pass fills it, and _clear_forward_cache prunes it.
  self.attr(KEY("cache")) = py::dict();
}

// PyLong_Check accepts subclasses, so bool values count as plain reals here, as do float
// subclasses.
bool plain_real(const py::handle &v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

std::string utf8(const py::handle &s) {
  Py_ssize_t n = 0;
  // Copies the UTF-8 bytes with their exact length. Non-str objects and strings that cannot be
  // encoded raise.
  const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) throw py::error_already_set();
  return std::string(p, static_cast<size_t>(n));
}

bool contains_key(const py::handle &cache, const py::handle &key) {
  // Uses the `in` operator, so any mapping or sequence with `__contains__` works.
  int r = PySequence_Contains(cache.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void delete_if_present(const py::handle &cache, const py::handle &key) {
  if (!contains_key(cache, key)) return;
  if (PyObject_DelItem(cache.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// The suffix read as Python's int() reads text; empty when it does not read.
std::optional<py::object> parse_int(const std::string &text) {
  py::str s(text);
  // Only ValueError means the text is not a number. Any other error, such as MemoryError,
  // propagates.
  PyObject *r = PyLong_FromUnicodeObject(s.ptr(), 10);
  if (r == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(r);
}

// Holds the keys that share one parsed numeric suffix. Each key is kept as both the original
// Python object and its text.
struct Group {
  py::object number;
  std::vector<std::pair<py::object, std::string>> keys;
};

}  // namespace

// Returns a new value and does not modify `param`. The native path needs float64 C-order param and
// grad of equal shape, and plain-real lr and weight_decay. Everything else uses Python operators
// and broadcasting.
py::object apply_update(const py::object &self, const py::handle &param, const py::handle &grad,
                        const py::handle &lr) {
  py::object wd = self.attr(KEY("weight_decay"));
  if (is_f64c(param) && is_f64c(grad) && plain_real(lr) && plain_real(wd) &&
      shape_of(param) == shape_of(grad)) {
    const double lr_d = as_double(lr), wd_d = as_double(wd);
    auto p = py::reinterpret_borrow<py::array>(param);
    auto g = py::reinterpret_borrow<py::array>(grad);
    Shape shape = shape_of(p);
    py::array out = new_f64(shape);
    const Index n = numel(shape);
    {
      // The estimate is four units per element, so 32768 or more elements release the GIL.
      NoGil nogil(n * 4);
      tfk::apply_update(cptr(p), cptr(g), lr_d, wd_d, ptr(out), n);
    }
    return out;
  }
  // Computes param - lr * (grad + wd * param). For example, param 1.0, grad 0.5, lr 0.1 and wd
  // 0.01 give 1 - 0.1 * 0.51 = 0.949.
  py::object update = py_mul(lr, py_add(grad, py_mul(wd, param)));
  return py_sub(param, update);
}

void clear_forward_cache(const py::object &self, const py::handle &keep_essential,
                         const py::handle &max_age) {
  static const char *const kEssential[] = {"input_ids", "mask", "attn_weights",
                                           "alpha",     "probs", "logits"};
  py::object cache = self.attr(KEY("cache"));
  // Groups numbered below this threshold are deleted. For example, _forward_count 10 and max_age 5
  // give 5, so "x_f4" goes and "x_f5" stays.
  py::object oldest = py_sub(self.attr(KEY("_forward_count")), max_age);

  // The keys are snapshotted into a list, so deleting cache entries later does not disturb the
  // iteration.
  PyObject *raw_keys = PyMapping_Keys(cache.ptr());
  if (raw_keys == nullptr) throw py::error_already_set();
  py::list keys = py::reinterpret_steal<py::list>(raw_keys);

  std::vector<Group> groups;
  std::vector<std::pair<py::object, std::string>> latest;
  for (py::handle key : keys) {
    // Non-string keys are never pruned.
    if (!PyUnicode_Check(key.ptr())) continue;
    std::string text = utf8(key);
    // "attn_f3" splits into base "attn" and suffix "3". "x_ffn_f3" contains "_f" twice and is
    // skipped. Any key containing "_f" never reaches the latest_ list, even when its suffix fails
    // to parse.
    size_t first = text.find("_f");
    if (first != std::string::npos) {
      // Exactly one occurrence splits the key into a base and a numeric suffix.
      if (text.find("_f", first + 2) != std::string::npos) continue;
      // A suffix that int() rejects, such as "oo" from "x_foo", leaves the key untouched.
      auto number = parse_int(text.substr(first + 2));
      if (!number) continue;
      Group *group = nullptr;
      // Groups are matched by Python equality, so "a_f03" and "b_f3" share the group for 3.
      for (auto &g : groups) {
        if (py_eq(g.number, *number)) {
          group = &g;
          break;
        }
      }
      if (group == nullptr) {
        groups.push_back(Group{*number, {}});
        group = &groups.back();
      }
      group->keys.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(text));
    } else if (text.rfind("latest_", 0) == 0) {
      latest.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(text));
    }
  }

  std::vector<Group> remaining;
  for (auto &g : groups) {
    // The comparison uses Python `<`, so the suffix numbers and the threshold may be any
    // comparable objects.
    int older = PyObject_RichCompareBool(g.number.ptr(), oldest.ptr(), Py_LT);
    if (older < 0) throw py::error_already_set();
    if (older == 1) {
      for (auto &k : g.keys) delete_if_present(cache, k.first);
    } else {
      remaining.push_back(std::move(g));
    }
  }

  // The latest_ keys are examined only when keep_essential is truthy. Otherwise only old numbered
  // groups are removed.
  if (!truthy(keep_essential)) return;
  for (auto &[key, text] : latest) {
    std::string actual;
    // Strips every "latest_" occurrence, so "latest_probs" becomes "probs" and
    // "latest_latest_mask" becomes "mask".
    for (size_t pos = 0;;) {
      size_t hit = text.find("latest_", pos);
      if (hit == std::string::npos) {
        actual += text.substr(pos);
        break;
      }
      actual += text.substr(pos, hit - pos);
      pos = hit + 7;
    }
    // For example, "probs" becomes "probs_f". The latest_ key is left alone when any surviving
    // numbered key starts with that prefix.
    const std::string prefix = actual + "_f";
    bool numbered = false;
    for (auto &g : remaining)
      for (auto &k : g.keys)
        if (k.second.rfind(prefix, 0) == 0) numbered = true;
    if (numbered) continue;
    // Only names in kEssential are deleted at this step. Other latest_ keys always stay.
    for (const char *e : kEssential) {
      if (actual == e) {
        delete_if_present(cache, key);
        break;
      }
    }
  }
}

}  // namespace vt::tf

namespace vt {

void register_transformer(py::module_ &m) {
  using namespace vt::tf;
  using O = py::object;
  // dynamic_attr lets the instance carry all of its model state as Python attributes.
  py::class_<Transformer> cls(m, "Transformer", py::dynamic_attr());

  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, O vocab_size, O d_model, O n_heads, O num_classes,
         O learning_rate, O attn_dropout, O ffn_dropout, O weight_decay) {
        // The attributes are set on the Python instance before the C++ object is allocated. If
        // init_members throws, no Transformer is created.
        py::object self = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(v_h.inst));
        init_members(self, vocab_size, d_model, n_heads, num_classes, learning_rate, attn_dropout,
                     ffn_dropout, weight_decay);
        v_h.value_ptr() = new Transformer();
      },
      py::detail::is_new_style_constructor(), py::arg("vocab_size"), py::arg("d_model") = 8,
      py::arg("n_heads") = 2, py::arg("num_classes") = 7, py::arg("learning_rate") = 0.01,
      py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0,
      py::arg("weight_decay") = 0.0001);

  cls.def(
      "_clear_forward_cache",
      [](O self, O keep_essential, O max_age) { clear_forward_cache(self, keep_essential, max_age); },
      py::arg("keep_essential") = true, py::arg("max_age_forward_passes") = 5);
  cls.def(
      "apply_update", [](O self, O param, O grad, O lr) { return apply_update(self, param, grad, lr); },
      py::arg("param"), py::arg("grad"), py::arg("lr"));

  // Bindings that do not use the instance take it as an ignored first parameter.
  cls.def(
      "layer_norm", [](O, O x, O scale, O shift) { return layer_norm(x, scale, shift); },
      py::arg("x"), py::arg("scale"), py::arg("shift"));
  cls.def(
      "dropout",
      [](O, O x, O rate, O training, O alpha) { return dropout(x, rate, training, alpha); },
      py::arg("x"), py::arg("rate") = 0.1, py::arg("training") = true,
      py::arg("alpha") = py::none());
  cls.def(
      "layer_norm_with_cache",
      [](O, O x, O scale, O shift, O eps) { return layer_norm_with_cache(x, scale, shift, eps); },
      py::arg("x"), py::arg("scale"), py::arg("shift"), py::arg("eps") = 1e-5);

  cls.def(
      "_get_attn_scale", [](O self, O d_k) { return get_attn_scale(self, d_k); }, py::arg("d_k"));
  cls.def(
      "attention", [](O self, O Q, O K, O V, O mask) { return attention(self, Q, K, V, mask); },
      py::arg("Q"), py::arg("K"), py::arg("V"), py::arg("mask") = py::none());
  cls.def(
      "softmax", [](O, O x) { return softmax(x); }, py::arg("x"));
  cls.def(
      "multi_head_attention",
      [](O self, O x, O mask, O alpha, O W_q_mix, O W_k_mix, O W_v_mix) {
        return multi_head_attention(self, x, mask, alpha, W_q_mix, W_k_mix, W_v_mix);
      },
      py::arg("x"), py::arg("mask") = py::none(), py::arg("alpha") = py::none(),
      py::arg("W_q_mix") = py::none(), py::arg("W_k_mix") = py::none(),
      py::arg("W_v_mix") = py::none());

  cls.def(
      "_handle_indices", [](O, O input_ids, O dtype) { return handle_indices(input_ids, dtype); },
      py::arg("input_ids"), py::arg("dtype") = py::none());
  cls.def(
      "padding_mask_utility",
      [](O, O input_ids, O pad) { return padding_mask_utility(input_ids, pad); },
      py::arg("input_ids"), py::arg("pad_token_id") = 0);
  cls.def(
      "batch_padding_utility",
      [](O, O sequences, O pad) { return batch_padding_utility(sequences, pad); },
      py::arg("sequences"), py::arg("pad_token_id") = 0);
  cls.def(
      "_sanitize_string_chars", [](O, O x) { return sanitize_string_chars(x); }, py::arg("x"));

  cls.def(
      "attention_quality_computing",
      [](O self, O w, O AME, O mask) { return attention_quality_computing(self, w, AME, mask); },
      py::arg("attn_weights"), py::arg("AME") = py::none(), py::arg("mask") = py::none());
  cls.def(
      "robust_attention_quality_computing",
      [](O self, O w, O AME, O mask) {
        return robust_attention_quality_computing(self, w, AME, mask);
      },
      py::arg("attn_weights"), py::arg("AME") = py::none(), py::arg("mask") = py::none());

  cls.def(
      "AME_Encoder", [](O self, O x) { return ame_encoder(self, x); }, py::arg("x"));
  cls.def(
      "anisotropy_measurement", [](O, O x) { return anisotropy_measurement(x); }, py::arg("x"));

  cls.def(
      "forward",
      [](O self, O input_ids, O AME, O uqm, O embedded, O pad, O training, O attn_dropout,
         O ffn_dropout) {
        return forward(self, input_ids, AME, uqm, embedded, pad, training, attn_dropout,
                       ffn_dropout);
      },
      py::arg("input_ids"), py::arg("AME") = py::none(),
      py::arg("_update_quality_matrix") = py::none(), py::arg("embedded") = false,
      py::arg("pad_token_id") = 0, py::arg("training") = true, py::arg("attn_dropout") = 0.1,
      py::arg("ffn_dropout") = 0.1);
  cls.def(
      "predict", [](O self, O input_ids, O embedded) { return predict(self, input_ids, embedded); },
      py::arg("input_ids"), py::arg("embedded") = false);

  cls.def(
      "layer_norm_backward",
      [](O, O d_out, O x, O scale, O shift, O mean, O var) {
        return layer_norm_backward(d_out, x, scale, shift, mean, var);
      },
      py::arg("d_out"), py::arg("x"), py::arg("scale"), py::arg("shift"),
      py::arg("mean") = py::none(), py::arg("var") = py::none());
  cls.def(
      "fixed_attention_backward",
      [](O self, O d_logits, O lr, O max_norm) {
        return fixed_attention_backward(self, d_logits, lr, max_norm);
      },
      py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0);
  cls.def(
      "dynamic_backward",
      [](O self, O d_logits, O lr, O max_norm) {
        return dynamic_backward(self, d_logits, lr, max_norm);
      },
      py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0);

  cls.def(
      "train_step",
      [](O self, O input_ids, O epoch, O y_true, O lr, O AME, O mode, O embedded, O max_norm,
         O pad, O y_true_smooth) {
        return train_step(self, input_ids, epoch, y_true, lr, AME, mode, embedded, max_norm, pad,
                          y_true_smooth);
      },
      py::arg("input_ids"), py::arg("epoch"), py::arg("y_true"), py::arg("lr") = 0.01,
      py::arg("AME") = py::none(), py::arg("mode") = py::none(), py::arg("embedded") = false,
      py::arg("max_norm") = 1.0, py::arg("pad_token_id") = 0,
      py::arg("y_true_smooth") = py::none());
  cls.def(
      "train",
      [](O self, O inputs, O labels, O epochs, O mode, O lr, O embedded, O max_norm, O schedule,
         O pad, O batch_size) {
        return train(self, inputs, labels, epochs, mode, lr, embedded, max_norm, schedule, pad,
                     batch_size);
      },
      py::arg("input_ids_list"), py::arg("y_true_list"), py::arg("epochs") = 100,
      py::arg("mode") = py::none(), py::arg("lr") = 0.01, py::arg("embedded") = false,
      py::arg("max_norm") = 1.0, py::arg("schedule") = "cosine_warmup",
      py::arg("pad_token_id") = 0, py::arg("batch_size") = py::none());

  cls.def(
      "smoothing_labels_utility",
      [](O, O y_true, O smoothing) { return smoothing_labels_utility(y_true, smoothing); },
      py::arg("y_true"), py::arg("smoothing") = 0.1);
  cls.def(
      "learning_rate_warm_up",
      [](O, O epoch, O epochs, O lr_base, O schedule, O warmup_frac) {
        return learning_rate_warm_up(epoch, epochs, lr_base, schedule, warmup_frac);
      },
      py::arg("epoch"), py::arg("epochs"), py::arg("lr_base"),
      py::arg("schedule") = "cosine_warmup", py::arg("warmup_frac") = 0.1);
  cls.def(
      "clip_gradients", [](O, O grads, O max_norm) { return clip_gradients(grads, max_norm); },
      py::arg("grads"), py::arg("max_norm") = 1.0);
}

}  // namespace vt
