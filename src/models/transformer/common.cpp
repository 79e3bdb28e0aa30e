// numpy helpers shared by the Transformer's method files.
#include <sstream>

#include "core/errors.hpp"
#include "core/pyinit.hpp"
#include "core/module.hpp"
#include "models/transformer/transformer.hpp"

namespace vt::tf {

// Fetches the C++ Transformer object that pybind11 holds inside the Python instance `self`.
Transformer &native(const py::handle &self) { return vt::native<Transformer>(self); }

py::object np() { return vt::numpy(); }

bool is_ndarray(const py::handle &obj) { return py::isinstance<py::array>(obj); }

bool is_exact_ndarray(const py::handle &obj) {
  // The numpy.ndarray type is looked up once. Its reference is released so it is never
  // decremented, and it stays valid for the life of the process. The test compares exact types, so
  // ndarray subclasses return false.
  static PyObject *ndarray = py::object(np().attr("ndarray")).release().ptr();
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray);
}

// True only for float64 arrays in C order. Only arrays that pass can be read directly through
// their data pointer by the kernels.
bool is_f64c(const py::handle &obj) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  return arr.dtype().is(py::dtype::of<double>()) && (arr.flags() & py::array::c_style);
}

bool is_float32c(const py::handle &obj) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  return arr.dtype().is(py::dtype::of<float>()) && (arr.flags() & py::array::c_style);
}

char dtype_kind(const py::handle &arr) {
  return py::reinterpret_borrow<py::array>(arr).dtype().kind();
}

py::array f64c(const py::handle &obj) {
  // Hands back the same array, with no copy, when it already passes is_f64c. Otherwise np.asarray
  // converts it, which may allocate a new float64 C-order array.
  if (is_f64c(obj)) return py::reinterpret_borrow<py::array>(obj);
  return np().attr("asarray")(obj, py::arg("dtype") = np().attr("float64"),
                              py::arg("order") = "C");
}

Shape shape_of(const py::handle &obj) {
  auto arr = py::reinterpret_borrow<py::array>(obj);
  Shape s(static_cast<size_t>(arr.ndim()));
  for (py::ssize_t i = 0; i < arr.ndim(); ++i) s[i] = arr.shape(i);
  return s;
}

// An empty shape gives 1, as a scalar does. Any zero dimension gives 0.
Index numel(const Shape &shape) {
  Index n = 1;
  for (Index d : shape) n *= d;
  return n;
}

py::array new_f64(const Shape &shape) {
  return py::array_t<double>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

py::array new_f32(const Shape &shape) {
  return py::array_t<float>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

py::array new_i64(const Shape &shape) {
  return py::array_t<std::int64_t>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

py::tuple shape_tuple(const Shape &shape) {
  py::tuple t(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
  return t;
}

std::string shape_str(const Shape &shape) { return py::str(shape_tuple(shape)).cast<std::string>(); }

double as_double(const py::handle &obj) {
  // PyFloat_AsDouble returns -1.0 on failure. That value is also a legitimate result, so the error
  // indicator decides which case it is.
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

bool truthy(const py::handle &obj) {
  // Uses Python truth rules, so an exception raised by `__bool__` or `__len__` propagates rather
  // than counting as false.
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool py_eq(const py::handle &a, const py::handle &b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {
// Takes ownership of the new reference returned by a C-API call, or throws the pending Python
// error when the call returned null.
py::object checked(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
}  // namespace

// These operators follow Python semantics for whatever types they are given, so numpy broadcasting
// and int/float promotion apply.
py::object py_add(const py::handle &a, const py::handle &b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object py_sub(const py::handle &a, const py::handle &b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object py_mul(const py::handle &a, const py::handle &b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object py_div(const py::handle &a, const py::handle &b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object py_floordiv(const py::handle &a, const py::handle &b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object py_mod(const py::handle &a, const py::handle &b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

// Always raises. With expected 2, got 1 gives "not enough values to unpack (expected 2, got 1)",
// and got 3 gives "too many values to unpack (expected 2)".
void unpack_error(size_t expected, size_t got) {
  if (got < expected) {
    vt::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) +
                                    ", got " + std::to_string(got) + ")");
  }
  vt::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

py::object cache_get(const py::handle &cache, const py::handle &key) {
  // Uses `__getitem__`, so a missing key raises KeyError to the caller.
  PyObject *r = PyObject_GetItem(cache.ptr(), key.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object cache_get_or(const py::handle &cache, const py::handle &key, py::object fallback) {
  // Checks membership with `in` first, so an absent key yields `fallback` rather than an error.
  int has = PySequence_Contains(cache.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  if (has == 0) return fallback;
  return cache_get(cache, key);
}

NoGil::NoGil(Index work) {
  // Releasing and re-acquiring costs about a microsecond; only large kernels pay for it.
  constexpr Index kThreshold = 1 << 17;
  // The GIL is released only when this thread holds it and the estimated work is at least 131072.
  // For example, work 100000 keeps the GIL.
  if (work >= kThreshold && PyGILState_Check()) release_.emplace();
}

}  // namespace vt::tf
