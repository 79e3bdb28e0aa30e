#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <cmath>
#include <cstring>

#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/lstm_internal.hpp"

namespace vt::lstm {

// While one of these is null, is_plain reports false for that class, so every caller takes the
// Python path.
PyTypeObject *g_cell_type = nullptr;
PyTypeObject *g_network_type = nullptr;
PyTypeObject *g_engine_type = nullptr;

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string shape_text(const py::array &a) {
  return py_str(py::getattr(a, "shape"));
}

}  // namespace

// ---- class identity -------------------------------------------------------

bool is_plain(py::handle obj, PyTypeObject *type, std::initializer_list<const char *> names) {
  // An exact type match is required, so instances of subclasses never count as plain.
  if (type == nullptr || Py_TYPE(obj.ptr()) != type) return false;
  // PyObject_GenericGetDict returns a new reference, released below; an instance whose dict cannot
  // be read is treated as not plain once the error is cleared.
  PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool plain = true;
  for (const char *name : names) {
    // A listed name in the instance dict means that method was replaced on this object, so its
    // native body must not run.
    if (PyDict_GetItemString(dict, name) != nullptr) {
      plain = false;
      break;
    }
  }
  Py_DECREF(dict);
  return plain;
}

bool plain_cell(py::handle cell) { return is_plain(cell, g_cell_type, {"forward", "backward"}); }

bool plain_network(py::handle net) {
  return is_plain(net, g_network_type, {"forward", "loss_mse", "backward", "update", "train_step"});
}

bool plain_engine(py::handle engine) {
  return is_plain(engine, g_engine_type,
                  {"_mc_forward", "_gate_uncertainty", "_interval", "_label_confidence_empirical",
                   "calibrate_residual"});
}

// ---- conversions ----------------------------------------------------------

