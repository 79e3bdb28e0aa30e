// `LSTMEngine`: the confidence layers around one LSTMNetwork — construction,
// prediction with its record, Monte-Carlo dropout passes, gate uncertainty,
// empirical label confidences and the architecture summary.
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

// Empty C++ type bound as the Python class; every attribute lives in the per-instance dictionary
// that py::dynamic_attr enables at registration.
struct LSTMEngine {};

// Attached as the class docstring in register_lstm_engine.
constexpr const char *kEngineDoc =
    "\n"
    "    Wraps a trained LSTMNetwork and adds three confidence layers:\n"
    "\n"
    "      Layer 1 \u2014 MC Dropout on hidden state (h)\n"
    "                Perturbs h between timesteps \u2014 respects the cell's\n"
    "                internal recurrence without touching W or b.\n"
    "                Most faithful to this architecture.\n"
    "\n"
    "      Layer 2 \u2014 Gate uncertainty\n"
    "                Reads forget/input gate activations directly from cache.\n"
    "                Low forget + high input = model is overwriting memory\n"
    "                = structurally uncertain moment.\n"
    "\n"
    "      Layer 3 \u2014 Prediction interval\n"
    "                Built from validation residuals. Distribution-free,\n"
    "                zero extra parameters, works on edge hardware.\n"
    "\n"
    "    Usage:\n"
    "        engine = LSTMEngine(model, dropout=0.1, n_samples=50)\n"
    "        engine.calibrate(X_val, Y_val)\n"
    "        result = engine.predict(x_seq, label_bins=None)\n"
    "    ";

// Below this many step evaluations the Monte-Carlo loop keeps the GIL: the
// release would cost more than it frees.
constexpr Index kReleaseThreshold = 256;

// ---- construction ---------------------------------------------------------

void engine_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object model_network,
                 py::object dropout, py::object n_samples) {
  // dropout is checked before n_samples is converted and before the instance is built, so a
  // non-numeric dropout fails first with TypeError.
  if (!PyNumber_Check(dropout.ptr())) {
    raise(PyExc_TypeError, std::string("LSTMEngine() argument 'dropout' must be a number, not '") +
                               Py_TYPE(dropout.ptr())->tp_name + "'");
  }
  // Stored as a Python float, so an int dropout is read back as a float.
  py::float_ p(to_double(dropout));
  py::object n = int_of_number(n_samples, "LSTMEngine", "n_samples");
  py::object self = construct_self<LSTMEngine>(v_h);
  self.attr("pipeline") = pipeline;
  self.attr("model") = model_network;
  self.attr("dropout") = p;
  self.attr("n_samples") = n;
  // Both start as None; engine_predict refuses to run while residual_std is None.
  self.attr("residual_std") = py::none();
  self.attr("residual_mean") = py::none();
}

// ---- Monte-Carlo dropout --------------------------------------------------

