// Value conversion on both sides of the stored JSON text: arrays to nested
// lists before encoding, and loaded structures back to arrays, with printed
// arrays parsed by `_parse_array_string`.
#include <pybind11/numpy.h>

#include <vector>

#include "core/console.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }
bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
bool is_str(py::handle v) { return PyUnicode_Check(v.ptr()); }

// Apply `fn` to each (key, value) of a dictionary: exact dicts directly, other
// mappings through their own items(), as a comprehension would.
template <typename Fn>
void for_items(py::handle d, Fn &&fn) {
  if (PyDict_CheckExact(d.ptr())) {
    // Iterate over a snapshot so that a callback changing the dict is harmless.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
    // PyTuple_GET_ITEM gives borrowed references, which the items list keeps alive for the whole
    // loop.
    for (py::handle item : items) fn(py::handle(PyTuple_GET_ITEM(item.ptr(), 0)),
                                     py::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
    return;
  }
  for (py::handle item : d.attr("items")()) {
    auto [k, v] = unpack2(item);
    fn(k, v);
  }
}

// Always yields a list, so tuples come back as lists on both the serialization side and the
// loading side.
template <typename Fn>
py::list map_items(py::handle seq, Fn &&fn) {
  py::list out;
  for (py::handle item : seq) out.append(fn(item));
  return out;
}

}  // namespace

// Arrays become nested Python lists through tolist(). Dicts are rebuilt with their keys unchanged
// and only their values converted, lists and tuples become lists, and anything else is returned as
// given.
py::object prepare_for_serialization(py::handle obj) {
  if (is_ndarray(obj)) return obj.attr("tolist")();
  if (is_dict(obj)) {
    py::dict out;
    for_items(obj, [&](py::handle k, py::handle v) { out[k] = prepare_for_serialization(v); });
    return out;
  }
  if (is_list_or_tuple(obj))
    return map_items(obj, [](py::handle x) { return prepare_for_serialization(x); });
  return py::reinterpret_borrow<py::object>(obj);
}

