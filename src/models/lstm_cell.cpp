// The LSTM activation functions and `LSTMCell`: one cell whose four gates
// share one weight matrix, run over a whole sequence per call, with its
// backpropagation through time.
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

// Empty C++ type: sizes, W, b, Wy and by all live in the instance dict that py::dynamic_attr
// provides.
struct LSTMCell {};

constexpr const char *kCellDoc =
    "\n"
    "    Single LSTM cell operating on one time-step.\n"
    "\n"
    "    Gate layout (all concatenated into one weight matrix for speed):\n"
    "        W shape: (4*hidden, input + hidden)\n"
    "        b shape: (4*hidden,)\n"
    "\n"
    "    Slice order: [forget | input | gate (candidate) | output]\n"
    "    ";

// ---- activation functions -------------------------------------------------

// A plain float64 C-contiguous ndarray of at least one axis: computed natively.
// Everything else (numbers, other dtypes, lists, subclasses) goes through
// numpy so that its result types apply.
bool native_operand(py::handle x) {
  // The type object is cached on first use. The exact-type test excludes ndarray subclasses, and
  // 0-D arrays go to numpy so that scalar results keep numpy's types.
  static PyObject *ndarray = numpy().attr("ndarray").ptr();
  if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray) || !is_f64_c(x)) return false;
  return py::reinterpret_borrow<py::array>(x).ndim() >= 1;
}

// Writes f of each element into a new array of the same shape. It relies on native_operand having
// passed, so the flat loop over contiguous float64 data follows element order.
template <typename F>
py::array map_f64(py::handle x, F f) {
  auto in = py::reinterpret_borrow<py::array>(x);
  std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
  py::array_t<double> out(shape);
  const auto *src = static_cast<const double *>(in.data());
  double *dst = out.mutable_data();
  const py::ssize_t n = in.size();
  for (py::ssize_t k = 0; k < n; ++k) dst[k] = f(src[k]);
  return out;
}

py::object sigmoid_fn(py::object x) {
  if (native_operand(x)) return map_f64(x, [](double v) { return sigmoid(v); });
  py::object np = numpy();
  // The numpy path clips to [-500, 500] so that exp cannot overflow.
  py::object e = np.attr("exp")(-np.attr("clip")(x, -500, 500));
  return py::float_(1.0) / (py::float_(1.0) + e);
}

// Takes the sigmoid output s, not the pre-activation: s(1 - s), so s = 0.5 gives 0.25.
py::object sigmoid_deriv_fn(py::object s) {
  if (native_operand(s)) return map_f64(s, [](double v) { return v * (1.0 - v); });
  py::object np = numpy();
  return np.attr("multiply")(s, np.attr("subtract")(1.0, s));
}

// Takes tanh's output t and returns 1 - t^2, so t = 0.5 gives 0.75.
py::object tanh_deriv_fn(py::object t) {
  if (native_operand(t)) return map_f64(t, [](double v) { return 1.0 - v * v; });
  py::object np = numpy();
  return np.attr("subtract")(1.0, np.attr("square")(t));
}

// ---- construction ---------------------------------------------------------

void cell_init(py::detail::value_and_holder &v_h, py::object input_size, py::object hidden_size,
               py::object seed) {
  // All three arguments are converted before construct_self, so their errors are raised before any
  // instance exists.
  py::object I = int_of_number(input_size, "LSTMCell", "input_size");
  py::object H = int_of_number(hidden_size, "LSTMCell", "hidden_size");
  py::object s = int_of_number(seed, "LSTMCell", "seed");
  py::object self = construct_self<LSTMCell>(v_h);
  self.attr("input_size") = I;
  self.attr("hidden_size") = H;
  py::object np = numpy();
  py::object random = np.attr("random");
  // Seeds numpy's global generator: W and Wy repeat for a given seed, and every other user of
  // np.random sees the reseeded state.
  random.attr("seed")(s);
  py::object width = I + H;
  // A zero width would divide by zero in the scale sqrt(2 / (I + H)), so Python's own message is
  // raised first. Example: I = 3 and H = 5 give sqrt(2 / 8) = 0.5.
  if (index_ll(width) == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
  py::float_ scale(std::sqrt(2.0 / to_double(width)));
  py::object four_h = py::int_(4) * H;
  self.attr("W") = random.attr("randn")(four_h, width) * scale;
  py::object b = np.attr("zeros")(four_h);
  // Only the first H biases, the forget slice in the [forget | input | gate | output] order, start
  // at 1; the other 3H stay 0.
  b[py::slice(0, index_ll(H), 1)] = py::float_(1.0);
  self.attr("b") = b;
  self.attr("Wy") = random.attr("randn")(H, H) * scale;
  self.attr("by") = np.attr("zeros")(H);
}

// ---- forward --------------------------------------------------------------

// An initial state: a copy of `v`, which must hold exactly H values.
std::vector<double> initial_state(py::handle v, Index H, const char *what) {
  // Any shape holding exactly H values is accepted. The values are copied out, so the array is not
  // kept.
  py::array a = as_f64(v);
  if (a.size() != H) {
    raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(a.size()) +
                                " values where the hidden size is " + std::to_string(H));
  }
  const auto *p = static_cast<const double *>(a.data());
  return std::vector<double>(p, p + H);
}

