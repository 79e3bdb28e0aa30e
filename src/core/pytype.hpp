// Building interpreter-level classes from C++: plain classes, metaclasses,
// enumerations and dataclass records, with native functions as their methods.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vt {
namespace py = pybind11;

// Wrap a native function so that it binds like a Python function when stored
// on a class (an instance method); pybind11 builtins do not bind on their own.
py::object instance_method(py::cpp_function fn);


// type(name, bases, ns) with __module__ and __qualname__ set.
py::object make_class(py::handle metaclass, const std::string &name, py::tuple bases, py::dict ns);

// An Enum/IntEnum class from (name, value) pairs, with the given docstring
// (nullptr: none).
py::object make_enum(py::handle base, const std::string &name,
                     const std::vector<std::pair<const char *, py::object>> &members,
                     const char *doc);

// One dataclass field: its annotation and, when it has one, its default
// (`default_factory` true: `dflt` is a zero-argument callable).
struct Field {
  const char *name;
  py::object annotation;
  py::object dflt = py::object();  // null: required
  bool factory = false;
};

// A @dataclass record built from its fields and extra namespace entries.
py::object make_dataclass(const std::string &name, const std::vector<Field> &fields, py::dict ns,
                          const char *doc);

// The module name classes are created under (the module's __name__ now).
std::string module_name();
}  // namespace vt
