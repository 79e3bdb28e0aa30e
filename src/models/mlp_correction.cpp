// MLP.continuous_predictive_correction: re-weights class probabilities by the
// prediction manager's per-class record (errors against predictions) and
// keeps the network bound to the manager's counters.
//
// The class axis is the last axis: for a batch, column c is scaled by class
// c's reputation and every row is renormalised on its own. The factor that
// decays the manager's prediction count is kept within [0, 1], so the counts
// only ever shrink (a score above 1 would otherwise grow them geometrically,
// and a negative one would turn them negative).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/method_calls.hpp"
#include "models/mlp.hpp"
#include "models/pyclass.hpp"

namespace vt {
namespace {

py::object steal(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// counts[index] += 1.0 as gather, add, scatter: a repeated index counts once.
void count_prediction(const py::object &counts, const py::object &index) {
  py::object current = counts[index];
  counts[index] = steal(PyNumber_Add(current.ptr(), py::float_(1.0).ptr()));
}

// A two-dimensional counter whose first entry is an array: keep its first row.
void first_row_rule(const py::object &self) {
  py::object counts = self.attr("pred_counts");
  py::object first = counts[py::int_(0)];
  if (py::isinstance<py::array>(first) && counts.attr("ndim").cast<long long>() > 1) {
    self.attr("pred_counts") = first;
  }
}

// traceback.print_exc() with `error` as the exception being handled.
void print_traceback(const py::error_already_set &error) {
  PyObject *previous = PyErr_GetHandledException();
  PyErr_SetHandledException(error.value().ptr());
  try {
    py::module_::import("traceback").attr("print_exc")();
  } catch (...) {
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw;
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
}

void correct(const py::object &self, const py::object &label_map, const py::object &prob,
             const py::object &predicted_index, const py::object &AME,
             const py::object &anisotropy) {
  py::object np = numpy();
  count_prediction(self.attr("pred_counts"), predicted_index);
  const long long n_classes = static_cast<long long>(py::len(label_map));
  bool native = false;
  py::object score_fn = bound_method(self, "performance_calculation", Method::MlpPerformance, native);
  const double score = native ? mlp_performance_calculation(self, prob, AME, anisotropy)
                              : to_double(score_fn(prob, py::arg("AME") = AME,
                                                   py::arg("anisotropy") = anisotropy));

  first_row_rule(self);
  if (static_cast<long long>(py::len(self.attr("pred_counts"))) != n_classes) {
    // The network is rebound first, so an index outside the fresh array
    // fails with the fresh array already in place.
    self.attr("pred_counts") = np.attr("zeros")(n_classes);
    count_prediction(self.attr("pred_counts"), predicted_index);
    first_row_rule(self);
  }

  py::object counts = self.attr("pred_counts");
  py::object errors = self.attr("error_counts");
  const long long n_counts = static_cast<long long>(py::len(counts));
  py::tuple prob_shape = prob.attr("shape");
  const long long n_columns = py::reinterpret_borrow<py::object>(prob_shape[prob_shape.size() - 1])
                                  .cast<long long>();
  const double growth = 1.0 / (1.0 + std::exp(-score));
  py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
  for (long long c = 0; c < n_classes; ++c) {
    if (c >= n_counts) continue;
    py::int_ ci(c);
    py::object entry = counts[ci];
    if (py::isinstance<py::array>(entry)) continue;
    const double predicted = to_double(entry);
    if (!(predicted > 0)) continue;
    const double error_rate = to_double(errors[ci]) / (predicted + 1e-8);
    const double small_reputation = 1.0 / (1.0 + error_rate);
    double factor = small_reputation * score * growth;
    if (!std::isnan(factor)) factor = std::clamp(factor, 0.0, 1.0);
    if (c < n_columns) {
      py::tuple at = py::make_tuple(ellipsis, ci);
      py::object column = prob[at];
      prob[at] = steal(PyNumber_InPlaceMultiply(column.ptr(), py::float_(small_reputation).ptr()));
    }
    counts[ci] = py::float_(to_double(counts[ci]) * factor);
  }

  if (prob.attr("ndim").cast<long long>() >= 2) {
    py::object sums = prob.attr("sum")(py::arg("axis") = -1, py::arg("keepdims") = true);
    py::object keep = steal(PyObject_RichCompare(sums.ptr(), py::float_(1e-8).ptr(), Py_GT));
    np.attr("divide")(prob, sums, py::arg("out") = prob, py::arg("where") = keep);
  } else {
    py::object total = prob.attr("sum")();
    if (PyObject_RichCompareBool(total.ptr(), py::float_(1e-8).ptr(), Py_GT) == 1) {
      steal(PyNumber_InPlaceTrueDivide(prob.ptr(), total.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }

  py::object class_shape = prob_shape[py::slice(py::int_(-1), py::none(), py::none())];
  for (const char *name : {"pred_counts", "error_counts"}) {
    py::object current = self.attr(name);
    if (!py::object(current.attr("shape")).equal(class_shape)) {
      self.attr(name) = np.attr("zeros")(class_shape, py::arg("dtype") = prob.attr("dtype"));
    }
  }
}

}  // namespace

py::object mlp_continuous_predictive_correction(const py::object &self, const py::object &manager,
                                                const py::object &prob,
                                                const py::object &predicted_index,
                                                const py::object &AME,
                                                const py::object &anisotropy) {
  py::object errors = manager.attr("error_counts");
  py::object counts = manager.attr("pred_counts");
  py::object decay = manager.attr("decay");
  py::object label_map = manager.attr("label_map");
  self.attr("error_counts") = errors;
  self.attr("pred_counts") = counts;
  self.attr("error_decay") = decay;
  if (prob.is_none()) {
    print_line("[!] Probabilities is None! returning the probabilities...");
    return py::none();
  }
  try {
    correct(self, label_map, prob, predicted_index, AME, anisotropy);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Cant check and calibrate probs based on penalty due to: " + py_str(e.value()));
    print_traceback(e);
  }
  return prob;
}

}  // namespace vt
