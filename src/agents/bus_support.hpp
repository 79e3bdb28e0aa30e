// Small helpers shared by the two message buses: log texts built as Python
// strings, exception objects, truth tests and the __init__ pattern of classes
// whose public state lives in the instance __dict__.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace vt::bus {
namespace py = pybind11;

// A reference kept for the rest of the process (never released, so nothing
// is freed after the interpreter has finalised).
inline py::handle keep(py::object obj) { return obj.release(); }

inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Makes the helpers' shared objects; called by each bus's registration, so
// that no lazy set-up happens later on a worker thread.
void prepare();

// The interned str of an attribute-name literal, made once per literal.
PyObject *interned(const char *literal);

// obj.<name>, looked up with an interned name.
inline py::object attr(py::handle obj, const char *name) {
  PyObject *r = PyObject_GetAttr(obj.ptr(), interned(name));
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A Python object for a C++ value (objects pass as they are).
template <class T>
py::object to_object(const T &value) {
  if constexpr (std::is_base_of_v<py::handle, T>) {
    return py::reinterpret_borrow<py::object>(value);
  } else {
    return py::cast(value);
  }
}

template <class T>
void set_attr(py::handle obj, const char *name, const T &value) {
  py::object v = to_object(value);
  if (PyObject_SetAttr(obj.ptr(), interned(name), v.ptr()) < 0) throw py::error_already_set();
}

// obj.<name>(args...) without building a bound method.
template <class... Args>
py::object call_method(py::handle obj, const char *name, const Args &...args) {
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), to_object(args)...};
  PyObject *argv[1 + sizeof...(Args)];
  for (std::size_t i = 0; i <= sizeof...(Args); ++i) argv[i] = held[i].ptr();
  PyObject *r = PyObject_VectorcallMethod(interned(name), argv, 1 + sizeof...(Args), nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// One piece of a text: literal text, or str() of an object.
inline py::object text_piece(const char *s) { return py::str(s); }
inline py::object text_piece(const std::string &s) { return py::str(s); }
inline py::object text_piece(py::handle obj) { return py::str(obj); }

// The concatenation of the pieces, as Python's str(...) + ... would build it.
template <class... Pieces>
py::str text(const Pieces &...pieces) {
  py::list parts;
  (parts.append(text_piece(pieces)), ...);
  PyObject *joined = PyUnicode_Join(py::str("").ptr(), parts.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// The module logger at a level ("debug", "info", "warning", "error").
void log(const char *level, py::handle message);
// True when the module logger would emit a debug record (texts of debug
// lines are only built then).
bool debug_enabled();

// The exception instance of a caught error, with its traceback attached.
py::object exception_object(const py::error_already_set &e);
// Raise `exc` (an exception instance) itself.
[[noreturn]] void raise_object(py::handle exc);
// "".join(traceback.format_exception(exc))
py::str traceback_text(py::handle exc);

// Define __init__ so that pybind11 builds the C++ part first and `init`
// then fills the instance __dict__. `extra` holds the py::arg annotations.
template <class Cls, class... Args, class... Extra>
void def_init(Cls &cls, void (*init)(py::object, Args...), const Extra &...extra) {
  py::object construct = cls.attr("__init__");  // pybind11's own, from py::init<>()
  py::cpp_function fn(
      [construct, init](py::object self, Args... args) {
        construct(self);
        init(self, std::move(args)...);
      },
      py::name("__init__"), py::is_method(cls), extra...);
  py::setattr(cls, "__init__", fn);
}

}  // namespace vt::bus
