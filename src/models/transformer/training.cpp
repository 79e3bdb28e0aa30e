// One training step (forward, cross-entropy against smoothed targets, one
// backward pass) and the training loop over epochs behind the AMR gate.
#include <cmath>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Stands for the mean of an empty list and for an AME that could not be formed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int ndim(const py::handle &a) { return a.attr(KEY("ndim")).cast<int>(); }

py::object builtins_attr(const char *name) { return py::module_::import("builtins").attr(name); }

// Cut to `width` columns, or pad with zero columns on the right, along the last axis.
py::object fit_width(const py::object &a, Index width, Index pad) {
  const int nd = ndim(a);
  // pad == 0 means cut: a[..., :width]. Otherwise only the last axis is padded; for example, (2,
  // 3) with pad 2 becomes (2, 5).
  if (pad == 0) {
    py::tuple index(static_cast<size_t>(2));
    index[0] = py::ellipsis();
    index[1] = py::slice(py::none(), py::int_(width), py::none());
    return a[index];
  }
  py::list widths;
  for (int i = 0; i + 1 < nd; ++i) widths.append(py::make_tuple(0, 0));
  widths.append(py::make_tuple(0, pad));
  return np().attr(KEY("pad"))(a, widths);
}

// Row-wise argmax of a label array; stacked (B, 1, C) labels count per row.
py::object label_classes(const py::object &y) {
  py::object rows = y;
  // More than two axes are flattened to (-1, last), so (B, 1, C) gives B rows of C.
  if (ndim(y) > 2) rows = y.attr(KEY("reshape"))(-1, y.attr(KEY("shape")).attr(KEY("__getitem__"))(-1));
  if (is_ndarray(rows) && ndim(rows) == 2) {
    char k = dtype_kind(rows);
    if (k == 'f' || k == 'i' || k == 'u' || k == 'b') {
      Shape s = shape_of(rows);
      // Numeric 2-D arrays with at least one column go through the kernel. Other inputs use
      // numpy's argmax, with its errors.
      if (s[1] > 0) {
        py::array f = f64c(rows);
        py::array out = new_i64({s[0]});
        tfk::argmax_rows(cptr(f), s[0], s[1], static_cast<std::int64_t *>(out.mutable_data()));
        return out;
      }
    }
  }
  return np().attr(KEY("argmax"))(rows, py::arg("axis") = 1);
}

double mean_of(const std::vector<double> &v) {
  if (v.empty()) return kNaN;
  return tfk::mean(v.data(), static_cast<Index>(v.size()));
}

// Two-dimensional form of a label: () -> (1, 1), (n) -> (1, n), more axes -> (-1, last).
py::object as_rows(py::object y) {
  const int nd = ndim(y);
  // For example, a scalar becomes (1, 1), shape (4,) becomes (1, 4), and (3, 1, 5) becomes (3, 5).
  if (nd == 0) return y.attr(KEY("reshape"))(1, 1);
  if (nd == 1) return y.attr(KEY("reshape"))(1, -1);
  if (nd > 2) return y.attr(KEY("reshape"))(-1, y.attr(KEY("shape")).attr(KEY("__getitem__"))(-1));
  return y;
}

py::object item_slice(const py::handle &seq, Index start, Index stop) {
  // Python slicing clips stop to the length, so the last slice may be shorter.
  return py::reinterpret_borrow<py::object>(seq)[py::slice(start, stop, 1)];
}

}  // namespace