py::object int_of_number(py::handle obj, const std::string &owner, const char *arg) {
  // Non-numbers get the wording of a builtin's TypeError; numbers go through int(), so 3.7 becomes
  // 3.
  if (!PyNumber_Check(obj.ptr())) {
    raise(PyExc_TypeError, owner + "() argument '" + arg + "' must be a number, not '" +
                               type_name(obj) + "'");
  }
  PyObject *r = PyNumber_Long(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object index_of(py::handle obj) {
  PyObject *r = PyNumber_Index(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

long long index_ll(py::handle obj) {
  // Exact ints skip the __index__ call; anything else must support __index__, so a float raises
  // TypeError, and a value beyond long long raises OverflowError.
  if (PyLong_CheckExact(obj.ptr())) {
    long long v = PyLong_AsLongLong(obj.ptr());
    // -1 is a valid value, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  py::object i = index_of(obj);
  long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double to_double(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  PyObject *f = PyNumber_Float(obj.ptr());
  if (f == nullptr) throw py::error_already_set();
  double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  PyObject *it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(obj) + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n);
  // At most n+1 items are read: one extra is enough to report too many values without draining a
  // long or endless iterator. For n=2 and five items, three are read.
  while (items.size() <= n) {
    PyObject *item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(items.size()) + ")");
  }
  if (items.size() > n) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  return items;
}

std::string fmt(double x, const char *format_spec) {
  return py_format(py::float_(x), format_spec);
}

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// ---- arrays ---------------------------------------------------------------

py::array_t<double> zeros(std::initializer_list<py::ssize_t> shape) {
  // The array is allocated uninitialized, so the memset is what makes it zeros.
  py::array_t<double> a{std::vector<py::ssize_t>(shape)};
  if (a.size() > 0) std::memset(a.mutable_data(), 0, sizeof(double) * a.size());
  return a;
}

py::array_t<double> vec_copy(const double *data, py::ssize_t n) {
  py::array_t<double> a(n);
  if (n > 0) std::memcpy(a.mutable_data(), data, sizeof(double) * n);
  return a;
}

py::array f64_of_size(py::handle obj, py::ssize_t n, const char *what) {
  py::array a = as_f64(obj);
  // Only the element count is checked: for n=4 a (2,2) array passes as well as a flat one.
  if (a.size() != n) {
    raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(a.size()) +
                                " elements where " + std::to_string(n) + " are needed");
  }
  return a;
}

Index sequence_length(py::handle x_seq) {
  // x_seq.shape[0]: a sequence must be an array; a list has no shape and a
  // 0-d array no first axis, and both fail here as they would in numpy code.
  py::object shape = py::getattr(x_seq, "shape");
  PyObject *first = PyObject_GetItem(shape.ptr(), py::int_(0).ptr());
  if (first == nullptr) throw py::error_already_set();
  return index_ll(py::reinterpret_steal<py::object>(first));
}

Steps shape_steps(py::handle x_seq, Index I) {
  py::object np = numpy();
  Steps st;
  st.T = sequence_length(x_seq);
  py::array arr = py::isinstance<py::array>(x_seq) ? py::reinterpret_borrow<py::array>(x_seq)
                                                   : py::array(np.attr("asarray")(x_seq));
  const char kind = arr.dtype().kind();
  const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
  // Fast path for numeric 1-D or 2-D input; a 0-d array never gets here because sequence_length
  // has already failed on it.
  if (numeric && arr.ndim() <= 2) {
    py::array f = as_f64(arr);
    const auto *src = static_cast<const double *>(f.data());
    const Index width = f.ndim() == 2 ? f.shape(1) : 1;
    if (f.ndim() == 2 && width == I) {
      st.data = src;
      st.keep = f;
      return st;
    }
    st.own.assign(static_cast<std::size_t>(st.T * I), 0.0);
    const Index m = std::min(width, I);
    for (Index t = 0; t < st.T; ++t)
      for (Index k = 0; k < m; ++k) st.own[t * I + k] = src[t * width + k];
    st.data = st.own.data();
    return st;
  }
  // Other layouts (object rows, steps of more than one axis): shape each step
  // with numpy, on its first axis only, and let numpy report what cannot fit.
  py::array_t<double> out = zeros({static_cast<py::ssize_t>(st.T), static_cast<py::ssize_t>(I)});
  for (Index t = 0; t < st.T; ++t) {
    py::array x = np.attr("asarray")(arr[py::int_(t)]);
    if (x.ndim() == 0) x = x.attr("reshape")(1);
    const Index n = x.shape(0);
    // Zeros are added along the first axis only, keeping trailing axes, so a (2,3) step with I=4
    // gains a (2,3) zero block; assigning it to a row below lets numpy raise when it cannot fit.
    if (n < I) {
      py::list tail_shape;
      tail_shape.append(I - n);
      for (py::ssize_t d = 1; d < x.ndim(); ++d) tail_shape.append(x.shape(d));
      x = np.attr("concatenate")(py::make_tuple(x, np.attr("zeros")(py::tuple(tail_shape))));
    } else if (n > I) {
      x = x[py::slice(0, I, 1)];
    }
    out[py::int_(t)] = x;
  }
  st.keep = out;
  st.data = out.data();
  return st;
}

// ---- weights held by name -------------------------------------------------

CellView read_cell(py::handle cell) {
  CellView v;
  v.I = index_ll(cell.attr("input_size"));
  v.H = index_ll(cell.attr("hidden_size"));
  // Checked first so a negative size gets its own error rather than a shape mismatch.
  if (v.I < 0 || v.H < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  v.W = as_f64(cell.attr("W"));
  // W stacks the four gates over input and hidden: with I=3 and H=5 it must be (20, 8), and b must
  // hold 20 values.
  if (v.W.ndim() != 2 || v.W.shape(0) != 4 * v.H || v.W.shape(1) != v.I + v.H) {
    raise(PyExc_ValueError, "W has shape " + shape_text(v.W) + " where the cell needs (" +
                                std::to_string(4 * v.H) + ", " + std::to_string(v.I + v.H) + ")");
  }
  v.b = f64_of_size(cell.attr("b"), 4 * v.H, "b");
  return v;
}

HeadView read_head(py::handle net, Index H) {
  HeadView v;
  v.H = H;
  v.Wy = as_f64(net.attr("Wy"));
  // The output width O is Wy's row count; by must then hold O values or exactly one.
  if (v.Wy.ndim() != 2 || v.Wy.shape(1) != H || v.Wy.shape(0) < 1) {
    raise(PyExc_ValueError, "Wy has shape " + shape_text(v.Wy) +
                                ", which does not fit hidden states of width " + std::to_string(H));
  }
  v.O = v.Wy.shape(0);
  v.by = as_f64(net.attr("by"));
  if (v.by.size() != v.O && v.by.size() != 1) {
    raise(PyExc_ValueError, "by has shape " + shape_text(v.by) + ", which does not fit Wy of shape " +
                                shape_text(v.Wy));
  }
  return v;
}

// ---- network steps shared with the engine ---------------------------------

void ensure_head(py::handle net, py::handle x_seq) {
  // Only a network without Wy is set up; an existing Wy is kept whatever its shape.
  if (!net.attr("Wy").is_none()) return;
  py::object Wy = net.attr("weight_shaper").attr("weight_shaping")(x_seq);
  net.attr("Wy") = Wy;
  py::object np = numpy();
  // The expected shape is (len(by), hidden_size), so by's length fixes the output width.
  py::tuple expected = py::make_tuple(py::len(net.attr("by")), net.attr("cell").attr("hidden_size"));
  py::object shape = Wy.attr("shape");
  if (!shape.equal(expected)) {
    print_line("[\u26a0\ufe0f] Wy shape " + py_str(shape) + " != expected " + py_str(expected) +
               " \u2014 reshaping/reinitializing to avoid silent corruption");
    py::object want = np.attr("prod")(expected);
    // A Wy with the expected element count is reshaped, any other is replaced by random normals
    // scaled by 0.01: for expected (2, 8), a 16-element Wy is reshaped and a 10-element one
    // replaced.
    if (py::object(Wy.attr("size")).equal(want)) {
      Wy = Wy.attr("reshape")(expected);
    } else {
      Wy = np.attr("random").attr("randn")(*expected) * py::float_(0.01);
    }
    net.attr("Wy") = Wy;
  }
}

py::array_t<double> head_apply(const HeadView &head, const double *hs, Index T) {
  // Each of the T hidden states of width H gives O outputs: preds = hs·Wyᵀ, then by_at(o) added
  // down column o.
  py::array_t<double> preds({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(head.O)});
  Eigen::Map<RowMat> P(preds.mutable_data(), T, head.O);
  Eigen::Map<const RowMat> HS(hs, T, head.H);
  Eigen::Map<const RowMat> WY(head.wy(), head.O, head.H);
  P.noalias() = HS * WY.transpose();
  for (Index o = 0; o < head.O; ++o) P.col(o).array() += head.by_at(o);
  return preds;
}

bool network_native_ok(py::handle model) {
  // Besides a plain network and a plain cell, the native path needs opt_available() to be false.
  if (!plain_network(model) || opt_available()) return false;
  return plain_cell(model.attr("cell"));
}

py::array clean_predictions(py::handle model, py::handle x_seq) {
  if (!network_native_ok(model)) {
    // The model's own forward runs here, and the first element of its result holds the
    // predictions.
    py::object res = model.attr("forward")(x_seq);
    return numpy().attr("asarray")(res[py::int_(0)]);
  }
  // ensure_head must come before read_head, which needs Wy, and it may shape Wy from this same
  // input.
  ensure_head(model, x_seq);
  CellView cv = read_cell(model.attr("cell"));
  Steps st = shape_steps(x_seq, cv.I);
  // hs and cs take the T hidden and cell states, each T×H in row order; only hs feeds the head.
  std::vector<double> hs(static_cast<std::size_t>(st.T * cv.H)), cs(hs.size());
  cell_forward(cv.weights(), st.data, st.T, nullptr, nullptr, hs.data(), cs.data(), nullptr);
  HeadView hv = read_head(model, cv.H);
  return head_apply(hv, hs.data(), st.T);
}

}  // namespace vt::lstm
