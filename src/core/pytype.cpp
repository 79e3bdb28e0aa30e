/*
 * Builds interpreter-level classes by calling Python's own constructors. make_class stamps the
 * namespace with the module's current __name__ and the given qualname, then calls the metaclass.
 * make_enum hands (name, value) tuples to an Enum-style base. make_dataclass turns fields into
 * annotations and defaults, builds a plain class through make_class with type as metaclass, and
 * decorates it with dataclasses.dataclass.
 */
#include "core/pytype.hpp"

#include "core/module.hpp"

namespace vt {

py::object instance_method(py::cpp_function fn) {
  // PyInstanceMethod_New returns a new reference, which reinterpret_steal takes over; a null
  // result leaves a Python error pending for error_already_set.
  PyObject *m = PyInstanceMethod_New(fn.ptr());
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

std::string module_name() { return py::str(module().attr("__name__")).cast<std::string>(); }

py::object make_class(py::handle metaclass, const std::string &name, py::tuple bases, py::dict ns) {
  ns["__module__"] = py::str(module_name());
  ns["__qualname__"] = py::str(name);
  return metaclass(py::str(name), bases, ns);
}

py::object make_enum(py::handle base, const std::string &name,
                     const std::vector<std::pair<const char *, py::object>> &members,
                     const char *doc) {
  py::list items;
  for (const auto &[key, value] : members) items.append(py::make_tuple(key, value));
  py::object cls = base(py::str(name), items, py::arg("module") = module_name(),
                        py::arg("qualname") = name);
  cls.attr("__doc__") = doc == nullptr ? py::none() : py::object(py::str(doc));
  return cls;
}

py::object make_dataclass(const std::string &name, const std::vector<Field> &fields, py::dict ns,
                          const char *doc) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::dict annotations;
  for (const Field &f : fields) {
    annotations[f.name] = f.annotation;
    // A field with no default gets only its annotation, so dataclass makes it required; a factory
    // default goes through dataclasses.field so each instance calls it afresh.
    if (!f.dflt) continue;
    if (f.factory) {
      ns[f.name] = dataclasses.attr("field")(py::arg("default_factory") = f.dflt);
    } else {
      ns[f.name] = f.dflt;
    }
  }
  ns["__annotations__"] = annotations;
  ns["__doc__"] = doc == nullptr ? py::none() : py::object(py::str(doc));
  py::object cls = make_class(py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type), name,
                              py::tuple(), ns);
  return dataclasses.attr("dataclass")(cls);
}

}  // namespace vt
