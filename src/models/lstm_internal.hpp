// Python-side helpers shared by the LSTM cell, network and engine: argument
// conversions, step-input shaping, views of the weights held in the instance
// dictionaries, and the native passes that stand in for by-name calls when
// the objects involved are this module's own classes.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "models/lstm_core.hpp"

namespace vt::lstm {
namespace py = pybind11;

// ---- class identity -------------------------------------------------------
// The three registered types, set when each class is created.
extern PyTypeObject *g_cell_type;
extern PyTypeObject *g_network_type;
extern PyTypeObject *g_engine_type;

// True when `obj` is exactly an instance of `type` whose instance dictionary
// does not shadow any of `names`: its methods then are ours, so a native pass
// gives what calling them by name would.
bool is_plain(py::handle obj, PyTypeObject *type, std::initializer_list<const char *> names);
bool plain_cell(py::handle cell);        // forward / backward
bool plain_network(py::handle net);      // forward / loss_mse / backward / update / train_step
bool plain_engine(py::handle engine);    // _mc_forward / _gate_uncertainty / _interval / ...

// ---- conversions ----------------------------------------------------------
// int() of a number (a float is truncated); anything that is not a number is a
// TypeError naming the argument.
py::object int_of_number(py::handle obj, const std::string &owner, const char *arg);
// operator.index(obj).
py::object index_of(py::handle obj);
long long index_ll(py::handle obj);
// float(obj) as Python computes it.
double to_double(py::handle obj);
// Python's tuple unpacking of `obj` into exactly n items.
std::vector<py::object> unpack(py::handle obj, std::size_t n);
// format(x, format_spec) of a float.
std::string fmt(double x, const char *format_spec);
// 1 / (1 + exp(-x)) in IEEE arithmetic (no OverflowError).
double logistic(double x);

// ---- arrays ---------------------------------------------------------------
py::array_t<double> zeros(std::initializer_list<py::ssize_t> shape);
py::array_t<double> vec_copy(const double *data, py::ssize_t n);
// A float64 C-contiguous view (or converted copy) of `obj` with exactly n elements.
py::array f64_of_size(py::handle obj, py::ssize_t n, const char *what);

// Step inputs of a sequence (an array whose first axis is the step), each
// cut or zero-padded on its first axis to I values: T rows of I float64
// values, borrowed when the input already has that layout.
struct Steps {
  Index T = 0;
  const double *data = nullptr;
  py::object keep;
  std::vector<double> own;
};
Steps shape_steps(py::handle x_seq, Index I);
// x_seq.shape[0]: AttributeError for an object without a shape (a list),
// IndexError for a 0-d array.
Index sequence_length(py::handle x_seq);

// ---- weights held by name -------------------------------------------------
struct CellView {
  Index I = 0, H = 0;
  py::array W, b;
  Weights weights() const {
    return {static_cast<const double *>(W.data()), static_cast<const double *>(b.data()), I, H};
  }
};
// cell.input_size, cell.hidden_size, cell.W, cell.b as they read now.
CellView read_cell(py::handle cell);

struct HeadView {
  Index O = 0, H = 0;
  py::array Wy, by;  // Wy (O, H); by of length O, or 1 (broadcast)
  const double *wy() const { return static_cast<const double *>(Wy.data()); }
  double by_at(Index o) const {
    auto *p = static_cast<const double *>(by.data());
    return by.size() == 1 ? p[0] : p[o];
  }
};
// net.Wy and net.by checked against H.
HeadView read_head(py::handle net, Index H);

// ---- network steps shared with the engine ---------------------------------
// Creates the head from `x_seq` while net.Wy is None (shape checked, warning
// line, reshape or 0.01-scaled normal draws).
void ensure_head(py::handle net, py::handle x_seq);
// preds (T, O) = hs · Wyᵀ + by.
py::array_t<double> head_apply(const HeadView &head, const double *hs, Index T);
// The first result of model.forward(x_seq): computed natively for this
// module's network and cell while the optional kernels are off.
py::array clean_predictions(py::handle model, py::handle x_seq);
// LSTMNetwork.train_step as called by name (used by fit_stm to skip the
// Python-level dispatch when the network is ours).
py::tuple network_train_step(py::handle self, py::handle x_seq, py::handle targets, py::handle lr,
                             py::handle AMR, bool log_grad_health);
bool network_native_ok(py::handle model);

// ---- engine methods defined across files ------------------------------------
py::object engine_calibrate_residual(py::object self, py::object X_val, py::object Y_val);
py::object engine_calibrate(py::object self, py::object X_val, py::object Y_val);
py::tuple engine_interval(py::object self, py::object mc_mean, py::object confidence_level);
py::object engine_lstm_optimal_samples(py::object self, py::object engine, py::object x_seq,
                                       py::object tolerance, py::object max_n);
py::object engine_fit_stm(py::object self, py::object X, py::object Y, py::object epochs,
                          py::object hidden, py::object lr, py::object seq_len,
                          py::object print_every);
py::dict engine_derive_bins(py::object self, py::object y_values, py::object n_bins,
                            py::object labels, py::object value_range);
// n Monte-Carlo draws of `engine` on x_seq stacked as (n, T) — natively with
// one uniform draw of (n, T, H) when the engine is ours, else by calling its
// _mc_forward n times.
py::array_t<double> mc_samples(py::handle engine, py::handle x_seq, long long n);

}  // namespace vt::lstm