// n dropout passes of `engine` over x_seq, as n successive `_mc_forward`
// calls would make them: weights read now, a missing head installed without
// a shape check, then one uniform draw of (n, T, H) in pass/step/unit order.
py::array_t<double> mc_native(py::handle engine, py::handle x_seq, Index n) {
  // The pass reads its sizes, dropout and weights first, then installs a
  // missing head, then derives the keep factor; the steps are shaped last.
  const Index T = sequence_length(x_seq);
  py::object model = engine.attr("model");
  CellView cv = read_cell(model.attr("cell"));
  const double p = to_double(engine.attr("dropout"));
  const Index H = cv.H, I = cv.I;
  // A missing Wy is produced by the model's weight_shaper from x_seq and stored on the model, so
  // it persists for later calls. This happens before the keep factor is derived.
  if (model.attr("Wy").is_none()) {
    model.attr("Wy") = model.attr("weight_shaper").attr("weight_shaping")(x_seq);
  }
  // p = 1 would divide by zero on the next line; the error mirrors Python's float division. For
  // example, p = 0.1 gives inv_keep = 1/0.9 + 1e-5 ≈ 1.11112.
  if (p == 1.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  const double inv_keep = 1.0 / (1.0 - p) + 1e-5;
  Steps st = shape_steps(x_seq, I);
  // out is shaped (n, T) before the n check, so n ≤ 0 returns it with no rows and draws no
  // uniforms.
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(T)});
  if (n <= 0) return out;
  py::object random = numpy().attr("random");
  HeadView hv;
  try {
    hv = read_head(model, H);
  } catch (py::error_already_set &) {
    // The pass meets the bad head at its first output, after the first
    // step's mask has been drawn.
    if (T > 0) random.attr("rand")(H);
    throw;
  }
  // A single draw of n·T·H uniforms in C order, so element (s, t, k) sits at (s·T + t)·H + k,
  // matching how mc_passes reads it. It advances numpy's global random state by that many values.
  py::array u = random.attr("rand")(n, T, H);
  // Private copies: training may update the shared buffers in place while
  // this loop runs without the GIL.
  std::vector<double> W(static_cast<const double *>(cv.W.data()),
                        static_cast<const double *>(cv.W.data()) + cv.W.size());
  std::vector<double> b(static_cast<const double *>(cv.b.data()),
                        static_cast<const double *>(cv.b.data()) + cv.b.size());
  std::vector<double> wy(hv.wy(), hv.wy() + H);
  std::vector<double> X(st.data, st.data + T * I);
  // Only the head's first bias and the H weights from hv.wy() reach the passes, so out holds a
  // single output per step.
  const double by0 = hv.by_at(0);
  // u stays alive as a local for the whole call, so uv remains valid while the GIL is released.
  const auto *uv = static_cast<const double *>(u.data());
  double *dst = out.mutable_data();
  const Weights w{W.data(), b.data(), I, H};
  // For example, 50 passes of 10 steps (500 evaluations) release the GIL, while 5 passes of 10
  // steps (50) keep it.
  if (n * T >= kReleaseThreshold) {
    py::gil_scoped_release release;
    mc_passes(w, wy.data(), by0, X.data(), T, n, uv, p, inv_keep, dst);
  } else {
    mc_passes(w, wy.data(), by0, X.data(), T, n, uv, p, inv_keep, dst);
  }
  return out;
}

py::array_t<double> engine_mc_forward(py::object self, py::object x_seq) {
  // A single pass through mc_native; its one row is copied out as a flat length-T array.
  py::array_t<double> all = mc_native(self, x_seq, 1);
  const auto T = all.shape(1);
  return vec_copy(all.data(), T);
}

// ---- gate uncertainty -----------------------------------------------------

inline double clip01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// For each step, the score is (1 - mean forget + mean input) scaled by 1 - amr and clipped to [0,
// 1]. For example, f = 0.3, i = 0.6 and amr = 0.2 give 0.8·1.3 = 1.04, clipped to 1. With no steps
// it returns a one-element array holding 0 rather than an empty one.
py::array_t<double> gate_result(const std::vector<double> &mf, const std::vector<double> &mi,
                                double amr) {
  if (mf.empty()) {
    py::array_t<double> one(1);
    one.mutable_data()[0] = 0.0;
    return one;
  }
  const double scale = 1.0 - amr;
  py::array_t<double> out(static_cast<py::ssize_t>(mf.size()));
  for (std::size_t t = 0; t < mf.size(); ++t) {
    const double forget_instability = 1.0 - mf[t];
    out.mutable_data()[t] = clip01(scale * (forget_instability + mi[t]));
  }
  return out;
}

