/*
 * Converts numbers held as text into 1-D float64 numpy arrays. A str goes through parse_text,
 * which relies on numpy's fromstring. A str or bytes numpy array goes through
 * parse_character_array, which applies float() to each token. Every other object is returned
 * unchanged, and is_text_input reports whether a conversion would happen.
 */
#include "models/text_numbers.hpp"

#include <pybind11/numpy.h>

#include <vector>

#include "core/module.hpp"

namespace vt {
namespace {

bool is_character_array(const py::handle &x) {
  if (!py::isinstance<py::array>(x)) return false;
  char kind = py::reinterpret_borrow<py::array>(x).dtype().kind();
  return kind == 'U' || kind == 'S';
}

py::object parse_text(const py::handle &x) {
  py::object s = py::str(x);  // a numpy string scalar becomes a plain str
  // Printed-array marks are removed so fromstring sees only numbers and blanks; e.g. "[1 2 ... 5]"
  // becomes "1 2  5".
  s = s.attr("replace")("[", "").attr("replace")("]", "").attr("replace")("...", "");
  s = s.attr("strip")();
  return numpy().attr("fromstring")(s, py::arg("sep") = " ");
}

py::object parse_character_array(const py::handle &x) {
  py::object flat = py::reinterpret_borrow<py::object>(x).attr("astype")(py::module_::import("builtins").attr("str"))
                        .attr("ravel")();
  py::object joined = py::str(" ").attr("join")(flat.attr("tolist")());
  joined = joined.attr("replace")("[", "").attr("replace")("]", "");
  py::list tokens = joined.attr("split")();
  std::vector<double> values;
  values.reserve(py::len(tokens));
  for (py::handle tok : tokens) {
    std::string t = tok.cast<std::string>();
    // Placeholder tokens are skipped, so the result can be shorter than the token count.
    if (t == "..." || t == "NaN" || t == "null") continue;
    PyObject *f = PyFloat_FromString(tok.ptr());
    if (f == nullptr) throw py::error_already_set();
    values.push_back(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
  }
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

}  // namespace

bool is_text_input(const py::handle &x) {
  return PyUnicode_Check(x.ptr()) || is_character_array(x);
}

py::object sanitize_string_chars(const py::handle &x) {
  py::object cur = py::reinterpret_borrow<py::object>(x);
  if (PyUnicode_Check(cur.ptr())) cur = parse_text(cur);
  // A str already parsed above is now a float array, so this check leaves it alone.
  if (is_character_array(cur)) cur = parse_character_array(cur);
  return cur;
}

}  // namespace vt
