// `LSTMNetwork`: one LSTMCell with a linear head on every step's hidden state,
// a last-step squared-error loss, backpropagation into the cell, global norm
// clipping and in-place gradient descent on the shared weight buffers.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <cmath>
#include <cstring>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/pyinit.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/lstm_internal.hpp"

namespace vt {
namespace lstm {
namespace {

// The C++ type has no fields. Every weight and setting lives in the instance dictionary that
// `py::dynamic_attr` provides.
struct LSTMNetwork {};

// The most recent gradient norms kept for the health check; only the last ten
// are ever read, so older entries are dropped to keep memory bounded.
constexpr Py_ssize_t kHistoryLimit = 1000;

py::object getitem(py::handle obj, const char *key) {
  // This is Python's `obj[key]`, so any mapping works; a missing key raises KeyError.
  PyObject *r = PyObject_GetItem(obj.ptr(), py::str(key).ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Sum of squared entries, summed the way numpy sums a contiguous array.
double squares_sum(py::handle g) {
  // For contiguous float64 data, the squares are summed pairwise, as numpy sums. Other inputs go
  // through `np.sum(np.square(g))`.
  if (is_f64_c(g)) {
    auto a = py::reinterpret_borrow<py::array>(g);
    const auto *p = static_cast<const double *>(a.data());
    std::vector<double> sq(static_cast<std::size_t>(a.size()));
    for (std::size_t k = 0; k < sq.size(); ++k) sq[k] = p[k] * p[k];
    return pairwise_sum(sq.data(), static_cast<Index>(sq.size()));
  }
  py::object np = numpy();
  return to_double(np.attr("sum")(np.attr("square")(g)));
}

// ---- construction ---------------------------------------------------------

void network_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object input_size,
                  py::object hidden_size, py::object output_size, py::object seed) {
  // `Wy` starts as None, and `ensure_head` creates it from the first sequence. `by` starts as
  // zeros of `output_size`; the grad-norm history starts empty.
  py::object self = construct_self<LSTMNetwork>(v_h);
  self.attr("cell") = global("LSTMCell")(input_size, hidden_size, seed);
  self.attr("weight_shaper") = global("GeometricWeightShaping")(output_size, hidden_size);
  self.attr("Wy") = py::none();
  self.attr("by") = numpy().attr("zeros")(output_size);
  self.attr("pipeline") = pipeline;
  self.attr("_grad_norm_history") = py::list();
}

// ---- forward --------------------------------------------------------------

// hs · Wyᵀ + by, natively when the shapes are the usual ones.
py::object apply_head(py::handle self, py::handle hs) {
  // The native head needs C-contiguous float64 arrays: a 2-D `hs`, a 2-D `Wy` of shape (O, H) with
  // O ≥ 1, and a 1-D `by` of length O or 1.
  if (is_f64_c(hs)) {
    auto h = py::reinterpret_borrow<py::array>(hs);
    if (h.ndim() == 2) {
      py::object Wy = self.attr("Wy"), by = self.attr("by");
      if (is_f64_c(Wy) && is_f64_c(by)) {
        auto w = py::reinterpret_borrow<py::array>(Wy);
        auto bb = py::reinterpret_borrow<py::array>(by);
        if (w.ndim() == 2 && w.shape(1) == h.shape(1) && w.shape(0) >= 1 &&
            (bb.size() == w.shape(0) || bb.size() == 1) && bb.ndim() == 1) {
          HeadView hv{w.shape(0), h.shape(1), w, bb};
          return head_apply(hv, static_cast<const double *>(h.data()), h.shape(0));
        }
      }
    }
  }
  // Any other shapes go through Python's `@` and `+`, so numpy's broadcasting and errors apply.
  py::object Wy = self.attr("Wy");
  PyObject *prod = PyNumber_MatrixMultiply(hs.ptr(), Wy.attr("T").ptr());
  if (prod == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(prod) + self.attr("by");
}

py::tuple network_forward(py::object self, py::object x_seq) {
  // The head must exist before `apply_head` reads `Wy`, so it is created from `x_seq` first.
  ensure_head(self, x_seq);
  // `forward` is called by name so an overriding cell is honoured. The result is `(preds, hs,
  // second, third)` of the cell's three results; `backward` takes the third as the cache.
  auto r = unpack(self.attr("cell").attr("forward")(x_seq), 3);
  py::object preds = apply_head(self, r[0]);
  return py::make_tuple(preds, r[0], r[1], r[2]);
}

// ---- loss -----------------------------------------------------------------

struct LossResult {
  double loss;
  py::array_t<double> dpreds;
};

// Last-step squared error against the flattened targets; the gradient is that
// of half the plain mean squared error (no factor 2, no AMR weight).
LossResult last_step_loss(const double *P, Index rows, Index cols, py::handle targets, double amr) {
  // Zero steps raise numpy's IndexError for `preds[-1]`.
  if (rows == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
  py::array t = as_f64(targets);
  const auto *tv = static_cast<const double *>(t.data());
  const Index nt = t.size();
  // Only `min_F` outputs are compared. With 3 outputs and 2 targets, the third output gets no loss
  // and a zero gradient.
  const Index min_F = std::min(nt, cols);
  const double *last = P + (rows - 1) * cols;
  std::vector<double> diff(static_cast<std::size_t>(min_F)), sq(diff.size());
  for (Index k = 0; k < min_F; ++k) {
    diff[k] = last[k] - tv[k];
    sq[k] = diff[k] * diff[k];
  }
  const double mean = pairwise_sum(sq.data(), min_F) / static_cast<double>(min_F);
  // The loss is scaled by (1 - amr): a mean of 0.08 with AMR 0.25 gives 0.06. The gradient array
  // is zero except its last row.
  LossResult r{(1.0 - amr) * mean, zeros({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)})};
  double *dp = r.dpreds.mutable_data() + (rows - 1) * cols;
  // The denominator is `min_F + 1e-8`, and the AMR factor is left out of the gradient. A
  // difference of 0.3 with `min_F` 2 gives about 0.15.
  const double denom = static_cast<double>(min_F) + 1e-8;
  for (Index k = 0; k < min_F; ++k) dp[k] = diff[k] / denom;
  return r;
}

py::tuple network_loss_mse(py::object /*self*/, py::object preds, py::object targets,
                           py::object AMR) {
  py::array p = as_f64(preds);
  Index rows, cols;
  // A 0-d array raises numpy's IndexError message. A 1-D array is treated as one step with `cols`
  // outputs. More than two dimensions raise ValueError.
  if (p.ndim() == 0) {
    raise(PyExc_IndexError,
          "too many indices for array: array is 0-dimensional, but 1 were indexed");
  } else if (p.ndim() == 1) {
    rows = 1;
    cols = p.shape(0);
  } else if (p.ndim() == 2) {
    rows = p.shape(0);
    cols = p.shape(1);
  } else {
    raise(PyExc_ValueError, "preds must have one or two dimensions");
  }
  LossResult r = last_step_loss(static_cast<const double *>(p.data()), rows, cols, targets,
                                to_double(AMR));
  return py::make_tuple(r.loss, r.dpreds);
}

// ---- backward -------------------------------------------------------------

py::tuple network_backward(py::object self, py::object dpreds, py::object hs, py::object cache) {
  py::object np = numpy();
  // Gradients cover only the first `min_T` steps, the shorter of `hs` and `dpreds`; later steps
  // get none.
  const Index min_T = std::min<Index>(py::len(hs), py::len(dpreds));
  py::object Wy = self.attr("Wy");
  py::object dWy, dby, dhs;
  py::array dp = as_f64(dpreds), h = as_f64(hs);
  // The native path needs 2-D float64 views of `dpreds` and `hs`, and a contiguous float64 `Wy`
  // shaped (O, H) to match them.
  bool native = dp.ndim() == 2 && h.ndim() == 2 && is_f64_c(Wy);
  if (native) {
    auto w = py::reinterpret_borrow<py::array>(Wy);
    native = w.ndim() == 2 && w.shape(0) == dp.shape(1) && w.shape(1) == h.shape(1);
  }
  if (native) {
    const Index O = dp.shape(1), H = h.shape(1);
    Eigen::Map<const RowMat> D(static_cast<const double *>(dp.data()), min_T, O);
    Eigen::Map<const RowMat> HS(static_cast<const double *>(h.data()), min_T, H);
    Eigen::Map<const RowMat> WY(static_cast<const double *>(py::array(Wy).data()), O, H);
    py::array_t<double> a_dWy({O, H}), a_dby(O), a_dhs({min_T, H});
    // These compute dWy = Dᵀ·HS as (O, H), dby as the column sums of D, and dhs = D·Wy as
    // (`min_T`, H).
    Eigen::Map<RowMat>(a_dWy.mutable_data(), O, H).noalias() = D.transpose() * HS;
    for (Index o = 0; o < O; ++o) {
      double s = 0.0;
      for (Index t = 0; t < min_T; ++t) s += D(t, o);
      a_dby.mutable_data()[o] = s;
    }
    Eigen::Map<RowMat>(a_dhs.mutable_data(), min_T, H).noalias() = D * WY;
    dWy = a_dWy;
    dby = a_dby;
    dhs = a_dhs;
  } else {
    // The fallback slices both inputs to `min_T` rows and uses numpy operators, so other dtypes or
    // shapes give numpy's results or errors.
    py::object cut = py::slice(0, min_T, 1);
    py::object d = dpreds[cut], hh = hs[cut];
    PyObject *a = PyNumber_MatrixMultiply(d.attr("T").ptr(), hh.ptr());
    if (a == nullptr) throw py::error_already_set();
    dWy = py::reinterpret_steal<py::object>(a);
    dby = d.attr("sum")(py::arg("axis") = 0);
    PyObject *c = PyNumber_MatrixMultiply(d.ptr(), Wy.ptr());
    if (c == nullptr) throw py::error_already_set();
    dhs = py::reinterpret_steal<py::object>(c);
  }
  // `T_limit` keeps the cell's backpropagation to the same `min_T` steps. Its first result is the
  // cell gradient dict; its second is returned last.
  py::object res = self.attr("cell").attr("backward")(dhs, cache, py::arg("T_limit") = min_T);
  py::dict out_grads;
  out_grads["dWy"] = dWy;
  out_grads["dby"] = dby;
  return py::make_tuple(res[py::int_(0)], out_grads, res[py::int_(1)]);
}

// ---- update ---------------------------------------------------------------

// holder.name -= lr * grad: in place into a writable float64 buffer, else
// through numpy's in-place operator (and the result stored back, as Python's
// augmented assignment does).
void descend(py::handle holder, const char *name, double lr, py::handle grad) {
  py::object target = holder.attr(name);
  // The in-place path needs matching contiguous float64 arrays with the same rank and shape, and a
  // writeable weight. Every reference to that weight buffer then sees the step.
  if (is_f64_c(grad) && is_f64_c(target)) {
    auto g = py::reinterpret_borrow<py::array>(grad);
    auto w = py::reinterpret_borrow<py::array>(target);
    bool same = w.writeable() && w.ndim() == g.ndim();
    for (py::ssize_t d = 0; same && d < g.ndim(); ++d) same = w.shape(d) == g.shape(d);
    if (same) {
      auto *wv = static_cast<double *>(w.mutable_data());
      const auto *gv = static_cast<const double *>(g.data());
      const py::ssize_t n = g.size();
      for (py::ssize_t k = 0; k < n; ++k) {
        const double step = lr * gv[k];
        wv[k] -= step;
      }
      return;
    }
  }
  // Any other case uses numpy's in-place subtraction and stores the result back, so a broadcast or
  // a dtype change follows Python's `-=`.
  py::object step = py::float_(lr) * py::reinterpret_borrow<py::object>(grad);
  PyObject *r = PyNumber_InPlaceSubtract(target.ptr(), step.ptr());
  if (r == nullptr) throw py::error_already_set();
  holder.attr(name) = py::reinterpret_steal<py::object>(r);
}

void update_impl(py::handle self, py::handle cell_grads, py::handle out_grads, double lr,
                 double max_norm) {
  py::dict all;
  // Both dicts are merged for the norm, with `out_grads` winning on duplicate keys. Every merged
  // entry counts toward the norm, including keys never applied.
  if (PyDict_Merge(all.ptr(), cell_grads.ptr(), 1) < 0) throw py::error_already_set();
  if (PyDict_Merge(all.ptr(), out_grads.ptr(), 1) < 0) throw py::error_already_set();
  double total = 0.0;
  for (auto item : all) total += squares_sum(item.second);
  const double total_norm = std::sqrt(total);
  // With a total norm of 10 and `max_norm` 5, every gradient is scaled by about 0.4999995; a norm
  // at or below `max_norm` leaves them unchanged.
  const double ratio = max_norm / (total_norm + 1e-6);
  const double clip_coef = ratio < 1.0 ? ratio : 1.0;  // a NaN ratio leaves 1.0
  if (clip_coef < 1.0) {
    for (auto item : all) {
      py::handle g = item.second;
      // Clipping rescales the caller's gradient arrays in place. Other objects go through Python's
      // in-place multiply, whose result is discarded.
      if (is_f64_c(g) && py::reinterpret_borrow<py::array>(g).writeable()) {
        auto a = py::reinterpret_borrow<py::array>(g);
        auto *p = static_cast<double *>(a.mutable_data());
        for (py::ssize_t k = 0; k < a.size(); ++k) p[k] *= clip_coef;
      } else {
        PyObject *r = PyNumber_InPlaceMultiply(g.ptr(), py::float_(clip_coef).ptr());
        if (r == nullptr) throw py::error_already_set();
        Py_DECREF(r);
      }
    }
  }
  py::object cell = self.attr("cell");
  // Only `dW`, `db`, `dWy` and `dby` are applied; any other gradient entries affect only the
  // clipping norm.
  descend(cell, "W", lr, getitem(cell_grads, "dW"));
  descend(cell, "b", lr, getitem(cell_grads, "db"));
  descend(self, "Wy", lr, getitem(out_grads, "dWy"));
  descend(self, "by", lr, getitem(out_grads, "dby"));
}

void network_update(py::object self, py::object cell_grads, py::object out_grads, py::object lr,
                    py::object max_norm) {
  update_impl(self, cell_grads, out_grads, to_double(lr), to_double(max_norm));
}

// ---- gradient health ------------------------------------------------------

void log_health(py::handle self, py::handle cell_grads, py::handle out_grads) {
  // The norm is computed from the four applied gradients before any clipping, so it reflects the
  // raw step.
  const double norm = std::sqrt(squares_sum(getitem(cell_grads, "dW")) +
                                squares_sum(getitem(cell_grads, "db")) +
                                squares_sum(getitem(out_grads, "dWy")) +
                                squares_sum(getitem(out_grads, "dby")));
  if (!py::hasattr(self, "_grad_norm_history")) self.attr("_grad_norm_history") = py::list();
  py::object hist = self.attr("_grad_norm_history");
  hist.attr("append")(py::float_(norm));
  Py_ssize_t n = py::len(hist);
  // The history is trimmed from the front to its newest 1000 norms.
  if (n > kHistoryLimit) {
    if (PySequence_DelSlice(hist.ptr(), 0, n - kHistoryLimit) < 0) throw py::error_already_set();
    n = kHistoryLimit;
  }
  // A warning needs at least ten norms, and it judges their mean: below 1e-6 or above 100.
  if (n < 10) return;
  double recent[10];
  for (Py_ssize_t k = 0; k < 10; ++k) recent[k] = to_double(hist[py::int_(n - 10 + k)]);
  const double mean = pairwise_sum(recent, 10) / 10.0;
  if (mean < 1e-6) {
    print_line(
        "[\u26a0\ufe0f] LSTM gradient norm near-zero for 10 steps \u2014 possible vanishing "
        "gradient, training may have stalled!");
  } else if (mean > 100.0) {
    print_line(
        "[\u26a0\ufe0f] LSTM gradient norm consistently large \u2014 clipping is doing heavy "
        "lifting, consider lowering learning rate!");
  }
}

// ---- one training step ----------------------------------------------------

// forward, loss, backward, health and update natively, for this module's
// network and cell with the kernels off.
py::tuple native_train_step(py::handle self, py::handle x_seq, py::handle targets, double lr,
                            double amr, bool log_grad_health) {
  // The head is created and the cell weights are read as they are now, so a weight replaced
  // between steps is picked up.
  ensure_head(self, x_seq);
  CellView cv = read_cell(self.attr("cell"));
  Steps st = shape_steps(x_seq, cv.I);
  const Index T = st.T, H = cv.H, I = cv.I;
  Trace tr;
  tr.resize(T, I, H);
  std::vector<double> hs(static_cast<std::size_t>(T * H)), cs(hs.size());
  // The trace records each step's intermediates for `cell_backward`; `hs` and `cs` get T rows of H
  // values.
  cell_forward(cv.weights(), st.data, T, nullptr, nullptr, hs.data(), cs.data(), &tr);
  HeadView hv = read_head(self, H);
  const Index O = hv.O;
  py::array_t<double> preds = head_apply(hv, hs.data(), T);
  LossResult lr_ = last_step_loss(preds.data(), T, O, targets, amr);

  Eigen::Map<const RowMat> D(lr_.dpreds.data(), T, O);
  Eigen::Map<const RowMat> HS(hs.data(), T, H);
  Eigen::Map<const RowMat> WY(hv.wy(), O, H);
  py::array_t<double> dWy({O, H}), dby(O);
  Eigen::Map<RowMat>(dWy.mutable_data(), O, H).noalias() = D.transpose() * HS;
  for (Index o = 0; o < O; ++o) {
    double s = 0.0;
    for (Index t = 0; t < T; ++t) s += D(t, o);
    dby.mutable_data()[o] = s;
  }
  RowMat dhs = D * WY;
  // Cell gradients start at zero in the cell's layout: W is (4H, I + H) and b is 4H.
  py::array_t<double> dW = zeros({4 * H, I + H}), db = zeros({4 * H});
  // Zero `dh` and `dc` mean no gradient flows in from beyond the last step.
  std::vector<double> dh(static_cast<std::size_t>(H), 0.0), dc(dh.size(), 0.0);
  cell_backward(cv.weights(), trace_steps(tr), dhs.data(), H, dh.data(), dc.data(),
                dW.mutable_data(), db.mutable_data(), nullptr);
  py::dict cell_grads, out_grads;
  cell_grads["dW"] = dW;
  cell_grads["db"] = db;
  out_grads["dWy"] = dWy;
  out_grads["dby"] = dby;
  // Health is logged before clipping and update, as in the by-name path.
  if (log_grad_health) log_health(self, cell_grads, out_grads);
  // `max_norm` is 5.0 here, the same as `update`'s default used by the by-name path.
  update_impl(self, cell_grads, out_grads, lr, 5.0);
  return py::make_tuple(lr_.loss, preds);
}

py::tuple named_train_step(py::handle self, py::handle x_seq, py::handle targets, py::handle lr,
                           py::handle AMR, bool log_grad_health) {
  // Each stage is called by name, so any override runs. `f[1]` is hs and `f[3]` the cell cache
  // passed to `backward`.
  auto f = unpack(self.attr("forward")(x_seq), 4);
  auto l = unpack(self.attr("loss_mse")(f[0], targets, AMR), 2);
  auto b = unpack(self.attr("backward")(l[1], f[1], f[3]), 3);
  if (log_grad_health) log_health(self, b[0], b[1]);
  self.attr("update")(b[0], b[1], lr);
  return py::make_tuple(l[0], f[0]);
}

}  // namespace

py::tuple network_train_step(py::handle self, py::handle x_seq, py::handle targets, py::handle lr,
                             py::handle AMR, bool log_grad_health) {
  py::object amr;
  // Without an AMR, it is the logistic of the pipeline's `AME_Encoder` score for this one
  // sequence.
  if (!AMR.is_none()) {
    amr = py::reinterpret_borrow<py::object>(AMR);
  } else {
    py::object ame = self.attr("pipeline").attr("AME_Encoder")(x_seq);
    amr = py::float_(logistic(to_double(ame)));
  }
  // `network_native_ok` picks the native path; otherwise every stage is called by name, with
  // identical results for unmodified classes.
  if (network_native_ok(self)) {
    return native_train_step(self, x_seq, targets, to_double(lr), to_double(amr), log_grad_health);
  }
  return named_train_step(self, x_seq, targets, lr, amr, log_grad_health);
}

namespace {

py::tuple network_train_step_method(py::object self, py::object x_seq, py::object targets,
                                    py::object lr, py::object AMR, py::object log_grad_health) {
  // `log_grad_health` is converted with Python truthiness, so any truthy object enables logging.
  return network_train_step(self, x_seq, targets, lr, AMR, py::bool_(log_grad_health));
}

}  // namespace
}  // namespace lstm

void register_lstm_network(py::module_ &m) {
  using lstm::LSTMNetwork;
  // `py::dynamic_attr` gives instances the dictionary that holds every weight and setting.
  py::class_<LSTMNetwork> cls(m, "LSTMNetwork", py::dynamic_attr());
  cls.def("__init__", &lstm::network_init, py::detail::is_new_style_constructor(),
          py::arg("pipeline"), py::arg("input_size"), py::arg("hidden_size"),
          py::arg("output_size"), py::arg("seed") = 0);
  cls.def("forward", &lstm::network_forward, py::arg("x_seq"));
  cls.def("loss_mse", &lstm::network_loss_mse, py::arg("preds"), py::arg("targets"),
          py::arg("AMR"));
  cls.def("backward", &lstm::network_backward, py::arg("dpreds"), py::arg("hs"), py::arg("cache"));
  cls.def("update", &lstm::network_update, py::arg("cell_grads"), py::arg("out_grads"),
          py::arg("lr") = 0.001, py::arg("max_norm") = 5.0);
  cls.def("train_step", &lstm::network_train_step_method, py::arg("x_seq"), py::arg("targets"),
          py::arg("lr") = 0.001, py::arg("AMR") = py::none(),
          py::arg("log_grad_health") = true);
  // The stored type is what the exact-type checks for a plain network compare against.
  lstm::g_network_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

}  // namespace vt
