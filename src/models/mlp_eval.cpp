// MLP evaluation helpers: the lazy, seeded k-fold split and the confusion
// matrix of predictions against true classes.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "core/console.hpp"
#include "core/module.hpp"
#include "models/mlp.hpp"

namespace vt {
namespace {

// Wraps a new reference returned by a C API call. A null result means that call left a Python
// error set, and it is rethrown as error_already_set.
py::object steal(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The folds of one k_fold_split call. Nothing is computed before the first
// next(): every failure (and the reduction line) shows up there. After an
// error or the last fold the iterator is exhausted, as a generator would be.
struct KFoldIterator {
  // The call's arguments, held as given until start(); there X and y are replaced by their numpy
  // arrays.
  py::object X, y, k, seed, min_fold_size;
  // started records that start() has run. finished makes every later next() raise StopIteration at
  // once.
  bool started = false, finished = false;
  // index is the fold handed out next as validation; count is the effective number of folds.
  long long index = 0, count = 0;
  py::list folds;

  // Example: n=10, min_fold_size=4, k=5 gives per_size 10//4=2 and effective_k=min(5, max(2,
  // 2))=2. That is below k, so the reduction line is printed and the shuffled indices are split
  // into two folds of 5. A min_fold_size of 0 raises ZeroDivisionError here, at the first next().
  void start() {
    py::object np = numpy();
    py::object builtins = py::module_::import("builtins");
    X = np.attr("asarray")(X);
    y = np.attr("asarray")(y);
    py::int_ n(py::len(X));
    py::object per_size = steal(PyNumber_FloorDivide(n.ptr(), min_fold_size.ptr()));
    py::object effective_k = builtins.attr("min")(k, builtins.attr("max")(2, per_size));
    // The comparison yields -1 on error. That case skips the print, and the PyErr_Occurred check
    // below raises it.
    if (PyObject_RichCompareBool(effective_k.ptr(), k.ptr(), Py_LT) == 1) {
      print_line("[\u26a0\ufe0f] k_fold_split: reduced k from " + py_str(k) + " to " +
                 py_str(effective_k) + " for n=" + py_str(n) +
                 " samples, to avoid folds smaller than " + py_str(min_fold_size) + " samples");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The same seed gives the same permutation, so repeated calls produce identical folds.
    py::object rng = np.attr("random").attr("default_rng")(seed);
    py::object idx = rng.attr("permutation")(n);
    // array_split allows unequal folds: 10 indices into 3 folds gives sizes 4, 3, 3.
    folds = py::list(np.attr("array_split")(idx, effective_k));
    // __index__ is used, so an effective k that is not an integer fails here.
    count = steal(PyNumber_Index(effective_k.ptr())).cast<long long>();
  }

  py::object next() {
    if (finished) throw py::stop_iteration();
    try {
      if (!started) {
        started = true;
        start();
      }
      if (index >= count) {
        finished = true;
        throw py::stop_iteration();
      }
      // The training indices are every other fold, concatenated in fold order.
      py::list others;
      for (long long j = 0; j < count; ++j) {
        if (j != index) others.append(folds[static_cast<size_t>(j)]);
      }
      py::object val_idx = folds[static_cast<size_t>(index)];
      py::object train_idx = numpy().attr("concatenate")(others);
      ++index;
      // Yields (X_train, y_train, X_val, y_val) by indexing with integer arrays.
      return py::make_tuple(X[train_idx], y[train_idx], X[val_idx], y[val_idx]);
    } catch (...) {
      finished = true;
      throw;
    }
  }
};

// Only 1-D int64 arrays qualify for the native counting path.
bool int_labels(const py::object &a) {
  if (!py::isinstance<py::array>(a)) return false;
  auto arr = py::reinterpret_borrow<py::array>(a);
  return arr.ndim() == 1 && arr.dtype().is(py::dtype::of<std::int64_t>());
}

void report_out_of_range(const std::string &t, const std::string &p, const std::string &nc) {
  print_line("[\u26a0\ufe0f] confusion_matrix: label out of range (true=" + t + ", pred=" + p +
             ", num_classes=" + nc + ") \u2014 skipped");
}

}  // namespace

// The static flag ensures the type is registered once, since pybind11 rejects a second
// registration of the same C++ type.
void register_kfold_iterator() {
  static bool done = false;
  if (done) return;
  done = true;
  // The iterator type lives outside the module namespace.
  py::object scope = py::module_::import("types").attr("ModuleType")("Veltrane._folds");
  // This registration must have run before mlp_k_fold_split, or casting the iterator fails.
  py::class_<KFoldIterator>(scope, "k_fold_split_iterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](KFoldIterator &it) { return it.next(); });
  // The type must outlive this call: keep its scope (and so the type) alive.
  scope.release();
}

// Returns the iterator without touching the data. Bad arguments only surface on the first next().
py::object mlp_k_fold_split(const py::object &self, const py::object &X, const py::object &y,
                            const py::object &k, const py::object &seed,
                            const py::object &min_fold_size) {
  (void)self;
  KFoldIterator it;
  it.X = X;
  it.y = y;
  it.k = k;
  it.seed = seed;
  it.min_fold_size = min_fold_size;
  return py::cast(std::move(it));
}

// Rows are true classes and columns are predicted classes. Example: true [0, 2] and pred [0, 1]
// with 3 classes adds 1 at (0, 0) and 1 at (2, 1).
py::object mlp_confusion_matrix(const py::object &self, const py::object &y_true,
                                const py::object &y_pred, const py::object &num_classes) {
  (void)self;
  py::object np = numpy();
  py::object t = np.attr("asarray")(y_true);
  py::object p = np.attr("asarray")(y_pred);
  py::object cm = np.attr("zeros")(py::make_tuple(num_classes, num_classes),
                                   py::arg("dtype") = py::module_::import("builtins").attr("int"));
  // Inputs with more than one dimension, such as one-hot rows or probability rows, become class
  // indices via argmax over axis 1.
  if (t.attr("ndim").cast<long long>() > 1) t = np.attr("argmax")(t, py::arg("axis") = 1);
  if (p.attr("ndim").cast<long long>() > 1) p = np.attr("argmax")(p, py::arg("axis") = 1);

  // The native path needs int64 label vectors, a Python int class count and an int64 matrix.
  // Anything else falls through to the interpreter loop below.
  if (int_labels(t) && int_labels(p) && PyLong_Check(num_classes.ptr()) &&
      py::object(cm.attr("dtype")).equal(np.attr("dtype")("int64"))) {
    auto ta = py::array_t<std::int64_t>(t), pa = py::array_t<std::int64_t>(p);
    auto counts = py::array_t<std::int64_t>(cm);
    auto tv = ta.unchecked<1>(), pv = pa.unchecked<1>();
    auto cv = counts.mutable_unchecked<2>();
    const long long nc = num_classes.cast<long long>();
    // Only the shorter length is paired, matching zip in the generic path; extra labels are
    // ignored.
    const py::ssize_t pairs = std::min(tv.shape(0), pv.shape(0));
    for (py::ssize_t i = 0; i < pairs; ++i) {
      const long long ti = tv(i), pi = pv(i);
      // Labels out of range, negatives included, are reported and skipped rather than raised. With
      // nc=3, a true label of 3 is skipped.
      if (0 <= ti && ti < nc && 0 <= pi && pi < nc) {
        cv(ti, pi) += 1;
      } else {
        report_out_of_range(std::to_string(ti), std::to_string(pi), std::to_string(nc));
      }
    }
    return cm;
  }

  // The generic path compares through the interpreter, so any label type that orders against ints
  // works. A failed comparison raises.
  py::object zero = py::int_(0), one = py::int_(1);
  auto holds = [](PyObject *a, PyObject *b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  py::object pairs = py::module_::import("builtins").attr("zip")(t, p);
  for (py::handle pair : pairs) {
    py::object ti = pair[py::int_(0)], pi = pair[py::int_(1)];
    if (holds(zero.ptr(), ti.ptr(), Py_LE) && holds(ti.ptr(), num_classes.ptr(), Py_LT) &&
        holds(zero.ptr(), pi.ptr(), Py_LE) && holds(pi.ptr(), num_classes.ptr(), Py_LT)) {
      py::tuple at = py::make_tuple(ti, pi);
      py::object cur = cm[at];
      cm[at] = steal(PyNumber_Add(cur.ptr(), one.ptr()));
    } else {
      report_out_of_range(py_str(ti), py_str(pi), py_str(num_classes));
    }
  }
  return cm;
}

}  // namespace vt