// One new tuple of ten new arrays per step, in cache order.
py::list build_cache(const Trace &tr) {
  const Index I = tr.I, H = tr.H, IH = I + H;
  py::list cache(tr.T);
  for (Index t = 0; t < tr.T; ++t) {
    const double *xh = tr.xh.data() + t * IH;
    const Index o = t * H;
    PyObject *entry = PyTuple_New(10);
    if (entry == nullptr) throw py::error_already_set();
    // The guard owns the tuple until PyList_SET_ITEM takes it, so an exception from vec_copy frees
    // the partly filled tuple.
    py::object guard = py::reinterpret_steal<py::object>(entry);
    const std::pair<const double *, Index> parts[10] = {
        {xh, I},
        {tr.h_prev.data() + o, H},
        {tr.c_prev.data() + o, H},
        {tr.f.data() + o, H},
        {tr.i.data() + o, H},
        {tr.g.data() + o, H},
        {tr.o.data() + o, H},
        {tr.c_new.data() + o, H},
        {tr.tanh_c.data() + o, H},
        {xh, IH},
    };
    for (int k = 0; k < 10; ++k) {
      PyTuple_SET_ITEM(entry, k, vec_copy(parts[k].first, parts[k].second).release().ptr());
    }
    PyList_SET_ITEM(cache.ptr(), t, guard.release().ptr());
  }
  return cache;
}

py::tuple cell_forward_method(py::object self, py::object x_seq, py::object h0, py::object c0) {
  if (opt_available()) {
    // The kernel receives the sequence, W, b and the two sizes; its three results are repacked
    // into a new tuple.
    py::object k = kernel("optimized_lstm_cell_forward");
    py::object res = k(as_f64(x_seq), as_f64(self.attr("W")), as_f64(self.attr("b")),
                       self.attr("input_size"), self.attr("hidden_size"));
    auto items = unpack(res, 3);
    return py::make_tuple(items[0], items[1], items[2]);
  }
  CellView cv = read_cell(self);
  Steps st = shape_steps(x_seq, cv.I);
  std::vector<double> h_init, c_init;
  // A None state leaves its vector empty, and a null pointer is passed to cell_forward in its
  // place.
  if (!h0.is_none()) h_init = initial_state(h0, cv.H, "h0");
  if (!c0.is_none()) c_init = initial_state(c0, cv.H, "c0");
  const auto T = static_cast<py::ssize_t>(st.T), H = static_cast<py::ssize_t>(cv.H);
  // hs and cs are handed to cell_forward as output buffers of T rows by H, while tr receives the
  // intermediates that build_cache copies out.
  py::array_t<double> hs({T, H}), cs({T, H});
  Trace tr;
  tr.resize(st.T, cv.I, cv.H);
  cell_forward(cv.weights(), st.data, st.T, h0.is_none() ? nullptr : h_init.data(),
               c0.is_none() ? nullptr : c_init.data(), hs.mutable_data(), cs.mutable_data(), &tr);
  return py::make_tuple(hs, cs, build_cache(tr));
}

// ---- backward -------------------------------------------------------------

struct Entry {
  // keep owns the converted arrays, so the raw pointers in ref stay valid for as long as the Entry
  // lives.
  std::vector<py::array> keep;
  StepRef ref{};
};

