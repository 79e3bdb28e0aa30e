// The shared dataclass records: AsyncTask, AsyncRequest, SecureMessage,
// Message and SecurityConfig. They are real `dataclasses` records, built
// through the interpreter's machinery, with native computed attributes.
#include "Veltrane/records.hpp"

#include "core/pytype.hpp"

namespace vt {
namespace {

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }
py::object typing(const char *name) { return py::module_::import("typing").attr(name); }
py::object optional(py::object t) { return typing("Optional")[t]; }
// now_fn returns time.time itself, usable as a per-instance default, and now() calls it to get the
// current time in seconds as a float.
py::object now_fn() { return py::module_::import("time").attr("time"); }
py::object now() { return now_fn()(); }
// Returning NotImplemented lets Python try the reflected method of the other operand instead.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The property is built with only a getter, so assigning to any of these attributes on an instance
// raises AttributeError.
py::object property(py::cpp_function getter, const char *doc = nullptr) {
  return builtin("property")(getter, py::none(), py::none(),
                             doc == nullptr ? py::none() : py::object(py::str(doc)));
}

// ---------------------------------------------------------------- Message

PyObject *g_message_cls = nullptr;  // the Message class, alive for the process

// Subclasses of Message pass this test as well.
bool is_message(const py::handle &obj) {
  return PyObject_IsInstance(obj.ptr(), g_message_cls) == 1;
}

// The age is the current time minus created_at: a message created at 100.0 and read at 102.5 is
// 2.5 seconds old.
py::object message_age(py::object self) { return now() - py::object(self.attr("created_at")); }

// Trust drops by 0.1 on each call and has no lower bound, so it can go below zero.
void degrade(py::object self) {
  self.attr("trust") = py::object(self.attr("trust")) - py::float_(0.1);
}

// Messages order by priority value first and by older created_at second. A LOW (0) message sorts
// before a HIGH (2) one whatever their ages, so a min-heap pops LOW first.
bool message_lt(py::object self, py::object other) {
  py::object a = self.attr("priority").attr("value");
  py::object b = other.attr("priority").attr("value");
  if (a.not_equal(b)) return a < b;
  return self.attr("created_at") < other.attr("created_at");
}

// Equality looks only at id, so two messages with the same id but different payloads are equal.
// __hash__ also uses id, which keeps the two consistent.
bool message_eq(py::object self, py::object other) { return self.attr("id").equal(other.attr("id")); }

py::dict message_namespace() {
  py::dict ns;
  ns["age"] = property(py::cpp_function(&message_age), "Age of message in seconds.");
  // proper_trust holds only while trust is strictly above 0.3.
  ns["proper_trust"] = property(py::cpp_function([](py::object self) -> bool {
    return py::object(self.attr("trust")) > py::float_(0.3);
  }));
  // Just reading the attribute lowers trust; no call is needed, and the read yields None.
  ns["degrade_trust"] = property(py::cpp_function([](py::object self) { degrade(self); }));
  // Each read that finds the message expired lowers trust again. Checking an expired message three
  // times takes 0.3 off its trust.
  ns["is_expired"] = property(
      py::cpp_function([](py::object self) -> bool {
        bool expired = message_age(self) > py::object(self.attr("timeout"));
        if (expired) degrade(self);
        return expired;
      }),
      "Check if message has expired.");

  // cmp turns a two-argument predicate into an instance method that answers NotImplemented for any
  // operand that is not a Message.
  auto cmp = [](const char *doc, auto body) {
    return instance_method(py::cpp_function(
        [body](py::object self, py::object other) -> py::object {
          // When both sides answer NotImplemented, == falls back to identity, and the ordering
          // operators raise TypeError.
          if (!is_message(other)) return not_implemented();
          return py::bool_(body(self, other));
        },
        py::doc(doc)));
  };
  ns["__lt__"] = cmp("Less than comparison for priority queue.", &message_lt);
  ns["__le__"] = cmp("Less than or equal.", [](py::object s, py::object o) {
    return message_lt(s, o) || message_eq(s, o);
  });
  ns["__eq__"] = cmp("Equality comparison.", &message_eq);
  ns["__ne__"] = cmp("Not equal.", [](py::object s, py::object o) { return !message_eq(s, o); });
  // __gt__ is true only when self is not less than other and their ids differ.
  ns["__gt__"] = cmp("Greater than.", [](py::object s, py::object o) {
    return message_lt(s, o) ? false : !message_eq(s, o);
  });
  ns["__ge__"] = cmp("Greater than or equal.", [](py::object s, py::object o) {
    return !message_lt(s, o);
  });
  // The hash follows id, so messages work as dict keys and set members under the id-based __eq__.
  ns["__hash__"] = instance_method(py::cpp_function(
      [](py::object self) { return py::hash(self.attr("id")); }, py::doc("Message hashable")));
  return ns;
}

}  // namespace

// The first three fields have no default and must be passed in. Every field with a default comes
// after them.
void register_async_task(py::module_ &m) {
  std::vector<Field> fields = {
      {"id", builtin("str")},
      {"future", py::module_::import("asyncio").attr("Future")},
      {"created_at", builtin("float")},
      {"callback", optional(typing("Callable")), py::none()},
      {"timeout", builtin("float"), py::float_(30.0)},
  };
  m.attr("AsyncTask") =
      make_dataclass("AsyncTask", fields, py::dict(), "Track async tasks for proper cleanup.");
}