namespace {

py::object convert_to_arrays(py::handle self, py::handle data);

// Every string is offered to parse_array_string, so a plain label goes through the parsers too.
// With the own parser it may come back as its whitespace-collapsed text.
py::object convert_value(py::handle self, py::handle value) {
  // None inside a list stays None in the resulting list; only dicts drop None values.
  if (value.is_none()) return py::none();
  if (is_ndarray(value)) return py::reinterpret_borrow<py::object>(value);
  if (is_list_or_tuple(value))
    return map_items(value, [&](py::handle x) { return convert_value(self, x); });
  if (is_dict(value)) return convert_to_arrays(self, value);
  if (is_str(value)) return parse_array_string(self, value);
  return py::reinterpret_borrow<py::object>(value);
}

py::object convert_to_arrays(py::handle self, py::handle data) {
  if (data.is_none()) return py::none();
  if (is_dict(data)) {
    py::dict out;
    for_items(data, [&](py::handle k, py::handle v) {
      py::object converted = convert_value(self, v);
      // Keys whose converted value is None are left out. For example, {"a": None, "b": "1 2"}
      // keeps only "b", which the own parser reads as the float32 array [1, 2].
      if (!converted.is_none()) out[k] = converted;
    });
    return out;
  }
  if (is_list_or_tuple(data))
    return map_items(data, [&](py::handle x) { return convert_value(self, x); });
  return convert_value(self, data);
}

std::string type_text(py::handle obj) { return text_of(py::type::of(obj)); }

// Lists show their length plus the shape or type of their first five elements. A 7-item list
// prints indices 0 to 4 and then "... and 2 more items".
void print_memory_value(py::handle key, py::handle value) {
  std::string k = text_of(key);
  if (PyList_Check(value.ptr())) {
    py::list items = py::reinterpret_borrow<py::list>(value);
    size_t n = items.size();
    print_line("  " + k + ": list of " + std::to_string(n) + " items");
    for (size_t i = 0; i < n && i < 5; ++i) {
      py::handle el = items[i];
      if (is_ndarray(el))
        print_line("    [" + std::to_string(i) + "]: array shape " + text_of(el.attr("shape")));
      else
        print_line("    [" + std::to_string(i) + "]: " + type_text(el));
    }
    if (n > 5) print_line("    ... and " + std::to_string(n - 5) + " more items");
  } else if (is_ndarray(value)) {
    print_line("  " + k + ": array shape " + text_of(value.attr("shape")) +
               ", dtype=" + text_of(value.attr("dtype")));
  } else if (is_dict(value)) {
    print_line("  " + k + ": dict with " + std::to_string(py::len(value)) + " keys");
  } else {
    print_line("  " + k + ": " + type_text(value));
  }
}

// A dict is printed key by key. Anything else prints its type and, when asked, its length if it
// has __len__.
void print_result(py::handle result, const char *not_dict_line, bool with_length) {
  if (is_dict(result)) {
    for_items(result, [](py::handle k, py::handle v) { print_memory_value(k, v); });
    return;
  }
  print_line(not_dict_line + type_text(result));
  if (!with_length) return;
  if (py::hasattr(result, "__len__"))
    print_line("[!] Result length: " + std::to_string(py::len(result)));
  else
    print_line("[!] Result length: N/A");
}

// ---- printed arrays -------------------------------------------------------

// An error of one of the named kinds is swallowed; any other propagates.
bool swallow(py::error_already_set &e, std::initializer_list<PyObject *> kinds) {
  for (PyObject *k : kinds)
    if (e.matches(k)) return true;
  return false;
}

// Values narrow from double to float32, so any precision beyond single precision is lost.
py::array float32_array(const std::vector<double> &values) {
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  float *p = out.mutable_data();
  for (size_t i = 0; i < values.size(); ++i) p[i] = static_cast<float>(values[i]);
  return out;
}

// float(part) for each part; false when one of them is not a number.
bool to_floats(py::handle parts, std::vector<double> &out) {
  // out is cleared first, so values from an earlier call never carry over. An empty parts sequence
  // succeeds with no values.
  out.clear();
  for (py::handle part : parts) {
    PyObject *f = PyFloat_FromString(part.ptr());
    if (f == nullptr) {
      // Only ValueError means "not a number"; any other error from float() propagates.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    out.push_back(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
  }
  return true;
}

py::object own_parse(py::str s) {
  py::object np = py::module_::import("numpy");
  py::handle float32 = VT_CACHED(py::module_::import("numpy").attr("float32"));
  // Newlines, carriage returns and tabs are removed, not turned into spaces, so 1, a newline and 2
  // read as 12. The next line collapses runs of spaces and trims.
  py::str cleaned = s.attr("replace")("\n", "").attr("replace")("\r", "").attr("replace")("\t", "");
  cleaned = py::str(" ").attr("join")(cleaned.attr("split")()).attr("strip")();
  std::string text = cleaned;
  // Text that is empty after cleaning is returned as the empty string.
  if (text.empty()) return cleaned;

  // Bracketed text tries JSON, then Python literal syntax. "[1., 2.]" is not valid JSON, but
  // literal_eval reads it.
  if (text.front() == '[' && text.back() == ']') {
    try {
      py::object parsed = json_loads(cleaned);
      // A ragged list makes numpy raise ValueError, which is swallowed like a decode error.
      if (PyList_Check(parsed.ptr())) return np.attr("array")(parsed, py::arg("dtype") = float32);
    } catch (py::error_already_set &e) {
      // JSONDecodeError is a ValueError. A list that holds objects (text such
      // as '[{"id": 1}]') has no float form: a TypeError, which is taken like
      // any other unreadable text rather than failing the whole conversion.
      if (!swallow(e, {PyExc_ValueError, PyExc_TypeError})) throw;
    }
    try {
      py::object parsed = VT_CACHED(py::module_::import("ast").attr("literal_eval"))(cleaned);
      if (is_list_or_tuple(parsed)) return np.attr("array")(parsed, py::arg("dtype") = float32);
    } catch (py::error_already_set &e) {
      if (!swallow(e, {PyExc_ValueError, PyExc_SyntaxError, PyExc_TypeError})) throw;
    }
  }

  // Number text: numpy's printed form, lower- and upper-case exponents and
  // the non-finite tokens it prints included.
  py::handle number_text = VT_CACHED(py::module_::import("re").attr("compile")(
      R"((?:[\[\]\s\d\.\,\-\+eE]|nan|inf)+)"));
  std::vector<double> values;
  // numpy's printed form, such as "[1. 2. 3.]", fails both parsers and is read here. Brackets
  // become spaces, so "[[1 2] [3 4]]" flattens to four values in one dimension.
  if (!number_text.attr("fullmatch")(cleaned).is_none()) {
    py::object parts = cleaned.attr("replace")("[", " ").attr("replace")("]", " ").attr("split")();
    if (py::len(parts) > 0 && to_floats(parts, values)) return float32_array(values);
  }

  // This handles comma lists the space split cannot read. "1, 2" splits as "1," and "2",
  // float("1,") fails, and this step gives [1, 2]. "[,]" leaves no parts and gives an empty
  // float32 array.
  if (text.find(',') != std::string::npos) {
    py::str inner = cleaned.attr("replace")("[", "").attr("replace")("]", "").attr("strip")();
    py::list parts;
    for (py::handle piece : inner.attr("split")(",")) {
      py::object p = piece.attr("strip")();
      if (py::bool_(p)) parts.append(p);
    }
    if (to_floats(parts, values)) return float32_array(values);
  }
  // Unreadable text comes back cleaned, not as it was given.
  return cleaned;
}

}  // namespace

py::object parse_array_string(py::handle self, py::handle s) {
  // Non-strings and empty strings are returned unchanged before any parser runs.
  if (!is_str(s) || PyUnicode_GetLength(s.ptr()) == 0) return py::reinterpret_borrow<py::object>(s);
  if (native_available()) {
    try {
      // The native parser gets the store's db_path. If it fails, the failure is printed and the
      // own parser is used instead.
      py::object parsed = native_store().attr("parse_array_string")(self.attr("db_path"), s);
      print_line("[+] Data successfully parsed!");
      return parsed;
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[!] Data cant be parsed due to: " + error_text(e));
    }
  }
  return own_parse(py::reinterpret_borrow<py::str>(s));
}

py::object convertables_utility(py::handle self, py::handle memory_name, py::handle data,
                                py::handle data2, py::handle type_func, py::handle verbose) {
  py::object result = py::none();
  py::object result2 = py::none();
  // Only a str exactly equal to "TwoPass" counts; any other value takes the single pass.
  bool two_pass = PyUnicode_Check(type_func.ptr()) &&
                  PyUnicode_CompareWithASCIIString(type_func.ptr(), "TwoPass") == 0;
  // Without TwoPass, data2 is not converted. result2 stays None, and when data2 was given the
  // return is (result, None).
  if (two_pass && !data2.is_none()) {
    print_line("|| Two pass utility converting.");
    result = convert_to_arrays(self, data);
    result2 = convert_to_arrays(self, data2);
  } else {
    result = convert_to_arrays(self, data);
  }
  // Any object's truth decides the printout; -1 means the truth test itself raised.
  int truth = PyObject_IsTrue(verbose.ptr());
  if (truth < 0) throw py::error_already_set();
  bool loud = truth == 1;
  if (loud && !result.is_none()) {
    print_line("[=] Retrieved memory: " + text_of(memory_name));
    print_result(result, "[!] Result is not a dict: ", true);
  }
  // The secondary printout skips the length line.
  if (loud && !data2.is_none() && !result2.is_none()) {
    print_line("[=] Retrieved secondary memory: " + text_of(memory_name) + "_secondary");
    print_result(result2, "[!] Secondary result is not a dict: ", false);
  }
  if (data2.is_none()) return result;
  return py::make_tuple(result, result2);
}

void bind_conversion(StoreClass &cls) {
  // Helpers that need no store state ignore self.
  cls.def("_prepare_for_serialization",
          [](py::object, py::object obj) { return prepare_for_serialization(obj); },
          py::arg("obj"));
  cls.def("_convert_to_arrays",
          [](py::object self, py::object data) { return convert_to_arrays(self, data); },
          py::arg("data"));
  cls.def("_convert_value",
          [](py::object self, py::object value) { return convert_value(self, value); },
          py::arg("value"));
  cls.def("_convertables_utility", &convertables_utility, py::arg("memory_name"), py::arg("data"),
          py::arg("data2"), py::arg("type_func") = py::none(), py::arg("verbose") = false);
  cls.def("_print_memory_value",
          [](py::object, py::object key, py::object value) { print_memory_value(key, value); },
          py::arg("key"), py::arg("value"));
  cls.def("_parse_array_string", &parse_array_string, py::arg("s"));
}

}  // namespace vt::store