py::tuple train_step(const py::object &self, const py::handle &input_ids, const py::handle &,
                     const py::handle &y_true_in, const py::handle &lr, const py::handle &AME,
                     const py::handle &mode, const py::handle &embedded,
                     const py::handle &max_norm, const py::handle &pad_token_id,
                     const py::handle &y_true_smooth) {
  // 1./2. targets as rows, one sequence as a batch of one
  py::object y_true = np().attr(KEY("asarray"))(y_true_in);
  // Scalar and 1-D targets become one column, (n, 1).
  if (ndim(y_true) < 2) y_true = y_true.attr(KEY("reshape"))(-1, 1);
  py::object ids = py::reinterpret_borrow<py::object>(input_ids);
  // Token ids of shape (n,) become one sequence, (1, n); embedded inputs are passed as given.
  if (!truthy(embedded) && ndim(ids) == 1) ids = ids.attr(KEY("reshape"))(1, -1);

  // 3. forward pass in training mode with the model's own dropout rates
  py::tuple fw = forward(self, ids, AME, py::none(), embedded, pad_token_id, py::bool_(true),
                         self.attr(KEY("attn_dropout_rate")), self.attr(KEY("ffn_dropout_rate")));
  // Only the probabilities are used. They must be (B, C), since the class count is read from
  // shape[1].
  py::object probs = fw[0];

  // 4. smoothed targets
  py::object ys;
  if (y_true_smooth.is_none()) {
    ys = smoothing_labels_utility(y_true, py::float_(0.1));
  } else {
    ys = np().attr(KEY("asarray"))(y_true_smooth, py::arg("dtype") = np().attr(KEY("float64")));
    // A scalar given as smoothed targets is discarded and recomputed from y_true with smoothing
    // 0.1.
    if (ndim(ys) == 0) {
      vt::print_line("[!] y_true_smooth was scalar (" + vt::py_format(py::float_(ys), ".4f") +
                     ") \u2014 recomputing");
      ys = smoothing_labels_utility(y_true, py::float_(0.1));
    }
    while (ndim(ys) > 2) ys = np().attr(KEY("squeeze"))(ys, py::arg("axis") = 0);
    if (ndim(ys) == 1) ys = ys[py::none()];
  }

  // 5. align the target width with the number of classes
  const Index C = probs.attr(KEY("shape")).attr(KEY("__getitem__"))(1).cast<Index>();
  const Index width = ys.attr(KEY("shape")).attr(KEY("__getitem__"))(1).cast<Index>();
  // Both target arrays are cut or zero-padded identically, so the loss and the accuracy argmax see
  // the same columns. For example, C=3 and width 5 cut two columns, and width 1 gains two zero
  // columns.
  if (width > C) {
    ys = fit_width(ys, C, 0);
    y_true = fit_width(y_true, C, 0);
  } else if (width < C) {
    ys = fit_width(ys, C, C - width);
    y_true = fit_width(y_true, C, C - width);
  }

  // 6./7. cross-entropy and the logit gradient
  py::object loss, d_logits;
  Shape prs = is_f64c(probs) ? shape_of(probs) : Shape{};
  // The loop path needs float64 C-contiguous 2-D probabilities and targets of exactly the same
  // shape.
  if (prs.size() == 2 && is_ndarray(ys) && shape_of(ys) == prs) {
    const Index B = prs[0];
    py::array ysa = f64c(ys);
    auto pa = py::reinterpret_borrow<py::array>(probs);
    const double *p = cptr(pa), *t = cptr(ysa);
    std::vector<double> row_sums(static_cast<size_t>(B)), terms(static_cast<size_t>(C));
    for (Index b = 0; b < B; ++b) {
      // The 1e-8 keeps the log finite at zero probability.
      for (Index c = 0; c < C; ++c) terms[c] = t[b * C + c] * std::log(p[b * C + c] + 1e-8);
      row_sums[b] = 0.0 + tfk::pairwise_sum(terms.data(), C);
    }
    // Loss is -mean over rows of sum(t * log p). For example, p = [0.7, 0.2, 0.1] and t = [0.933,
    // 0.033, 0.033] give about 0.463. An empty batch gives NaN.
    loss = py::float_(-(B == 0 ? kNaN : tfk::mean(row_sums.data(), B)));
    py::array dl = new_f64(prs);
    double *d = ptr(dl);
    const double n = static_cast<double>(B);
    // Each gradient entry is (p - t) / B, averaged over the batch rows.
    for (Index i = 0; i < B * C; ++i) d[i] = (p[i] - t[i]) / n;
    d_logits = std::move(dl);
  } else {
    py::object log_p = np().attr(KEY("log"))(py_add(probs, py::float_(1e-8)));
    py::object per_row = np().attr(KEY("sum"))(py_mul(ys, log_p), py::arg("axis") = 1);
    loss = py::float_(np().attr(KEY("negative"))(np().attr(KEY("mean"))(per_row)));
    // The numpy path divides by the row count of the smoothed targets.
    d_logits = py_div(py_sub(probs, ys), ys.attr(KEY("shape")).attr(KEY("__getitem__"))(0));
  }

  // 8. one backward pass, chosen by the exact mode name
  if (py_eq(mode, py::str("fixed_backward"))) {
    fixed_attention_backward(self, d_logits, lr, max_norm);
  } else {
    dynamic_backward(self, d_logits, lr, max_norm);
  }

  // 9./10. accuracy of the forward pass's predictions
  py::object preds = label_classes(probs);
  py::object truth = label_classes(y_true);
  double acc;
  // The loop path needs 1-D integer arrays of equal shape. Anything else is compared with Python
  // == and averaged by numpy.
  if (is_ndarray(preds) && is_ndarray(truth) && shape_of(preds) == shape_of(truth) &&
      dtype_kind(preds) == 'i' && dtype_kind(truth) == 'i' && shape_of(preds).size() == 1) {
    py::array pa = np().attr(KEY("ascontiguousarray"))(preds, py::arg("dtype") = np().attr(KEY("int64")));
    py::array ta = np().attr(KEY("ascontiguousarray"))(truth, py::arg("dtype") = np().attr(KEY("int64")));
    const auto *pp = static_cast<const std::int64_t *>(pa.data());
    const auto *tp = static_cast<const std::int64_t *>(ta.data());
    const Index n = pa.size();
    Index hits = 0;
    for (Index i = 0; i < n; ++i) hits += pp[i] == tp[i];
    // An empty batch gives NaN accuracy.
    acc = n == 0 ? kNaN : static_cast<double>(hits) / static_cast<double>(n);
  } else {
    PyObject *eq = PyObject_RichCompare(preds.ptr(), truth.ptr(), Py_EQ);
    if (eq == nullptr) throw py::error_already_set();
    acc = as_double(np().attr(KEY("mean"))(py::reinterpret_steal<py::object>(eq)));
  }
  return py::make_tuple(loss, py::float_(acc));
}

