// Cross-entropy loss and its gradient, with the alignment of mismatched
// prediction and target shapes to their common top-left block.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/loss.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/module.hpp"

namespace vt {
namespace {

// Only an exact numpy.ndarray of float64 passes through untouched; subclasses and every other
// input go through np.asarray with dtype float64, which returns a base-class ndarray.
py::array to_f64(const py::handle &x) {
  if (py::isinstance<py::array>(x) &&
      py::reinterpret_borrow<py::array>(x).dtype().is(py::dtype::of<double>()) &&
      Py_TYPE(x.ptr()) == reinterpret_cast<PyTypeObject *>(numpy().attr("ndarray").ptr())) {
    return py::reinterpret_borrow<py::array>(x);
  }
  py::object np = numpy();
  return np.attr("asarray")(x, py::arg("dtype") = np.attr("float64"));
}

// A 1-D input becomes one row of shape (1, n), so a lone probability vector counts as a batch of
// one.
py::array as_row(py::array a) {
  if (a.ndim() != 1) return a;
  return a.attr("reshape")(1, a.shape(0));
}

// Raises the IndexError that Python gives for shape[axis] on a too-short tuple, as a 0-D input
// does for axis 0.
py::ssize_t dim(const py::array &a, int axis) {
  if (a.ndim() <= axis) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw py::error_already_set();
  }
  return a.shape(axis);
}

struct Aligned {
  py::array y_true, y_pred;
};

Aligned align(const py::handle &y_true_in, const py::handle &y_pred_in, const char *what) {
  py::array yt = as_row(to_f64(y_true_in));
  py::array yp = as_row(to_f64(y_pred_in));
  // Both dims are read before the shapes are compared, so a 0-D input fails even when the shapes
  // match. Example: y_true (4, 3) and y_pred (2, 5) give min_batch 2 and min_class 3.
  const py::ssize_t min_batch = std::min(dim(yt, 0), dim(yp, 0));
  const py::ssize_t min_class = std::min(dim(yt, 1), dim(yp, 1));
  py::tuple st = yt.attr("shape"), sp = yp.attr("shape");
  if (!st.equal(sp)) {
    print_line(std::string("[!] Shape mismatch in ") + what + ": y_true=" + py_str(st) +
               " y_pred=" + py_str(sp) + " \u2014 aligning to (" + std::to_string(min_batch) +
               ", " + std::to_string(min_class) + ")");
    // Only the first two axes are cut, keeping the common top-left block of each.
    py::slice rows{py::none(), py::int_(min_batch), py::none()};
    py::slice cols{py::none(), py::int_(min_class), py::none()};
    py::tuple cut = py::make_tuple(rows, cols);
    yt = yt[cut];
    yp = yp[cut];
  }
  return {yt, yp};
}

}  // namespace

py::object loss_categorical_crossentropy(const py::handle &y_true, const py::handle &y_pred) {
  Aligned a = align(y_true, y_pred, "crossentropy");
  // Size is tested rather than rank, so a (0, k) or (k, 0) block after alignment takes this early
  // return.
  if (a.y_true.size() == 0 || a.y_pred.size() == 0) {
    print_line("[!] Empty arrays after alignment \u2014 returning safe default loss");
    return py::float_(1.0);
  }
  if (a.y_true.ndim() == 2 && a.y_pred.ndim() == 2) {
    py::array yt = as_f64(a.y_true), yp = as_f64(a.y_pred);
    CMatMap t = cmat(yt), p = cmat(yp);
    // Clips into [1e-05, 0.99999] before the log, sums over every element and divides by the row
    // count, which equals numpy's mean of per-row sums. Example: one row t = [0, 1], p = [0.2,
    // 0.5] gives -log(0.5), about 0.693.
    const double total = (t.array() * p.array().min(0.99999).max(1e-05).log()).sum();
    // A NaN prediction stays NaN through numpy's clip and makes the loss NaN.
    const double loss = p.hasNaN() ? std::nan("") : -total / static_cast<double>(t.rows());
    return py::float_(loss);
  }
  // Higher ranks use numpy: sum over axis 1, then the mean over everything left.
  py::object np = numpy();
  py::object clipped = np.attr("clip")(a.y_pred, 1e-05, 0.99999);
  py::object prod = a.y_true.attr("__mul__")(np.attr("log")(clipped));
  py::object loss = np.attr("mean")(np.attr("sum")(prod, py::arg("axis") = 1)).attr("__neg__")();
  return py::float_(loss.cast<double>());
}

py::object loss_softmax_crossentropy_derivative(const py::handle &y_true,
                                                const py::handle &y_pred) {
  Aligned a = align(y_true, y_pred, "crossentropy derivative");
  if (a.y_true.size() == 0 || a.y_pred.size() == 0) {
    print_line("[!] Empty arrays after alignment \u2014 returning zero gradient");
    return numpy().attr("zeros")(py::make_tuple(1, 1));
  }
  // The divisor is the aligned batch size. Example: two rows, each with p - t = [0.4, -0.4], give
  // [0.2, -0.2] per row.
  const double rows = static_cast<double>(a.y_true.shape(0));
  if (a.y_true.ndim() == 2 && a.y_pred.ndim() == 2) {
    py::array yt = as_f64(a.y_true), yp = as_f64(a.y_pred);
    CMatMap t = cmat(yt), p = cmat(yp);
    Array out({static_cast<py::ssize_t>(p.rows()), static_cast<py::ssize_t>(p.cols())});
    MatMap(out.mutable_data(), p.rows(), p.cols()) = (p - t) / rows;
    return out;
  }
  py::object diff = a.y_pred.attr("__sub__")(a.y_true);
  return diff.attr("__truediv__")(py::int_(a.y_true.shape(0)));
}

namespace {
// Pointers recorded by register_loss to the registered static functions. They are compared with
// the current class attribute to tell whether it has been replaced.
PyObject *g_crossentropy = nullptr;  // borrowed: the class keeps its functions
PyObject *g_derivative = nullptr;
}  // namespace

// The lookup runs on every call so that an override of Loss.categorical_crossentropy takes effect;
// only the unchanged attribute takes the direct native path.
py::object loss_crossentropy_now(const py::handle &y_true, const py::handle &y_pred) {
  py::object fn = global("Loss").attr("categorical_crossentropy");
  if (fn.ptr() == g_crossentropy) return loss_categorical_crossentropy(y_true, y_pred);
  return fn(y_true, y_pred);
}

py::object loss_derivative_now(const py::handle &y_true, const py::handle &y_pred) {
  py::object fn = global("Loss").attr("softmax_crossentropy_derivative");
  if (fn.ptr() == g_derivative) return loss_softmax_crossentropy_derivative(y_true, y_pred);
  return fn(y_true, y_pred);
}

void register_loss(py::module_ &m) {
  py::class_<Loss> cls(m, "Loss", py::dynamic_attr());
  cls.def_static(
      "categorical_crossentropy",
      [](py::object y_true, py::object y_pred) {
        return loss_categorical_crossentropy(y_true, y_pred);
      },
      py::arg("y_true"), py::arg("y_pred"));
  cls.def_static(
      "softmax_crossentropy_derivative",
      [](py::object y_true, py::object y_pred) {
        return loss_softmax_crossentropy_derivative(y_true, y_pred);
      },
      py::arg("y_true"), py::arg("y_pred"));
  // Read back after both definitions, so the stored pointers are the objects that later attribute
  // lookups return.
  g_crossentropy = cls.attr("categorical_crossentropy").ptr();
  g_derivative = cls.attr("softmax_crossentropy_derivative").ptr();
}

}  // namespace vt