// RequestStatus must already be on the module, because PENDING is read from it as the default
// status.
void register_async_request(py::module_ &m) {
  py::object status = m.attr("RequestStatus");
  // created_at is given time.time itself, marked by the trailing true, rather than a timestamp
  // taken at registration. The same marker appears on the SecurityConfig list fields.
  std::vector<Field> fields = {
      {"request_id", builtin("str")},
      {"texts", typing("Any")},
      {"api_key", optional(builtin("str"))},
      {"client_ip", optional(builtin("str"))},
      {"callback", optional(typing("Callable")), py::none()},
      {"webhook_url", optional(builtin("str")), py::none()},
      {"created_at", builtin("float"), now_fn(), true},
      {"status", status, status.attr("PENDING")},
      {"result", optional(typing("Dict")), py::none()},
      {"error", optional(builtin("str")), py::none()},
      {"completed_at", optional(builtin("float")), py::none()},
  };
  py::dict ns;
  ns["age"] = property(py::cpp_function(
      [](py::object self) { return now() - py::object(self.attr("created_at")); }));
  // The getter declares a `timeout` parameter, but a property read passes only
  // the record, so the limit is always its default of 30 seconds.
  ns["is_expired"] = property(py::cpp_function(
      [](py::object self, py::object timeout) -> bool {
        // A request created at 100.0 and checked at 131.0 is 31 seconds old, which is more than
        // 30, so it counts as expired.
        return (now() - py::object(self.attr("created_at"))) > timeout;
      },
      py::arg("self"), py::arg("timeout") = 30));
  m.attr("AsyncRequest") = make_dataclass("AsyncRequest", fields, ns, "Track an async prediction request");
}

void register_secure_message(py::module_ &m) {
  std::vector<Field> fields = {
      {"id", builtin("str")},
      {"type", builtin("str")},
      {"payload", typing("Any")},
      {"timestamp", builtin("float")},
      {"signature", builtin("str"), py::str("")},
  };
  m.attr("SecureMessage") = make_dataclass("SecureMessage", fields, py::dict(), nullptr);
}

void register_message(py::module_ &m) {
  py::object priority = m.attr("MessagePriority");
  std::vector<Field> fields = {
      {"id", builtin("str")},
      {"type", builtin("str")},
      {"sender", builtin("str")},
      {"recipient", builtin("str")},
      {"payload", typing("Any")},
      {"timestamp", py::module_::import("datetime").attr("datetime")},
      {"priority", priority, priority.attr("NORMAL")},
      {"callback", optional(typing("Callable")), py::none()},
      {"retry_count", builtin("int"), py::int_(0)},
      {"max_retries", builtin("int"), py::int_(3)},
      {"timeout", builtin("float"), py::float_(30.0)},
      {"created_at", builtin("float"), now_fn(), true},
      {"trust", builtin("float"), py::float_(1.0)},
  };
  // message_namespace supplies the computed attributes and the comparisons, which all depend on
  // the fields listed above.
  py::object cls = make_dataclass("Message", fields, message_namespace(), nullptr);
  // is_message compares against this pointer, so Message comparisons only work once this line has
  // run.
  g_message_cls = cls.ptr();
  m.attr("Message") = cls;
}

// Every field has a default, so SecurityConfig() with no arguments gives a complete configuration.
void register_security_config(py::module_ &m) {
  py::object I = builtin("int"), F = builtin("float"), B = builtin("bool");
  py::object L = typing("List")[builtin("str")];
  py::object list_factory = builtin("list");
  auto i = [](long v) { return py::object(py::int_(v)); };
  auto f = [](double v) { return py::object(py::float_(v)); };
  auto b = [](bool v) { return py::object(py::bool_(v)); };
  // The list-typed fields use the list type together with the true marker, so each configuration
  // can get its own list rather than one shared list.
  std::vector<Field> fields = {
      {"max_text_length", I, i(10000)},
      {"max_queue_size", I, i(100)},
      {"max_pending_tasks", I, i(50)},
      {"rate_limit_requests", I, i(60)},
      {"rate_limit_window", I, i(60)},
      {"request_timeout", F, f(30.0)},
      {"max_concurrent", I, i(10)},
      {"enable_auth", B, b(true)},
      {"allowed_ips", L, list_factory, true},
      {"blocklisted_ips", L, list_factory, true},
      {"require_api_key", B, b(true)},
      {"api_key_rotation_days", I, i(30)},
      {"admin_bypass_rate_limit", B, b(true)},
      {"admin_bypass_ip_check", B, b(false)},
      {"enforce_admin_ip_whitelist", B, b(true)},
      {"admin_allowed_ips", L, list_factory, true},
      {"admin_rate_limit", I, i(300)},
      {"log_all_admin_actions", B, b(true)},
      {"min_start_interval", F, f(5.0)},
      {"max_consecutive_failures", I, i(3)},
      {"max_cpu_percent", F, f(99.0)},
      {"max_memory_percent", F, f(95.0)},
      {"min_disk_space_mb", I, i(100)},
      {"rate_limit_per_ip", B, b(true)},
      {"require_bootstrap_auth", B, b(false)},
      {"bootstrap_token_hash", optional(builtin("str")), py::none()},
  };
  m.attr("SecurityConfig") =
      make_dataclass("SecurityConfig", fields, py::dict(), "Security configuration for async manager");
}

}  // namespace vt