// cache[t] unpacked into its ten values, as Python would, with the arrays the
// pass reads converted to float64.
Entry read_entry(py::handle cache, Index t, Index I, Index H) {
  PyObject *raw = PyObject_GetItem(cache.ptr(), py::int_(t).ptr());
  if (raw == nullptr) throw py::error_already_set();
  py::object item = py::reinterpret_steal<py::object>(raw);
  // Positions 0, 1 and 7 are unpacked but not converted, because the pass does not read them.
  auto v = unpack(item, 10);
  Entry e;
  auto get = [&](int pos, Index n, const char *what) {
    py::array a = f64_of_size(v[pos], n, what);
    e.keep.push_back(a);
    return static_cast<const double *>(a.data());
  };
  e.ref.c_prev = get(2, H, "cached c_prev");
  e.ref.f = get(3, H, "cached f");
  e.ref.i = get(4, H, "cached i");
  e.ref.g = get(5, H, "cached g");
  e.ref.o = get(6, H, "cached o");
  e.ref.tanh_c = get(8, H, "cached tanh_c");
  e.ref.xh = get(9, I + H, "cached xh");
  return e;
}

py::array_t<double> carried_grad(py::handle given, Index H) {
  // A None carry starts at zeros. A given value is copied into a fresh C-ordered float64 array, so
  // the caller's object is never written.
  if (given.is_none()) return zeros({static_cast<py::ssize_t>(H)});
  return numpy().attr("array")(given, py::arg("dtype") = numpy().attr("float64"),
                               py::arg("order") = "C", py::arg("copy") = true);
}

std::vector<double> as_hidden(const py::array_t<double> &a, Index H, const char *what) {
  std::vector<double> out(static_cast<std::size_t>(H));
  // Exactly H values are copied, and a single value is repeated for every unit; any other count
  // raises.
  if (a.size() == H) {
    std::copy_n(a.data(), H, out.data());
  } else if (a.size() == 1) {
    std::fill(out.begin(), out.end(), a.data()[0]);
  } else {
    raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(a.size()) +
                                " values where the hidden size is " + std::to_string(H));
  }
  return out;
}