// Has two routes to the same per-step means. When opt_available() is false and the cell is plain,
// it runs a native traced forward pass. Otherwise it calls the cell's Python forward and reads the
// cache that forward returns.
py::array_t<double> engine_gate_uncertainty(py::object self, py::object x_seq, py::object AMR) {
  const double amr = to_double(AMR);
  py::object cell = self.attr("model").attr("cell");
  std::vector<double> mf, mi;
  if (!opt_available() && plain_cell(cell)) {
    CellView cv = read_cell(cell);
    Steps st = shape_steps(x_seq, cv.I);
    Trace tr;
    tr.resize(st.T, cv.I, cv.H);
    std::vector<double> hs(static_cast<std::size_t>(st.T * cv.H)), cs(hs.size());
    // Starts from zero states; hs and cs are only scratch, since the trace supplies the gate
    // values.
    cell_forward(cv.weights(), st.data, st.T, nullptr, nullptr, hs.data(), cs.data(), &tr);
    const double dh = static_cast<double>(cv.H);
    for (Index t = 0; t < st.T; ++t) {
      // Mean gate value per step, computed as the numpy-matching pairwise sum divided by H.
      mf.push_back(pairwise_sum(tr.f.data() + t * cv.H, cv.H) / dh);
      mi.push_back(pairwise_sum(tr.i.data() + t * cv.H, cv.H) / dh);
    }
    return gate_result(mf, mi, amr);
  }
  py::object res = cell.attr("forward")(x_seq);
  // Element 2 of forward's result is read as the per-step cache. In each entry, items 3 and 4 are
  // read as the forget and input activations.
  py::object cache = res[py::int_(2)];
  const Py_ssize_t T = py::len(cache);
  Py_ssize_t wf = 0, wi = 0;
  for (Py_ssize_t t = 0; t < T; ++t) {
    py::object entry = cache[py::int_(t)];
    py::array f = as_f64(entry[py::int_(3)]);
    py::array i = as_f64(entry[py::int_(4)]);
    // Step 0 fixes the expected widths; every later step must match them or a ValueError is
    // raised.
    if (t == 0) {
      wf = f.size();
      wi = i.size();
    }
    if (f.size() != wf || i.size() != wi) {
      raise(PyExc_ValueError, "gate activations of step " + std::to_string(t) +
                                  " differ in length from those of step 0");
    }
    // An empty activation array makes this 0/0, which yields NaN.
    mf.push_back(pairwise_sum(static_cast<const double *>(f.data()), wf) / static_cast<double>(wf));
    mi.push_back(pairwise_sum(static_cast<const double *>(i.data()), wi) / static_cast<double>(wi));
  }
  return gate_result(mf, mi, amr);
}

// ---- label confidence -----------------------------------------------------

py::dict label_confidence(py::handle samples_last, py::handle label_bins) {
  // Returns, for each bin in dict order, the fraction of draws inside its half-open range [lo,
  // hi). With no draws, every key maps to 0.0 and the bounds are never read.
  py::dict out;
  const Py_ssize_t n = py::len(samples_last);
  if (n == 0) {
    for (auto key : label_bins) out[key] = py::float_(0.0);
    return out;
  }
  py::list names(label_bins.attr("keys")());
  // Bounds are stacked into a float64 array, so each bin needs at least two values and any after
  // the second are ignored. The messages below reproduce numpy's indexing errors.
  py::array bounds = as_f64(py::list(label_bins.attr("values")()));
  if (bounds.ndim() != 2) {
    raise(PyExc_IndexError, "too many indices for array: array is " +
                                std::to_string(bounds.ndim()) +
                                "-dimensional, but 2 were indexed");
  }
  if (bounds.shape(1) < 2) {
    raise(PyExc_IndexError, "index 1 is out of bounds for axis 1 with size " +
                                std::to_string(bounds.shape(1)));
  }
  py::array draws = as_f64(samples_last);
  const auto *d = static_cast<const double *>(draws.data());
  const auto *bv = static_cast<const double *>(bounds.data());
  const Index cols = bounds.shape(1);
  for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(names.size()); ++j) {
    const double lo = bv[j * cols], hi = bv[j * cols + 1];
    Index hits = 0;
    // A draw equal to hi is not counted in that bin. With bins [0,1) and [1,2) and draws 0.5, 1.0,
    // 1.5, 3.0, the results are 0.25 and 0.5; 3.0 lands nowhere, so the fractions need not sum to
    // 1.
    for (Py_ssize_t s = 0; s < n; ++s) hits += (lo <= d[s] && d[s] < hi) ? 1 : 0;
    out[names[j]] = py::float_(static_cast<double>(hits) / static_cast<double>(n));
  }
  return out;
}