py::tuple train(const py::object &self, const py::handle &input_ids_list,
                const py::handle &y_true_list, const py::handle &epochs, const py::handle &mode,
                const py::handle &lr, const py::handle &embedded, const py::handle &max_norm,
                const py::handle &schedule, const py::handle &pad_token_id,
                const py::handle &batch_size) {
  py::list losses, accs;
  // Smoothed targets are built once per label item and reused in every epoch.
  std::vector<py::object> smoothed;
  py::object d_model = self.attr(KEY("d_model"));
  const bool emb = truthy(embedded);

  // 2. printed arrays back to numbers
  py::object inputs = sanitize_string_chars(input_ids_list);
  py::object labels = sanitize_string_chars(y_true_list);

  // 3. first training: derive W_o from the geometry of the data
  if (!truthy(self.attr(KEY("encoded")))) {
    py::object shaping = vt::global("GeometricWeightShaping")(d_model, d_model);
    self.attr(KEY("shaping")) = shaping;
    py::object sample;
    if (emb) {
      py::list rows;
      for (py::handle item : inputs) {
        py::object a = np().attr(KEY("asarray"))(item);
        if (ndim(a) >= 2) a = a.attr(KEY("reshape"))(-1, a.attr(KEY("shape")).attr(KEY("__getitem__"))(-1));
        rows.append(a);
      }
      sample = np().attr(KEY("vstack"))(rows);
    } else {
      sample = inputs;
    }
    self.attr(KEY("W_o")) = shaping.attr(KEY("weight_shaping"))(sample);
    self.attr(KEY("encoded")) = py::bool_(true);
  }

  // 4. padded batches of token items
  bool batches_differ = false;
  // Batching applies only to token inputs; embedded inputs ignore batch_size.
  if (!batch_size.is_none() && !emb) {
    py::object range = builtins_attr("range");
    py::list batches, groups;
    const Index n_in = static_cast<Index>(py::len(inputs));
    const Index n_lab = static_cast<Index>(py::len(labels));
    const Index bs = py::int_(py::reinterpret_borrow<py::object>(batch_size)).cast<Index>();
    // For example, 10 inputs with batch size 4 start at 0, 4 and 8, giving batches of 4, 4 and 2.
    for (py::handle i : range(0, n_in, batch_size)) {
      const Index s = i.cast<Index>();
      batches.append(batch_padding_utility(item_slice(inputs, s, s + bs), pad_token_id));
    }
    for (py::handle i : range(0, n_lab, batch_size)) {
      const Index s = i.cast<Index>();
      groups.append(np().attr(KEY("stack"))(item_slice(labels, s, s + bs)));
    }
    // Any batch whose shape differs from the first triggers the padded AME sample.
    for (size_t i = 1; i < batches.size(); ++i) {
      if (!py_eq(batches[i].attr(KEY("shape")), batches[0].attr(KEY("shape")))) batches_differ = true;
    }
    inputs = batches;
    labels = groups;
  }

  // 5. one AME for the whole run. Batches of unequal shapes are measured as
  // their rows padded to the widest batch.
  py::object ame_sample = inputs;
  // For example, batches of (4, 7) and (2, 5) fill a (6, 7) int32 array of pad ids. The second
  // batch lands in rows 4–5, columns 0–4.
  if (batches_differ) {
    Index rows = 0, width = 0;
    for (py::handle b : inputs) {
      Shape s = shape_of(b);
      rows += s[0];
      width = std::max(width, s[1]);
    }
    py::object full = np().attr(KEY("full"))(py::make_tuple(rows, width), pad_token_id,
                                        py::arg("dtype") = np().attr(KEY("int32")));
    Index r = 0;
    for (py::handle b : inputs) {
      Shape s = shape_of(b);
      py::tuple index = py::make_tuple(py::slice(r, r + s[0], 1), py::slice(0, s[1], 1));
      if (PyObject_SetItem(full.ptr(), index.ptr(), b.ptr()) < 0) throw py::error_already_set();
      r += s[0];
    }
    ame_sample = full;
  }
  py::object AME = ame_encoder(self, ame_sample);
  // A score the kernel could not form (none) is not a number.
  const double ame_d = AME.is_none() ? kNaN : as_double(AME);
  // NaN from a missing AME stays NaN here and is caught by the gate.
  const double AMR = 1.0 / (1.0 + std::exp(-ame_d));

  // 6. the whole schedule, before the gate
  std::vector<py::object> lr_schedule;
  // The schedule is built before the gate with a 0.1 warm-up fraction, so schedule errors surface
  // even when training is then skipped.
  for (py::handle e : builtins_attr("range")(epochs)) {
    lr_schedule.push_back(learning_rate_warm_up(e, epochs, lr, schedule, py::float_(0.1)));
  }

  // 7. gate
  if (AMR < 0.1 || std::isnan(AMR)) {
    vt::print_line("[!] Transformer Training not allowed due to low AMR or invalid value, AMR: " +
                   vt::py_str(py::float_(AMR)) + ". Skipping training.");
    return py::make_tuple(py::none(), py::none());
  }

  // 8. start line
  vt::print_line("[==] Starting comprehensive training for " + vt::py_str(epochs) +
                 " epochs with mode: " + vt::py_str(mode) + ", learning rate: " + vt::py_str(lr) +
                 ", schedule: " + vt::py_str(schedule));

  // 9. each label smoothed once
  for (py::handle y : labels) {
    // Each label is made 2-D float64, smoothed with 0.1, then made 2-D float64 again.
    py::object y_arr = as_rows(np().attr(KEY("asarray"))(y, py::arg("dtype") = np().attr(KEY("float64"))));
    py::object s = smoothing_labels_utility(y_arr, py::float_(0.1));
    smoothed.push_back(as_rows(np().attr(KEY("asarray"))(s, py::arg("dtype") = np().attr(KEY("float64")))));
  }

  // 10. epochs
  std::vector<py::object> input_items, label_items;
  for (py::handle it : inputs) input_items.push_back(py::reinterpret_borrow<py::object>(it));
  for (py::handle it : labels) label_items.push_back(py::reinterpret_borrow<py::object>(it));
  // Steps stop at the shortest of the three lists; surplus items are never trained on.
  const size_t steps = std::min({input_items.size(), label_items.size(), smoothed.size()});
  Index epoch_no = 0;
  for (py::handle epoch : builtins_attr("range")(epochs)) {
    std::vector<double> epoch_losses, epoch_accs;
    // lr_schedule holds one entry per epoch of the same range, so the counter always indexes
    // within it.
    const py::object &current_lr = lr_schedule[static_cast<size_t>(epoch_no)];
    for (size_t i = 0; i < steps; ++i) {
      py::object ids = input_items[i], y = label_items[i];
      if (ndim(ids) == 1) ids = ids.attr(KEY("reshape"))(1, -1);
      if (ndim(y) == 1) y = y.attr(KEY("reshape"))(1, -1);
      // The epoch is passed along, but train_step ignores that argument.
      py::tuple r = train_step(self, ids, epoch, y, current_lr, AME, mode, embedded, max_norm,
                               pad_token_id, smoothed[i]);
      epoch_losses.push_back(as_double(r[0]));
      epoch_accs.push_back(as_double(r[1]));
    }
    // An epoch with no steps records NaN for both loss and accuracy.
    const double avg_loss = mean_of(epoch_losses), avg_acc = mean_of(epoch_accs);
    losses.append(py::float_(avg_loss));
    accs.append(py::float_(avg_acc));
    // Progress is printed on epochs 0, 10, 20 and so on, with accuracy shown as a percentage.
    if (epoch_no % 10 == 0) {
      vt::print_line("[=] Epoch " + vt::py_str(epoch) + " | loss: " +
                     vt::py_format(py::float_(avg_loss), ".4f") + " | Acc: " +
                     vt::py_format(py::float_(avg_acc * 100.0), ".2f") + "%");
    }
    ++epoch_no;
  }
  // One average loss and one average accuracy per epoch.
  return py::make_tuple(losses, accs);
}

}  // namespace vt::tf
