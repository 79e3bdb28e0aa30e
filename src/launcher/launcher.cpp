// `veltrane`: runs the Veltrane module as the main program.
//
// It embeds the interpreter of the environment it is installed in (its own
// directory holds that environment's `python`), loads the module's shared
// object, sets the module's exported main-program flag, and imports the
// module, whose load then starts the console run. It exits non-zero when the
// load fails (an interrupt, an exit request or an error that escaped the run).
#include <Python.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string own_directory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The environment's interpreter next to the launcher, so that the embedded
// interpreter finds the environment's pyvenv.cfg and site-packages.
std::string environment_python(const std::string &dir) {
  for (const char *name : {"python", "python3", "python3.11"}) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return dir + "/python";
}

int fail(PyStatus status) {
  if (PyStatus_IsExit(status)) return status.exitcode;
  Py_ExitStatusException(status);
  return 1;
}

// Locate the module's shared object without importing it.
std::string module_origin() {
  PyObject *util = PyImport_ImportModule("importlib.util");
  if (util == nullptr) return {};
  PyObject *module_spec = PyObject_CallMethod(util, "find_spec", "s", "Veltrane");
  Py_DECREF(util);
  if (module_spec == nullptr || module_spec == Py_None) {
    Py_XDECREF(module_spec);
    return {};
  }
  PyObject *origin = PyObject_GetAttrString(module_spec, "origin");
  Py_DECREF(module_spec);
  std::string result;
  if (origin != nullptr && PyUnicode_Check(origin)) result = PyUnicode_AsUTF8(origin);
  Py_XDECREF(origin);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  std::string python = environment_python(own_directory());
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, python.c_str());
  if (PyStatus_Exception(status)) return fail(status);
  status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (PyStatus_Exception(status)) return fail(status);
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return fail(status);

  std::string origin = module_origin();
  if (origin.empty()) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "veltrane: the Veltrane module is not installed in this environment\n");
    Py_FinalizeEx();
    return 1;
  }
  // The interpreter's own import later opens the same file and so gets this
  // very handle: the flag set here is the one the module reads.
  void *handle = dlopen(origin.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "veltrane: cannot load %s: %s\n", origin.c_str(), dlerror());
    Py_FinalizeEx();
    return 1;
  }
  auto *flag = static_cast<volatile int *>(dlsym(handle, "Veltrane_main_program"));
  if (flag == nullptr) {
    std::fprintf(stderr, "veltrane: %s has no main-program flag\n", origin.c_str());
    Py_FinalizeEx();
    return 1;
  }
  *flag = 1;

  int code = 0;
  PyObject *module = PyImport_ImportModule("Veltrane");
  if (module == nullptr) {
    code = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ? 130 : 1;
    PyErr_Print();  // also honours SystemExit's code by exiting
  }
  Py_XDECREF(module);
  if (Py_FinalizeEx() < 0 && code == 0) code = 120;
  return code;
}