py::tuple cell_backward_method(py::object self, py::object dhs, py::object cache,
                               py::object dh_next, py::object dc_next, py::object T_limit) {
  // T_limit replaces the cache length, so only the first T steps are used. dh and dc are converted
  // before the negative-T check, so their errors come first.
  const Index T = T_limit.is_none() ? static_cast<Index>(py::len(cache)) : index_ll(T_limit);
  const Index H = index_ll(self.attr("hidden_size"));
  py::array_t<double> dh = carried_grad(dh_next, H);
  py::array_t<double> dc = carried_grad(dc_next, H);
  if (T < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  if (opt_available()) {
    py::object k = kernel("optimized_lstm_cell_backward");
    py::object res = k(as_f64(dhs), cache, as_f64(self.attr("W")), self.attr("input_size"),
                       self.attr("hidden_size"), dh, dc, py::int_(T));
    auto items = unpack(res, 4);
    return py::make_tuple(items[0], items[1], items[2], items[3]);
  }
  CellView cv = read_cell(self);
  const Index I = cv.I;
  py::array_t<double> dW = zeros({4 * H, I + H});
  py::array_t<double> db = zeros({4 * H});
  py::array_t<double> dx = zeros({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(I)});
  // With T == 0 the zero gradients and the unchanged carries are returned.
  if (T > 0) {
    std::vector<Entry> entries(static_cast<std::size_t>(T));
    // The last step's entry is read before dhs is checked, so a bad final cache entry is reported
    // ahead of any dhs error.
    entries[T - 1] = read_entry(cache, T - 1, I, H);
    // dhs rows: the pass reads rows T-1 ... 0.
    py::array d = as_f64(dhs);
    if (d.ndim() == 0) {
      raise(PyExc_IndexError,
            "too many indices for array: array is 0-dimensional, but 1 were indexed");
    }
    // dhs needs at least T rows; the message matches numpy's for indexing row T - 1.
    if (d.shape(0) < T) {
      raise(PyExc_IndexError, "index " + std::to_string(T - 1) +
                                  " is out of bounds for axis 0 with size " +
                                  std::to_string(d.shape(0)));
    }
    std::vector<double> spread;
    const double *drows = static_cast<const double *>(d.data());
    Index stride = H;
    // A 1-D dhs counts as one value per step, and a 2-D dhs must have H columns or one. Example:
    // with H = 4, a dhs of shape (T,) or (T, 1) is spread into rows of four equal values, so the
    // row stride is H either way.
    const Index width = d.ndim() == 2 ? d.shape(1) : 1;
    if (d.ndim() > 2 || (width != H && width != 1)) {
      raise(PyExc_ValueError, "dhs rows of shape " + py_str(py::getattr(d, "shape")) +
                                  " do not fit the hidden size " + std::to_string(H));
    }
    if (width != H) {  // one value per row, spread over the hidden units
      spread.resize(static_cast<std::size_t>(T * H));
      for (Index t = 0; t < T; ++t) std::fill_n(spread.data() + t * H, H, drows[t]);
      drows = spread.data();
    }
    // The remaining entries are fetched from the latest step down to 0, so an error names the
    // latest bad step first.
    for (Index t = T - 2; t >= 0; --t) entries[t] = read_entry(cache, t, I, H);
    std::vector<StepRef> steps(static_cast<std::size_t>(T));
    for (Index t = 0; t < T; ++t) steps[t] = entries[t].ref;
    std::vector<double> dhv = as_hidden(dh, H, "dh_next"), dcv = as_hidden(dc, H, "dc_next");
    cell_backward(cv.weights(), steps, drows, stride, dhv.data(), dcv.data(), dW.mutable_data(),
                  db.mutable_data(), dx.mutable_data());
    // The carries written by cell_backward are returned as fresh arrays.
    dh = vec_copy(dhv.data(), H);
    dc = vec_copy(dcv.data(), H);
  }
  py::dict grads;
  grads["dW"] = dW;
  grads["db"] = db;
  return py::make_tuple(grads, dx, dh, dc);
}

// ---- gate slices ----------------------------------------------------------

py::object gate_slice(py::object self, py::object v, long long from, long long to) {
  // Slices v[from*H : to*H], or v[from*H:] when to is negative, through the object's own item
  // access, so lists and arrays both work. Example: H = 3 makes _i take v[3:6] and _o take v[9:].
  const long long H = index_ll(self.attr("hidden_size"));
  py::object start = py::int_(from * H);
  py::object stop = to < 0 ? py::object(py::none()) : py::object(py::int_(to * H));
  PyObject *sl = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (sl == nullptr) throw py::error_already_set();
  py::object slice = py::reinterpret_steal<py::object>(sl);
  PyObject *r = PyObject_GetItem(v.ptr(), slice.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace
}  // namespace lstm

void register_sigmoid(py::module_ &m) { m.def("sigmoid", &lstm::sigmoid_fn, py::arg("x")); }

void register_sigmoid_deriv(py::module_ &m) {
  m.def("sigmoid_deriv", &lstm::sigmoid_deriv_fn, py::arg("s"));
}

void register_tanh_deriv(py::module_ &m) {
  m.def("tanh_deriv", &lstm::tanh_deriv_fn, py::arg("t"));
}

void register_lstm_cell(py::module_ &m) {
  using lstm::LSTMCell;
  py::class_<LSTMCell> cls(m, "LSTMCell", lstm::kCellDoc, py::dynamic_attr());
  // is_new_style_constructor makes pybind11 pass the value_and_holder, so cell_init builds the
  // instance itself through construct_self.
  cls.def("__init__", &lstm::cell_init, py::detail::is_new_style_constructor(),
          py::arg("input_size"), py::arg("hidden_size"), py::arg("seed") = 42);
  cls.def("forward", &lstm::cell_forward_method, py::arg("x_seq"), py::arg("h0") = py::none(),
          py::arg("c0") = py::none());
  cls.def("backward", &lstm::cell_backward_method, py::arg("dhs"), py::arg("cache"),
          py::arg("dh_next") = py::none(), py::arg("dc_next") = py::none(),
          py::arg("T_limit") = py::none());
  cls.def("_f", [](py::object self, py::object v) { return lstm::gate_slice(self, v, 0, 1); },
          py::arg("v"));
  cls.def("_i", [](py::object self, py::object v) { return lstm::gate_slice(self, v, 1, 2); },
          py::arg("v"));
  cls.def("_g", [](py::object self, py::object v) { return lstm::gate_slice(self, v, 2, 3); },
          py::arg("v"));
  cls.def("_o", [](py::object self, py::object v) { return lstm::gate_slice(self, v, 3, -1); },
          py::arg("v"));
  // Set only after every method is defined; the stored type object is the finished class.
  lstm::g_cell_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

}  // namespace vt
