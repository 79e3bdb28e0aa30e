// Module entry: the exec step of the module's load, in its fixed order:
// the main-program switch, the required imports, the two optional-module
// probes, the logger and the module lock, the namespace, and the guard.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "Veltrane/registry.hpp"
#include "core/console.hpp"
#include "core/module.hpp"

namespace py = pybind11;

// The main-program flag. A launcher that embeds the interpreter sets it to a
// non-zero value before importing the module; the module never writes it.
extern "C" {
__attribute__((visibility("default"))) extern volatile int Veltrane_main_program;
volatile int Veltrane_main_program = 0;
}

namespace {

struct ImportSpec {
  const char *source;
  // Empty: `import source` (bound under `alias`, or its first component).
  std::vector<std::pair<const char *, const char *>> names;  // (name, bound as)
  const char *alias = nullptr;
};

// Bind `import source [as alias]`.
void import_module(py::module_ &m, const char *source, const char *alias) {
  py::object mod = py::module_::import(source);
  if (alias != nullptr) {
    m.attr(alias) = mod;
    return;
  }
  std::string top(source);
  auto dot = top.find('.');
  if (dot == std::string::npos) {
    m.attr(source) = mod;
  } else {
    // `import a.b` binds the package `a` with its submodule loaded.
    top = top.substr(0, dot);
    m.attr(top.c_str()) = py::module_::import(top.c_str());
  }
}

// Fetch one name as `from source import name` does (submodules included);
// a missing name raises ImportError with the interpreter's own text.
py::object import_from(const char *source, const char *name) {
  py::object builtins = py::module_::import("builtins");
  py::object mod = builtins.attr("__import__")(source, py::none(), py::none(),
                                               py::make_tuple(name), 0);
  if (py::hasattr(mod, name)) return mod.attr(name);
  py::object sys_modules = py::module_::import("sys").attr("modules");
  std::string full = std::string(source) + "." + name;
  if (sys_modules.contains(full.c_str())) return sys_modules[full.c_str()];
  py::object pkgname = py::getattr(mod, "__name__", py::str(source));
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string location =
      py::isinstance<py::str>(file) ? std::string(py::str(file)) : std::string("unknown location");
  std::string msg = "cannot import name " + std::string(py::repr(py::str(name))) + " from " +
                    std::string(py::repr(pkgname)) + " (" + location + ")";
  py::object err = builtins.attr("ImportError")(msg, py::arg("name") = pkgname,
                                                py::arg("path") = file);
  PyErr_SetObject(PyExc_ImportError, err.ptr());
  throw py::error_already_set();
}

void run_imports(py::module_ &m) {
  const std::vector<ImportSpec> table = {
      {"numpy", {}, "np"},
      {"sklearn.preprocessing", {{"StandardScaler", "StandardScaler"}}},
      {"pandas", {}, "pd"},
      {"random", {}},
      {"sklearn.feature_extraction.text", {{"TfidfVectorizer", "TfidfVectorizer"}}},
      {"sklearn.model_selection", {{"train_test_split", "train_test_split"}}},
      {"datetime", {{"datetime", "datetime"}, {"timedelta", "timedelta"}}},
      {"sqlite3", {}},
      {"json", {}},
      {"joblib", {}},
      {"ast", {}},
      {"re", {}},
      {"sys", {}},
      {"threading", {}},
      {"time", {}},
      {"collections", {{"deque", "deque"}}},
      {"socket", {}},
      {"collections", {{"defaultdict", "defaultdict"}}},
      {"hashlib", {}},
      {"ssl", {}},
      {"os", {}},
      {"glob", {}},
      {"asyncio", {}},
      {"queue", {}},
      {"uuid", {}},
      {"logging", {}},
      {"dataclasses", {{"dataclass", "dataclass"}, {"field", "field"}}},
      {"datetime", {{"timezone", "timezone"}}},
      {"enum", {{"IntEnum", "IntEnum"}, {"Enum", "Enum"}}},
      {"collections", {{"Counter", "Counter"}}},
      {"traceback", {}},
      {"concurrent.futures", {{"TimeoutError", "FutureTimeoutError"}}},
      {"secrets", {}},
      {"ipaddress", {}},
      {"hmac", {}},
      {"aiohttp", {}},
      {"psutil", {}},
      {"io", {}},
      {"concurrent.futures", {}},
      {"cryptography", {{"x509", "x509"}}},
      {"cryptography.x509.oid", {{"NameOID", "NameOID"}}},
      {"cryptography.hazmat.primitives", {{"hashes", "hashes"}, {"serialization", "serialization"}}},
      {"cryptography.hazmat.primitives.asymmetric", {{"rsa", "rsa"}}},
      {"stat", {}},
  };
  for (const ImportSpec &entry : table) {
    if (entry.names.empty()) {
      import_module(m, entry.source, entry.alias);
      continue;
    }
    for (const auto &[name, bound] : entry.names) m.attr(bound) = import_from(entry.source, name);
  }
}

const char *const kKernels[] = {
    "optimized_sigmoid",          "optimized_sigmoid_deriv",
    "optimized_tanh_deriv",       "optimized_lstm_cell_forward",
    "optimized_project_heads",    "optimized_ame_encoder",
    "optimized_anisotropy",       "optimized_cosine_similarity",
    "optimized_softmax_2d",       "optimized_dynamic_weighted_ensemble",
    "optimized_qkv_weight_grad",  "optimized_qkv_input_grad",
    "optimized_lstm_cell_backward",
};

// Optional numeric kernels: each one is bound as soon as it is fetched, so a
// missing name leaves the earlier ones bound. Only import errors are absorbed.
void probe_kernels(py::module_ &m) {
  try {
    for (const char *name : kKernels) m.attr(name) = import_from("Ostrellic", name);
    m.attr("_OPT_AVAILABLE") = true;
    vt::print_line("[=] Ostrellic optimized kernels loaded \u2705");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("_OPT_AVAILABLE") = false;
    vt::print_line("[=] Ostrellic optimized kernels not available: " + vt::py_str(e.value()) +
                   " \u2014 using numpy fallback");
  }
}

// Optional native weight store, bound as `wc`.
void probe_store(py::module_ &m) {
  try {
    m.attr("wc") = py::module_::import("pelmarite");
    m.attr("_NATIVE_STORE_AVAILABLE") = true;
    vt::print_line("[=] pelmarite native weight storage loaded \u2705");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("_NATIVE_STORE_AVAILABLE") = false;
    vt::print_line("[=] pelmarite native weight storage unavailable: " + vt::py_str(e.value()) +
                   " \u2014 using SQLite storage fallback");
  }
}

// Runs the console driver when the module is the main program. Errors of the
// `Exception` family are reported and swallowed; everything else (keyboard
// interrupt, exit requests) passes through and fails the load.
void main_program_guard(py::module_ &m) {
  if (!py::str(m.attr("__name__")).equal(py::str("__main__"))) return;
  try {
    if (!py::hasattr(m, "PermissiveTest")) {
      PyErr_SetString(PyExc_NameError, "name 'PermissiveTest' is not defined");
      throw py::error_already_set();
    }
    m.attr("PermissiveTest")();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    vt::print_line("|| Program Crashed...,  Error: " + vt::py_str(e.value()));
    py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
    py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
  }
}


void exec_body(py::module_ &m) {
  // Documented method docstrings are exact, so pybind11 does not prepend
  // signatures to them.
  py::options options;
  options.disable_function_signatures();

  vt::set_module(m);
  if (Veltrane_main_program != 0) m.attr("__name__") = "__main__";

  run_imports(m);
  probe_kernels(m);
  probe_store(m);

  m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  m.attr("_integrated_pipeline_lock") = py::module_::import("threading").attr("Lock")();

  vt::define_namespace(m);
  main_program_guard(m);
}

// Create step: the module object from its import ModuleSpec, made the
// interpreter's standard way.
PyObject *veltrane_create(PyObject *module_spec, PyModuleDef *) {
  PyObject *name = PyObject_GetAttrString(module_spec, "name");
  if (name == nullptr) return nullptr;
  PyObject *mod = PyModule_NewObject(name);
  Py_DECREF(name);
  return mod;
}

// Exec step. An exception leaves the load exactly as it was raised (a failed
// required import, an interrupt, an exit request), not wrapped in another.
int veltrane_exec(PyObject *mod) {
  try {
    py::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(mod);
    exec_body(m);
    return 0;
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const py::builtin_exception &e) {
    e.set_error();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(&veltrane_create)},
    {Py_mod_exec, reinterpret_cast<void *>(&veltrane_exec)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "Veltrane",  // m_name
    nullptr,     // m_doc
    0,           // m_size: the module's state is process-wide
    nullptr,     // m_methods
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_Veltrane() {
  return PyModuleDef_Init(&g_module_def);
}
