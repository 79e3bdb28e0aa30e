// A stand-in for the optional native store `pelmarite`, for tests.
//
// It keeps what it is given in process memory, keyed by (db_path, memory
// name, kind), and answers the memory store's calls from there. Two
// module-level hooks let a test steer it:
//   _fail   a set of operation names that raise RuntimeError when called;
//   _calls  a list of (operation, arguments) tuples, one per call, in order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

PyObject *g_module = nullptr;  // borrowed: the module lives for the process

py::object mod() { return py::reinterpret_borrow<py::object>(g_module); }

// Record the call, then fail it when the test asked for that.
void enter(const char *op, py::tuple args) {
  mod().attr("_calls").attr("append")(py::make_tuple(op, args));
  if (mod().attr("_fail").contains(op)) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("pelmarite: ") + op + " failed").c_str());
    throw py::error_already_set();
  }
}

py::dict store() { return mod().attr("_store"); }

void put(py::object db, py::object name, const char *kind, py::object value) {
  store()[py::make_tuple(db, name, kind)] = value;
}

py::object take(py::object db, py::object name, const char *kind) {
  return store().attr("get")(py::make_tuple(db, name, kind));
}

const char *dict_kind(py::handle model_type) {
  return py::str("attention").equal(model_type) ? "attention" : "dict";
}

// "[1 2 3]" or "[1.5, -2]": one bracketed run of numbers separated by blanks or commas.
py::array parse_numbers(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '[' || text[last] != ']')
    throw py::value_error("pelmarite: not a bracketed list of numbers");
  std::string inner = text.substr(first + 1, last - first - 1);
  std::vector<double> values;
  size_t i = 0;
  while (i < inner.size()) {
    char c = inner[i];
    if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    size_t end = inner.find_first_of(" ,\t\r\n", i);
    std::string token = inner.substr(i, end == std::string::npos ? std::string::npos : end - i);
    char *stop = nullptr;
    errno = 0;
    double v = std::strtod(token.c_str(), &stop);
    if (stop == token.c_str() || *stop != '\0' || errno == ERANGE)
      throw py::value_error("pelmarite: not a number: " + token);
    values.push_back(v);
    i = end == std::string::npos ? inner.size() : end;
  }
  if (values.empty()) throw py::value_error("pelmarite: no numbers");
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  for (size_t k = 0; k < values.size(); ++k) out.mutable_at(static_cast<py::ssize_t>(k)) = values[k];
  return out;
}

}  // namespace

PYBIND11_MODULE(pelmarite, m) {
  g_module = m.ptr();
  m.attr("_fail") = py::set();
  m.attr("_calls") = py::list();
  m.attr("_store") = py::dict();

  m.def("verify_memory_exist", [](py::object db, py::object name, py::object type) {
    enter("verify_memory_exist", py::make_tuple(db, name, type));
    for (auto item : store()) {
      py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
      if (db.equal(key[0]) && name.equal(key[1])) return true;
    }
    return false;
  });
  m.def("save_pipelines_dict", [](py::object db, py::object name, py::object model_type, py::object text) {
    enter("save_pipelines_dict", py::make_tuple(db, name, model_type, text));
    put(db, name, dict_kind(model_type), text);
  });
  m.def("load_and_validate_model_dict", [](py::object db, py::object name, py::object num_classes) {
    enter("load_and_validate_model_dict", py::make_tuple(db, name, num_classes));
    return take(db, name, "dict");
  });
  m.def("load_attention_dict", [](py::object db, py::object name) -> py::object {
    enter("load_attention_dict", py::make_tuple(db, name));
    py::object text = take(db, name, "attention");
    if (text.is_none()) return py::none();
    return py::module_::import("json").attr("loads")(text);
  });
  m.def("parse_array_string", [](py::object db, py::object s) {
    enter("parse_array_string", py::make_tuple(db, s));
    return parse_numbers(py::str(s).cast<std::string>());
  });
  m.def("save_lstm_weights", [](py::object db, py::object name, py::object text) {
    enter("save_lstm_weights", py::make_tuple(db, name, text));
    put(db, name, "lstm", text);
  });
  m.def("save_transformer_weights", [](py::object db, py::object name, py::object blob) {
    enter("save_transformer_weights", py::make_tuple(db, name, blob));
    put(db, name, "transformer", py::bytes(blob));
  });
  m.def("load_lstm_weights", [](py::object db, py::object name) {
    enter("load_lstm_weights", py::make_tuple(db, name));
    return take(db, name, "lstm");
  });
  m.def("load_transformer_weights", [](py::object db, py::object name) {
    enter("load_transformer_weights", py::make_tuple(db, name));
    return take(db, name, "transformer");
  });
  m.def("load_agent_id", [](py::object db, py::object name) {
    enter("load_agent_id", py::make_tuple(db, name));
    return py::list();
  });
}
