// Tolerant two-dimensional float conversion. numpy's own conversion rules
// (inference, ragged detection, casting) are the contract here, so the work
// is done through numpy calls; none of these paths is hot.
#include "pipeline/conversion.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"

namespace vt::conv {
namespace {

py::object np() { return vt::numpy(); }
py::object f64() { return np().attr("float64"); }

bool is_array(const py::handle &x) { return py::isinstance<py::array>(x); }
bool is_text(const py::handle &x) { return PyUnicode_Check(x.ptr()); }
bool is_seq(const py::handle &x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// Borrows the handle as an array without checking, so every caller here tests is_array first.
char kind(const py::handle &arr) { return py::reinterpret_borrow<py::array>(arr).dtype().kind(); }
// Only float, signed and unsigned integer kinds count as numeric; bool ('b') and complex ('c')
// arrays are routed to safe_to_2d instead.
bool numeric_kind(const py::handle &arr) {
  char k = kind(arr);
  return k == 'f' || k == 'i' || k == 'u';
}
// Unicode ('U') and bytes ('S') string kinds.
bool char_kind(const py::handle &arr) {
  char k = kind(arr);
  return k == 'U' || k == 'S';
}

py::object asarray(const py::handle &x, const py::object &dtype) {
  return np().attr("asarray")(x, py::arg("dtype") = dtype);
}
py::object object_fallback(const py::handle &x) { return asarray(x, np().attr("object_")); }

// A new 1 x 1 float64 matrix holding float(value).
py::object one_by_one(const py::handle &value) {
  // py::float_ applies Python float(). A number or 0-d array converts, non-numeric text raises
  // ValueError, and a list or other object raises TypeError.
  py::float_ v(py::reinterpret_borrow<py::object>(value));
  py::list row;
  row.append(v);
  py::list rows;
  rows.append(row);
  return np().attr("array")(rows, py::arg("dtype") = f64());
}

// Drop the last row / column of an odd count above 1.
py::object even_trim(const py::object &X) {
  // X must be two-dimensional. Example: (3, 5) becomes (2, 4) and (1, 3) becomes (1, 2), while (1,
  // 1) and (2, 4) stay. The slice is a view of X.
  py::tuple shape = X.attr("shape");
  long r = shape[0].cast<long>(), c = shape[1].cast<long>();
  long r2 = (r % 2 == 1 && r > 1) ? r - 1 : r;
  long c2 = (c % 2 == 1 && c > 1) ? c - 1 : c;
  return X[py::make_tuple(py::slice(0, r2, 1), py::slice(0, c2, 1))];
}

int ndim(const py::object &X) { return X.attr("ndim").cast<int>(); }

bool matches(const py::error_already_set &e, PyObject *kind) { return e.matches(kind); }

}  // namespace

py::object normalize_to_2d(const py::handle &X_in) {
  // Squeezing first removes every axis of length 1. So (1, 1, 4) ends as one row (1, 4), and a (5,
  // 1) column also ends as a row (1, 5), not a column.
  py::object X = np().attr("squeeze")(X_in);
  switch (ndim(X)) {
    case 0:
      return one_by_one(X);
    case 1:
      return X.attr("reshape")(1, -1);
    case 2:
      return even_trim(X);
    default:
      // With more than two axes, the first is kept and the rest are folded, so (2, 3, 4) becomes
      // (2, 12). No even trimming is applied in this case.
      return X.attr("reshape")(X.attr("shape").attr("__getitem__")(0), -1);
  }
}

// Each item is read as float64 and flattened. If any item fails with TypeError or ValueError, or x
// is not iterable, the whole input comes back as an object array.
py::object pad_ragged_to_array(const py::handle &x) {
  std::vector<py::object> rows;
  try {
    for (py::handle item : py::reinterpret_borrow<py::object>(x)) {
      rows.push_back(asarray(item, f64()).attr("ravel")());
    }
  } catch (py::error_already_set &e) {
    if (!matches(e, PyExc_TypeError) && !matches(e, PyExc_ValueError)) throw;
    return object_fallback(x);
  }
  // No items, or only empty items, give None rather than a matrix with a zero dimension.
  if (rows.empty()) return py::none();
  py::ssize_t max_len = 0;
  for (const auto &r : rows) max_len = std::max<py::ssize_t>(max_len, static_cast<py::ssize_t>(py::len(r)));
  if (max_len == 0) return py::none();
  // Rows of lengths 3 and 1 give a 2 x 3 matrix whose second row is the one value followed by two
  // zeros.
  py::array_t<double> padded({static_cast<py::ssize_t>(rows.size()), max_len});
  double *out = padded.mutable_data();
  std::fill(out, out + rows.size() * max_len, 0.0);
  for (size_t i = 0; i < rows.size(); ++i) {
    // ensure returns a null object with the Python error set when conversion fails, so that error
    // is rethrown. row.size() never exceeds max_len.
    auto row = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(rows[i]);
    if (!row) throw py::error_already_set();
    std::copy(row.data(), row.data() + row.size(), out + i * max_len);
  }
  return padded;
}

py::object safe_to_2d(const py::handle &x) {
  if (x.is_none()) return py::none();
  // Text such as "[1 2 3]" has its brackets removed and is read as space-separated numbers, giving
  // a 1 x 3 matrix. Nested brackets flatten into that one row.
  if (is_text(x)) {
    std::string s = py::str(x).cast<std::string>();
    for (char bracket : {'[', ']'}) {
      for (size_t pos; (pos = s.find(bracket)) != std::string::npos;) s.erase(pos, 1);
    }
    py::object text = py::str(s).attr("strip")();
    py::object values;
    try {
      values = np().attr("fromstring")(text, py::arg("dtype") = f64(), py::arg("sep") = " ");
    } catch (py::error_already_set &e) {
      if (!matches(e, PyExc_ValueError)) throw;
      return py::none();
    }
    // Blank text or "[]" yields no values, and so None rather than a 1 x 0 matrix.
    if (values.attr("size").cast<py::ssize_t>() == 0) return py::none();
    return values.attr("reshape")(1, -1);
  }
  py::object X;
  try {
    // A ValueError from numpy, such as from ragged nesting, goes to zero padding. A TypeError is
    // not caught here.
    X = asarray(x, f64());
  } catch (py::error_already_set &e) {
    if (!matches(e, PyExc_ValueError)) throw;
    X = pad_ragged_to_array(x);
    if (X.is_none()) return py::none();
  }
  // The shape rules match normalize_to_2d. The 2-d and folded cases are cast to float64 because X
  // may be the array that came from the padding fallback.
  X = np().attr("squeeze")(X);
  switch (ndim(X)) {
    case 0:
      return one_by_one(X);
    case 1:
      return X.attr("reshape")(1, -1);
    case 2:
      return even_trim(X).attr("astype")(f64());
    default:
      return X.attr("reshape")(X.attr("shape").attr("__getitem__")(0), -1).attr("astype")(f64());
  }
}

py::object coerce_to_2d_float(const py::handle &x) {
  if (x.is_none()) return py::none();
  // copy=false lets numpy hand back the array itself when it is already float64.
  if (is_array(x)) {
    return normalize_to_2d(x.attr("astype")(f64(), py::arg("copy") = false));
  }
  // Element lengths are collected only when the first element is a list, tuple or array. Arrays
  // count by size (a 2 x 2 array counts 4), lists and tuples by len, and scalars as 1.
  if (is_seq(x) && py::len(x) > 0) {
    py::handle first = py::reinterpret_borrow<py::sequence>(x)[0];
    if (is_seq(first) || is_array(first)) {
      py::set lengths;
      for (py::handle el : x) {
        if (is_array(el)) {
          lengths.add(el.attr("size"));
        } else if (is_seq(el)) {
          lengths.add(py::int_(py::len(el)));
        } else {
          lengths.add(py::int_(1));
        }
      }
      // Two or more distinct lengths mean ragged rows. Example [[1, 2], [3]]: lengths {1, 2} give
      // a 2 x 2 zero matrix with rows [1, 2] and [3, 0]. It is returned without normalize_to_2d,
      // so nothing is trimmed.
      if (py::len(lengths) >= 2) {
        py::object max_len = py::module_::import("builtins").attr("max")(lengths);
        vt::print_line("[=] AME_Encoder: ragged input detected (lengths: " + vt::py_str(lengths) +
                       ") \u2014 padding to " + vt::py_str(max_len));
        py::object padded =
            np().attr("zeros")(py::make_tuple(py::int_(py::len(x)), max_len), py::arg("dtype") = f64());
        py::ssize_t i = 0;
        for (py::handle el : x) {
          py::object v = asarray(el, f64()).attr("ravel")();
          py::tuple index = py::make_tuple(py::int_(i), py::slice(0, py::len(v), 1));
          if (PyObject_SetItem(padded.ptr(), index.ptr(), v.ptr()) < 0) throw py::error_already_set();
          ++i;
        }
        return padded;
      }
    }
  }
  try {
    return normalize_to_2d(asarray(x, f64()));
  } catch (py::error_already_set &e) {
    if (!matches(e, PyExc_ValueError)) throw;
  }
  try {
    py::list values;
    // numpy's object form is flattened, None is skipped and float() is applied to each element, so
    // any result here is a single row whatever the input's shape.
    for (py::handle v : object_fallback(x).attr("ravel")()) {
      if (v.is_none()) continue;
      values.append(py::float_(py::reinterpret_borrow<py::object>(v)));
    }
    return np().attr("array")(values, py::arg("dtype") = f64()).attr("reshape")(1, -1);
  } catch (py::error_already_set &e) {
    if (!vt::is_exception(e)) throw;
    vt::print_line("[!] Cant Process and Convert X samples!");
    return object_fallback(x);
  }
}

py::object convert_to_2d_float(const py::handle &x) {
  // The Warning is raised as an exception, not issued as a warning.
  if (x.is_none()) vt::raise(PyExc_Warning, "[!] X samples is None!");
  if (is_array(x)) {
    // Non-numeric arrays (text, object, bool, complex) take the text-aware path.
    if (numeric_kind(x)) return normalize_to_2d(x.attr("astype")(f64(), py::arg("copy") = false));
    return safe_to_2d(x);
  }
  if (is_text(x)) return safe_to_2d(x);
  if (is_seq(x) && py::len(x) > 0) {
    py::handle first = py::reinterpret_borrow<py::sequence>(x)[0];
    if (is_text(first)) return safe_to_2d(x);
    if (is_seq(first) || is_array(first)) {
      // Unlike the scan in coerce_to_2d_float, scalars add no length here. So [[1, 2], 3] records
      // only {2}, numpy then fails with ValueError, and coerce_to_2d_float pads it to [[1, 2], [3,
      // 0]].
      py::set lengths;
      for (py::handle el : x) {
        if (is_text(el)) return safe_to_2d(x);
        if (is_array(el)) {
          lengths.add(el.attr("size"));
          if (char_kind(el)) return safe_to_2d(x);
        } else if (is_seq(el)) {
          lengths.add(py::int_(py::len(el)));
        }
      }
      if (py::len(lengths) >= 2) return coerce_to_2d_float(x);
      try {
        return normalize_to_2d(asarray(x, f64()));
      } catch (py::error_already_set &e) {
        if (!matches(e, PyExc_ValueError)) throw;
      }
      return coerce_to_2d_float(x);
    }
    // A flat sequence gets numpy conversion first, then the text-aware path on ValueError or
    // TypeError.
    try {
      return normalize_to_2d(asarray(x, f64()));
    } catch (py::error_already_set &e) {
      if (!matches(e, PyExc_ValueError) && !matches(e, PyExc_TypeError)) throw;
    }
    return safe_to_2d(x);
  }
  // Anything else becomes a 1 x 1 matrix through float(). An empty list or tuple also lands here:
  // float() raises TypeError and the object array is returned.
  try {
    return one_by_one(x);
  } catch (py::error_already_set &e) {
    if (!matches(e, PyExc_ValueError) && !matches(e, PyExc_TypeError)) throw;
  }
  vt::print_line(
      "[!] Cant normalize and Convert X Samples! - Using dtype object to compensate failure!");
  return object_fallback(x);
}

py::object safe_to_2d_float(const py::handle &x) {
  try {
    if (x.is_none()) vt::raise(PyExc_Warning, "[!] X samples is None!");
    if (is_array(x)) {
      if (numeric_kind(x)) return normalize_to_2d(x.attr("astype")(f64(), py::arg("copy") = false));
      return safe_to_2d(x);
    }
    // The error kind is recorded so the follow-up call runs after the handler has finished.
    int failure = 0;  // 1: ValueError, 2: TypeError
    try {
      return normalize_to_2d(asarray(x, f64()));
    } catch (py::error_already_set &e) {
      if (matches(e, PyExc_ValueError)) {
        failure = 1;
      } else if (matches(e, PyExc_TypeError)) {
        failure = 2;
      } else {
        throw;
      }
    }
    // ValueError is taken as ragged input; TypeError sends the input down the text-aware path.
    if (failure == 1) {
      vt::print_line("[=] _to_2d_float: ragged input detected \u2014 padding to uniform shape");
      return coerce_to_2d_float(x);
    }
    vt::print_line("[=] _to_2d_float: type conversion failed \u2014 trying safe path");
    return safe_to_2d(x);
  } catch (py::error_already_set &e) {
    if (!vt::is_exception(e)) throw;
    vt::print_line("[!] _to_2d_float: unexpected error: " + vt::py_str(e.value()) +
                   " \u2014 using Robust method");
  }
  try {
    return convert_to_2d_float(x);
  } catch (py::error_already_set &e) {
    if (!vt::is_exception(e)) throw;
  }
  vt::print_line(
      "[!] cant Convert and calculate samples! - Using dtype object to compensate for the failure");
  return object_fallback(x);
}

}  // namespace vt::conv
