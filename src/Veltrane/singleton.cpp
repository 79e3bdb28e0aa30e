// SingletonMeta (a real metaclass deriving from `type`) and the Singleton base.
#include "Veltrane/records.hpp"

#include "core/console.hpp"
#include "core/locks.hpp"
#include "core/pytype.hpp"

namespace vt {
namespace {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

PyObject *g_singleton_cls = nullptr;  // alive for the process

// Returns the one stored instance of cls, creating it with double-checked locking. The first check
// runs without the lock; on a miss the lock is taken and _instances is read again, so two threads
// racing on the first call still build a single instance. Creation goes through type.__call__,
// which runs __new__ and __init__.
py::object meta_call(py::object cls, py::args args, py::kwargs kwargs) {
  py::object instances = cls.attr("_instances");
  // Later calls return the stored object without running __init__ again.
  if (instances.contains(cls)) return instances[cls];
  HeldLock guard(cls.attr("_lock"));
  instances = cls.attr("_instances");
  if (!instances.contains(cls)) {
    PyObject *made = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
    if (made == nullptr) throw py::error_already_set();
    instances[cls] = py::reinterpret_steal<py::object>(made);
  }
  return instances[cls];
}

// Removes the stored instance under the shared lock; a class with no stored instance is ignored.
// The next call then creates a fresh one.
void clear_instance(py::object mcs, py::object target_class) {
  HeldLock guard(mcs.attr("_lock"));
  py::object instances = mcs.attr("_instances");
  if (instances.contains(target_class)) instances.attr("__delitem__")(target_class);
}

// dict.get answers None for a class with no instance and never creates one.
py::object get_instance(py::object mcs, py::object target_class) {
  return mcs.attr("_instances").attr("get")(target_class);
}

// Only cls is passed on, so constructor arguments never reach the base __new__.
py::object singleton_new(py::object cls, py::args, py::kwargs) {
  py::object base = builtin("super")(py::handle(g_singleton_cls), cls);
  return base.attr("__new__")(cls);
}

// _initialized starts out False on the class. Setting it on the instance shadows that class value,
// so only the first __init__ on an object prints the creation line.
void singleton_init(py::object self, py::args, py::kwargs) {
  std::string name = py::str(py::type::of(self).attr("__name__"));
  std::string ident = py::str(builtin("id")(self));
  if (py::bool_(self.attr("_initialized"))) {
    print_line("[===] Reusing existing " + name + " instance (id: " + ident + ")");
    return;
  }
  self.attr("_initialized") = true;
  print_line("[===] Creating NEW " + name + " instance (id: " + ident + ")");
}

}  // namespace

void register_singleton_meta(py::module_ &m) {
  py::dict ns;
  ns["__doc__"] = "Thread-safe singleton metaclass";
  // _instances and _lock live on the metaclass, so one dict keyed by class and one lock serve
  // every class that uses it.
  ns["_instances"] = py::dict();
  ns["_lock"] = py::module_::import("threading").attr("Lock")();
  ns["__call__"] = instance_method(py::cpp_function(&meta_call));
  ns["clear_instance"] = builtin("classmethod")(
      py::cpp_function(&clear_instance, py::arg("cls"), py::arg("target_class"),
                       py::doc("Clear singleton instance (useful for testing)")));
  ns["get_instance"] = builtin("classmethod")(
      py::cpp_function(&get_instance, py::arg("cls"), py::arg("target_class"),
                       py::doc("Get instance without creating")));
  // With `type` as both base and metaclass, SingletonMeta is itself a metaclass.
  py::tuple bases = py::make_tuple(py::handle((PyObject *)&PyType_Type));
  m.attr("SingletonMeta") =
      make_class(py::handle((PyObject *)&PyType_Type), "SingletonMeta", bases, ns);
}

void register_singleton(py::module_ &m) {
  py::dict ns;
  ns["__doc__"] = "Base singleton class - inherit from this";
  ns["_initialized"] = false;
  ns["__new__"] = builtin("staticmethod")(py::cpp_function(&singleton_new));
  ns["__init__"] = instance_method(py::cpp_function(&singleton_init));
  // The empty bases tuple makes Singleton derive from object alone, and SingletonMeta builds it.
  py::object cls = make_class(m.attr("SingletonMeta"), "Singleton", py::make_tuple(), ns);
  g_singleton_cls = cls.ptr();
  m.attr("Singleton") = cls;
}

}  // namespace vt
