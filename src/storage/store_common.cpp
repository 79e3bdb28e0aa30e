/*
 * Helpers shared by the store's bindings. open_store resolves the database path through the
 * instance and falls back to its raw db_path. The json, numpy and datetime callables are looked up
 * once through VT_CACHED. unpack2 reproduces Python's two-name unpacking with the interpreter's
 * messages, and load_json_row reads one JSON column for a memory name.
 */
#include "storage/store.hpp"

#include "core/module.hpp"

namespace vt::store {

std::unique_ptr<Connection> open_path(py::handle path) {
  return std::make_unique<Connection>(path);
}

// Only Exception-family errors from resolving or opening trigger the fallback; KeyboardInterrupt
// and SystemExit propagate.
std::unique_ptr<Connection> open_store(py::handle self) {
  try {
    py::object resolved = self.attr("get_database_path")();
    return open_path(resolved);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
  }
  return open_path(self.attr("db_path"));
}

// Read from the module globals on every call, so a change to the flag takes effect at once.
bool native_available() { return py::bool_(vt::global("_NATIVE_STORE_AVAILABLE")).cast<bool>(); }

py::object native_store() { return vt::global("wc"); }

py::object json_dumps(py::handle obj) {
  py::handle dumps = VT_CACHED(py::module_::import("json").attr("dumps"));
  py::handle str_type = VT_CACHED(py::module_::import("builtins").attr("str"));
  // default=str makes values json cannot encode, such as datetimes, serialize as their str text.
  return dumps(obj, py::arg("default") = str_type);
}

py::object json_dumps_plain(py::handle obj) {
  return VT_CACHED(py::module_::import("json").attr("dumps"))(obj);
}

py::object json_loads(py::handle text) {
  return VT_CACHED(py::module_::import("json").attr("loads"))(text);
}

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::handle ndarray_type() { return VT_CACHED(py::module_::import("numpy").attr("ndarray")); }

bool is_ndarray(py::handle obj) {
  int r = PyObject_IsInstance(obj.ptr(), ndarray_type().ptr());
  // -1 means the isinstance check itself raised.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object now() { return VT_CACHED(py::module_::import("datetime").attr("datetime")).attr("now")(); }

std::string error_text(const py::error_already_set &e) { return text_of(e.value()); }

std::pair<py::object, py::object> unpack2(py::handle value) {
  PyObject *it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string name = py::str(py::type::of(value).attr("__name__"));
    // Mirrors the interpreter's message: unpacking 5 gives "cannot unpack non-iterable int
    // object".
    PyErr_SetString(PyExc_TypeError, ("cannot unpack non-iterable " + name + " object").c_str());
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object items[2];
  for (int n = 0; n < 2; ++n) {
    PyObject *item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // A one-item tuple stops here with n = 1, giving "expected 2, got 1".
      PyErr_SetString(PyExc_ValueError, ("not enough values to unpack (expected 2, got " +
                                         std::to_string(n) + ")")
                                            .c_str());
      throw py::error_already_set();
    }
    items[n] = py::reinterpret_steal<py::object>(item);
  }
  PyObject *extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  // A null from PyIter_Next can mean an error as well as exhaustion.
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

py::object load_json_row(Connection &conn, const std::string &sql, py::handle memory_name) {
  auto row = conn.first_row(sql, {param(memory_name, 1)});
  conn.close();
  // No matching row gives None.
  if (!row) return py::none();
  return json_loads(to_py((*row)[0]));
}

}  // namespace vt::store