py::dict engine_label_confidence(py::object /*self*/, py::object mc_samples_last,
                                 py::object label_bins) {
  // self is unused; this is a thin binding over label_confidence.
  return label_confidence(mc_samples_last, label_bins);
}

// ---- predict --------------------------------------------------------------

[[noreturn]] void not_calibrated(const char *what) {
  raise(PyExc_AssertionError,
        std::string("LSTMEngine is not calibrated: ") + what +
            " \u2014 run calibrate() (or restore a calibrated engine) before predict()");
}

// Builds the record in order: a point prediction from a clean pass, the AMR score, Monte-Carlo
// mean, spread and confidence, gate uncertainty, per-step intervals, optional label confidences,
// and an overall score. When plain_engine is true the native helpers are called directly;
// otherwise the instance's Python methods are called by name.
py::dict engine_predict(py::object self, py::object x_seq, py::object label_bins,
                        py::object confidence_level) {
  // Only an exact dict or None passes; a dict subclass is rejected.
  if (!label_bins.is_none() && !PyDict_CheckExact(label_bins.ptr())) {
    raise(PyExc_TypeError, std::string("label_bins must be a dict or None, not '") +
                               Py_TYPE(label_bins.ptr())->tp_name + "'");
  }
  // Both calibration checks run before any model work starts.
  if (self.attr("residual_std").is_none()) not_calibrated("residual_std is None");
  if (!py::hasattr(self, "quantiles")) not_calibrated("quantiles are missing");
  py::float_ level(to_double(confidence_level));
  const bool plain = plain_engine(self);
  py::object model = self.attr("model");
  py::object pipeline = self.attr("pipeline");

  // 1. Clean pass.
  py::array preds = clean_predictions(model, x_seq);
  py::array point;
  // The fast path reads column 0 of a C-contiguous float64 (T, O) array directly, with element t
  // at t·O. Any other array is sliced as preds[:, 0] and converted through numpy.
  if (is_f64_c(preds) && preds.ndim() == 2 && preds.shape(1) >= 1) {
    const Index T = preds.shape(0), O = preds.shape(1);
    py::array_t<double> pt(T);
    for (Index t = 0; t < T; ++t) pt.mutable_data()[t] = static_cast<const double *>(preds.data())[t * O];
    point = pt;
  } else {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object col = preds[py::make_tuple(all, 0)];
    point = numpy().attr("array")(col, py::arg("dtype") = numpy().attr("float64"));
  }

  // 2-3. AMR with its guard.
  double amr = logistic(to_double(pipeline.attr("AME_Encoder")(x_seq)));
  // A NaN, infinite or non-positive AMR (anything ≤ 1e-10) falls back to the pipeline's
  // confidence_threshold plus 1e-5.
  if (std::isnan(amr) || std::isinf(amr) || amr <= 1e-10) {
    amr = to_double(pipeline.attr("confidence_threshold")) + 1e-5;
  }

  // 4-6. Monte-Carlo passes, their spread and confidence.
  const long long n = index_ll(self.attr("n_samples"));
  // n ≤ 0 raises with numpy.stack's message for an empty list.
  if (n <= 0) raise(PyExc_ValueError, "need at least one array to stack");
  py::array samples = as_f64(mc_samples(self, x_seq, n));
  if (samples.ndim() != 2) raise(PyExc_ValueError, "Monte-Carlo draws must stack into (n, T)");
  const Index T = samples.shape(1);
  const auto *sv = static_cast<const double *>(samples.data());
  py::array_t<double> mc_mean(T), mc_std(T), mc_conf(T);
  // Per-step mean and population deviation across the passes.
  column_mean_std(sv, samples.shape(0), T, mc_mean.mutable_data(), mc_std.mutable_data());
  const double denom = to_double(self.attr("residual_std")) + 1e-8;
  // Confidence decays as the spread grows relative to residual_std. For example, std 0.5 against
  // residual_std 1.0 gives exp(-0.5) ≈ 0.61; the 1e-8 avoids dividing by a zero residual_std.
  for (Index t = 0; t < T; ++t) mc_conf.mutable_data()[t] = std::exp(-(mc_std.data()[t] / denom));

  // 7. Gate uncertainty.
  py::object gate_unc = plain ? py::object(engine_gate_uncertainty(self, x_seq, py::float_(amr)))
                              : self.attr("_gate_uncertainty")(x_seq, py::float_(amr));

  // 8. Intervals per step.
  py::array_t<double> low(T), high(T);
  // One interval per step around that step's Monte-Carlo mean; each call must yield exactly two
  // values.
  for (Index t = 0; t < T; ++t) {
    py::tuple pair = plain ? engine_interval(self, py::float_(mc_mean.data()[t]), level)
                           : py::tuple(self.attr("_interval")(py::float_(mc_mean.data()[t]), level));
    auto lh = unpack(pair, 2);
    low.mutable_data()[t] = to_double(lh[0]);
    high.mutable_data()[t] = to_double(lh[1]);
  }

  // 9. Label confidences from the last step's draws, renormalised.
  py::object label_conf = py::none();
  if (!label_bins.is_none()) {
    // With no steps there is no last column; the message matches numpy's for indexing [-1].
    if (T == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 1 with size 0");
    const Index rows = samples.shape(0);
    py::array_t<double> last(rows);
    // Column T-1 of the (n, T) draws, one value per pass.
    for (Index s = 0; s < rows; ++s) last.mutable_data()[s] = sv[s * T + T - 1];
    py::object raw = plain ? py::object(label_confidence(last, label_bins))
                           : self.attr("_label_confidence_empirical")(last, label_bins);
    // The total starts as Python int 0 and grows with Python addition. The 1e-8 keeps the division
    // finite when no draw lands in any bin, leaving every label at 0.
    py::object total = py::int_(0);
    for (auto value : raw.attr("values")()) total = total + py::reinterpret_borrow<py::object>(value);
    const double total_p = to_double(total) + 1e-8;
    py::dict normalised;
    for (auto item : raw.attr("items")()) {
      auto kv = unpack(item, 2);
      normalised[kv[0]] = py::float_(to_double(kv[1]) / total_p);
    }
    label_conf = normalised;
  }

  // 10. Overall confidence.
  if (T == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
  py::object gate_last = gate_unc[py::int_(-1)];
  const double gate_stability = 1.0 - to_double(gate_last);
  const double threshold = to_double(pipeline.attr("confidence_threshold"));
  // Weights the last step's Monte-Carlo confidence by 1 - amr and the last gate stability by the
  // threshold. For example, amr = 0.2, mc_conf = 0.6, threshold = 0.5 and gate 0.3 give 0.48 +
  // 0.35 = 0.83.
  const double overall = (1.0 - amr) * mc_conf.data()[T - 1] + threshold * gate_stability;

  py::dict record;
  record["prediction"] = point;
  record["mc_mean"] = mc_mean;
  record["mc_std"] = mc_std;
  record["mc_confidence"] = mc_conf;
  record["gate_uncertainty"] = gate_unc;
  record["interval_low"] = low;
  record["interval_high"] = high;
  record["label_confidence"] = label_conf;
  record["overall"] = py::float_(overall);
  return record;
}

// ---- architecture summary -------------------------------------------------

void engine_architectural_summary(py::object /*self*/, py::object model) {
  // Sizes come from the model's attributes, and parameter counts from the arrays' size attributes
  // added with Python addition; O is the first dimension of Wy.
  py::object cell = model.attr("cell");
  py::object H = cell.attr("hidden_size");
  py::object I = cell.attr("input_size");
  py::object Wy = model.attr("Wy");
  py::object O = Wy.attr("shape")[py::int_(0)];
  py::object W_params = cell.attr("W").attr("size") + cell.attr("b").attr("size");
  py::object Wy_params = Wy.attr("size") + model.attr("by").attr("size");
  py::object total = W_params + Wy_params;
  // Python format specs: "<24" left-aligns in 24 characters, and "<24," also adds thousands
  // separators, so 12345 prints as 12,345 padded to 24.
  auto v = [](const py::object &x) { return py_format(x, "<24"); };
  auto c = [](const py::object &x) { return py_format(x, "<24,"); };
  print_line(
      "\n\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510");
  print_line("  \u2502          LSTM Architecture Summary      \u2502");
  print_line(
      "  \u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524");
  print_line(" \u2502  Input  size   : " + v(I) + "                \u2502");
  print_line(" \u2502  Hidden size   : " + v(H) + "                \u2502");
  print_line(" \u2502  Output size   : " + v(O) + "                \u2502");
  print_line(" \u2502  LSTM   params : " + c(W_params) + "        \u2502");
  print_line(" \u2502  Linear params : " + c(Wy_params) + "       \u2502");
  print_line(" \u2502  Total  params : " + c(total) + "           \u2502");
  print_line(
      "  \u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518");
}

}  // namespace

py::array_t<double> mc_samples(py::handle engine, py::handle x_seq, long long n) {
  // Plain engines take the native route. Otherwise _mc_forward is called n times through Python
  // and numpy stacks the n rows, so an overriding _mc_forward is used.
  if (plain_engine(engine)) return mc_native(engine, x_seq, n);
  py::list draws;
  for (long long k = 0; k < n; ++k) draws.append(engine.attr("_mc_forward")(x_seq));
  return numpy().attr("stack")(draws);
}

}  // namespace lstm

