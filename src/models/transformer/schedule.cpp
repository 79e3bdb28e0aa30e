// Learning-rate schedules, label smoothing and joint gradient clipping.
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {
namespace {

// Same as Python int(v), which truncates floats toward zero; errors propagate as Python
// exceptions.
py::object to_int(const py::handle &v) {
  PyObject *r = PyNumber_Long(v.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Python's pow(a, b) on arbitrary objects.
py::object py_pow(const py::handle &a, const py::handle &b) {
  PyObject *r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Python's a < b; a failing comparison is rethrown as a Python exception.
bool less(const py::handle &a, const py::handle &b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string type_name(const py::handle &v) {
  return py::str(py::type::handle_of(v).attr(KEY("__name__"))).cast<std::string>();
}

}  // namespace

py::object learning_rate_warm_up(const py::handle &epoch, const py::handle &epochs,
                                 const py::handle &lr_base, const py::handle &schedule,
                                 const py::handle &warmup_frac) {
  // warmup_epochs is truncated. For example, epochs 100 with frac 0.1 gives 10, and epochs 5 gives
  // 0, which skips the warm-up branch for non-negative epochs.
  py::object warmup_epochs = to_int(py_mul(epochs, warmup_frac));
  if (py_eq(schedule, py::str("cosine_warmup"))) {
    if (less(epoch, warmup_epochs)) {
      // Linear warm-up: with 10 warm-up epochs, epoch 0 gives lr/10 and epoch 9 gives the full lr.
      return py_div(py_mul(lr_base, py_add(epoch, py::int_(1))), warmup_epochs);
    }
    py::object progress = py_div(py_sub(epoch, warmup_epochs), py_sub(epochs, warmup_epochs));
    const double c = std::cos(M_PI * as_double(progress));
    // A half cosine falls from lr toward 0. For example, with 100 epochs and 10 warm-up, epoch 55
    // has progress 0.5 and gives lr/2.
    return py_mul(py_mul(lr_base, py::float_(0.5)), py::float_(1.0 + c));
  }
  if (py_eq(schedule, py::str("step"))) {
    // At least one epoch per step, so that short runs keep a valid schedule.
    py::object step = to_int(py_mul(epochs, py::float_(0.3)));
    if (less(step, py::int_(1))) step = py::int_(1);
    // The rate halves every `step` epochs. For example, 10 epochs give step 3, so epoch 7 gets lr
    // * 0.5^2 = lr/4.
    return py_mul(lr_base, py_pow(py::float_(0.5), py_floordiv(epoch, step)));
  }
  // Any other schedule name leaves the base rate unchanged.
  return py::reinterpret_borrow<py::object>(lr_base);
}

py::object smoothing_labels_utility(const py::handle &y_true, const py::handle &smoothing) {
  py::object num_classes;
  // The class count is shape[1]. A 1-D input has no such axis, so it is treated as one column and
  // counts as 1 class.
  try {
    num_classes = y_true.attr(KEY("shape")).attr(KEY("__getitem__"))(1);
  } catch (py::error_already_set &e) {
    // Only Exception subclasses fall back to the reshape; anything else propagates.
    if (!e.matches(PyExc_Exception)) throw;
    num_classes = y_true.attr(KEY("reshape"))(-1, 1).attr(KEY("shape")).attr(KEY("__getitem__"))(1);
  }
  py::object keep = py_sub(py::int_(1), smoothing);
  // Each entry becomes y*(1-s) + s/C. For example, with C=4 and s=0.1, ones become 0.925 and zeros
  // become 0.025.
  py::object spread = py_div(smoothing, num_classes);
  // The kernel runs only when both factors are Python floats and y_true is float64 C-contiguous.
  // Anything else uses Python arithmetic, which keeps numpy's broadcasting.
  if (is_f64c(y_true) && PyFloat_Check(keep.ptr()) && PyFloat_Check(spread.ptr())) {
    Shape s = shape_of(y_true);
    py::array out = new_f64(s);
    auto ya = py::reinterpret_borrow<py::array>(y_true);
    tfk::affine(cptr(ya), as_double(keep), as_double(spread), ptr(out), numel(s));
    return out;
  }
  return py_add(py_mul(y_true, keep), spread);
}

py::tuple clip_gradients(const py::handle &grads, const py::handle &max_norm) {
  if (!PyDict_Check(grads.ptr())) {
    vt::raise(PyExc_TypeError,
              "clip_gradients() argument 'grads' must be a dict, not " + type_name(grads));
  }
  // Text is rejected explicitly, with the same message as other non-numbers.
  if (PyUnicode_Check(max_norm.ptr()) || PyBytes_Check(max_norm.ptr())) {
    vt::raise(PyExc_TypeError,
              "clip_gradients() argument 'max_norm' must be a real number, not " + type_name(max_norm));
  }
  double limit = PyFloat_AsDouble(max_norm.ptr());
  // -1.0 is also a legitimate value, so failure is detected only through the pending error.
  if (limit == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    vt::raise(PyExc_TypeError,
              "clip_gradients() argument 'max_norm' must be a real number, not " + type_name(max_norm));
  }
  py::dict d = py::reinterpret_borrow<py::dict>(grads);
  double total = 0.0;
  // The norm is global: squares of every gradient in the dict are summed before the square root.
  for (auto item : d) {
    py::handle g = item.second;
    if (is_f64c(g)) {
      auto ga = py::reinterpret_borrow<py::array>(g);
      total += tfk::sum_sq(cptr(ga), ga.size());
    } else {
      total += as_double(np().attr(KEY("sum"))(py_pow(g, py::int_(2))));
    }
  }
  const double total_norm = std::sqrt(total);
  // With limit 1 and total norm 4, the coefficient is about 0.25, so every gradient is scaled. The
  // 1e-6 avoids dividing by zero for all-zero gradients.
  const double clip_coef = limit / (total_norm + 1e-6);
  if (clip_coef < 1.0) {
    for (auto item : d) {
      py::handle g = item.second;
      // Writable float64 C-contiguous arrays are scaled in place directly. Others get `g *= c` and
      // the returned object is released.
      if (is_f64c(g) && py::reinterpret_borrow<py::array>(g).writeable()) {
        auto ga = py::reinterpret_borrow<py::array>(g);
        tfk::scale_inplace(static_cast<double *>(ga.mutable_data()), clip_coef, ga.size());
      } else {
        py::float_ c(clip_coef);
        PyObject *r = PyNumber_InPlaceMultiply(g.ptr(), c.ptr());
        if (r == nullptr) throw py::error_already_set();
        Py_DECREF(r);
      }
    }
  }
  // Returns the same dict object and the norm measured before any scaling.
  return py::make_tuple(grads, py::float_(total_norm));
}

}  // namespace vt::tf
