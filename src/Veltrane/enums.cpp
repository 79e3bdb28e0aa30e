// The shared enumerations and the security error.
#include "Veltrane/records.hpp"

#include "core/pytype.hpp"

namespace vt {
namespace {

using Members = std::vector<std::pair<const char *, py::object>>;

// Every enumeration below derives from a real Enum or IntEnum of the standard `enum` module, found
// by its name.
py::object enum_base(const char *name) { return py::module_::import("enum").attr(name); }

py::object I(long v) { return py::int_(v); }
py::object S(const char *v) { return py::str(v); }

// make_enum builds the class and `define` binds it on the module under `name`; a null doc is
// passed on unchanged.
void define(py::module_ &m, const char *base, const char *name, const Members &members,
            const char *doc) {
  m.attr(name) = make_enum(enum_base(base), name, members, doc);
}

}  // namespace

void register_message_priority(py::module_ &m) {
  define(m, "Enum", "MessagePriority",
         {{"LOW", I(0)}, {"NORMAL", I(1)}, {"HIGH", I(2)}, {"CRITICAL", I(3)}}, nullptr);
}

void register_wrapper_state(py::module_ &m) {
  define(m, "Enum", "WrapperState",
         {{"UNINITIALIZED", S("uninitialized")},
          {"STARTING", S("starting")},
          {"RUNNING", S("running")},
          {"STOPPING", S("stopping")},
          {"STOPPED", S("stopped")},
          {"ERROR", S("error")}},
         "Wrapper state machine.");
}

void register_trust_level(py::module_ &m) {
  // Because TrustLevel derives from IntEnum, its members compare directly with ints, so
  // TrustLevel.HIGH > 2 is true. MessagePriority members need `.value` for that.
  define(m, "IntEnum", "TrustLevel",
         {{"UNTRUSTED", I(0)}, {"BASIC", I(1)}, {"STANDARD", I(2)}, {"HIGH", I(3)}, {"FULL", I(4)}},
         "Trust levels for peer agents");
}

void register_request_status(py::module_ &m) {
  define(m, "Enum", "RequestStatus",
         {{"PENDING", S("pending")},
          {"PROCESSING", S("processing")},
          {"COMPLETED", S("completed")},
          {"FAILED", S("failed")},
          {"TIMEOUT", S("timeout")}},
         nullptr);
}

void register_security_level(py::module_ &m) {
  // Member names and values differ here: SecurityLevel("prod") gives PRODUCTION, while
  // SecurityLevel("PRODUCTION") raises ValueError.
  define(m, "Enum", "SecurityLevel",
         {{"DEVELOPMENT", S("dev")},
          {"STAGING", S("staging")},
          {"PRODUCTION", S("prod")},
          {"HARDENED", S("hardened")}},
         "Deployment security levels");
}

void register_admin_role(py::module_ &m) {
  define(m, "Enum", "AdminRole",
         {{"ADMIN", S("admin")}, {"OPERATOR", S("operator")}, {"AUDITOR", S("auditor")}}, nullptr);
}

void register_security_error(py::module_ &m) {
  // The dotted name sets both the class's __module__ and its __name__, which show up in reprs and
  // tracebacks.
  std::string qualified = module_name() + ".SecurityError";
  // The error derives directly from Exception and has no extra class dict. PyErr_NewException
  // returns a new reference, or null with a Python error set.
  PyObject *exc = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
  if (exc == nullptr) throw py::error_already_set();
  // reinterpret_steal takes over that new reference, so the module attribute owns it.
  m.attr("SecurityError") = py::reinterpret_steal<py::object>(exc);
}

}  // namespace vt