void register_lstm_engine(py::module_ &m) {
  using lstm::LSTMEngine;
  // py::dynamic_attr gives each instance a dictionary, which holds every attribute engine_init
  // sets.
  py::class_<LSTMEngine> cls(m, "LSTMEngine", lstm::kEngineDoc, py::dynamic_attr());
  // is_new_style_constructor lets engine_init receive the value_and_holder and build the instance
  // itself through construct_self.
  cls.def("__init__", &lstm::engine_init, py::detail::is_new_style_constructor(),
          py::arg("pipeline"), py::arg("model_network"), py::arg("dropout") = 0.1,
          py::arg("n_samples") = 50);
  cls.def("_mc_forward", &lstm::engine_mc_forward, py::arg("x_seq"));
  cls.def("_gate_uncertainty", &lstm::engine_gate_uncertainty, py::arg("x_seq"), py::arg("AMR"));
  cls.def("calibrate_residual", &lstm::engine_calibrate_residual, py::arg("X_val"),
          py::arg("Y_val"));
  cls.def("calibrate", &lstm::engine_calibrate, py::arg("X_val"), py::arg("Y_val"));
  cls.def("_interval", &lstm::engine_interval, py::arg("mc_mean"), py::arg("confidence_level"));
  cls.def("_label_confidence_empirical", &lstm::engine_label_confidence,
          py::arg("mc_samples_last"), py::arg("label_bins"));
  cls.def("predict", &lstm::engine_predict, py::arg("x_seq"), py::arg("label_bins") = py::none(),
          py::arg("confidence_level") = 0.9);
  cls.def("lstm_optimal_samples", &lstm::engine_lstm_optimal_samples, py::arg("engine"),
          py::arg("x_seq"), py::arg("tolerance") = 0.005, py::arg("max_n") = 500);
  cls.def("fit_stm", &lstm::engine_fit_stm, py::arg("X"), py::arg("Y"), py::arg("epochs") = 50,
          py::arg("hidden") = 32, py::arg("lr") = 0.005, py::arg("seq_len") = 20,
          py::arg("print_every") = 5);
  cls.def("derive_bins_from_data", &lstm::engine_derive_bins, py::arg("y_values"),
          py::arg("n_bins") = 4, py::arg("labels") = py::none(),
          py::arg("value_range") = py::none());
  cls.def("architectural_summary", &lstm::engine_architectural_summary, py::arg("model"));
  // The bound type object is stored in lstm::g_engine_type after all methods are defined.
  lstm::g_engine_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

}  // namespace vt
