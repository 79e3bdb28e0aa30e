// CrossSessionAutomation: memory session files. A session file is the JSON
// object {"session_id", "session_name", "timestamp", "memories"} written in
// the working directory; sessions are exported, merged back into the live
// memory, listed, and sent to another device over TLS.
#include <cmath>

#include "Veltrane/registry.hpp"
#include "core/console.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

struct CrossSessionAutomation {};

// Seconds a sync waits on a silent peer when the pipeline sets no time-out.
constexpr double kDefaultSyncTimeout = 120.0;

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// Open a file through the interpreter and close it however `fn` ends.
template <typename Fn>
auto with_file(py::handle path, const char *mode, Fn &&fn) {
  py::object file = builtin("open")(path, mode);
  try {
    auto result = fn(file);
    file.attr("close")();
    return result;
  } catch (...) {
    try {
      file.attr("close")();
    } catch (py::error_already_set &) {
    }
    throw;
  }
}

void init(py::object self, py::object pipeline) {
  self.attr("pipeline") = pipeline;
  self.attr("session_id") = now().attr("strftime")("%Y%m%d_%H%M%S");
  // A client context for the sync: no server name is sent, so host-name
  // checking is off; the peer's certificate is still verified against the
  // system's authorities. A deployment may assign its own context.
  py::object context = py::module_::import("ssl").attr("create_default_context")();
  context.attr("check_hostname") = false;
  self.attr("ssl_context") = context;
}

py::object export_session(py::object self, py::object session_name) {
  if (session_name.is_none()) session_name = py::str("session_" + text_of(self.attr("session_id")));
  py::dict session;
  session["session_id"] = self.attr("session_id");
  session["session_name"] = session_name;
  session["timestamp"] = now().attr("isoformat")();
  // A shallow copy, as dict(memory) makes it (py::dict would keep a dict as is).
  session["memories"] = builtin("dict")(self.attr("pipeline").attr("memory"));
  py::str filename(text_of(session_name) + ".json");
  py::handle dump = VT_CACHED(py::module_::import("json").attr("dump"));
  with_file(filename, "w", [&](py::handle file) {
    dump(session, file, py::arg("default") = builtin("str"));
    return 0;
  });
  print_line("\U0001F4BE Session exported to: " + text_of(filename));
  return filename;
}

py::object read_session(py::handle path) {
  py::handle load = VT_CACHED(py::module_::import("json").attr("load"));
  return with_file(path, "r", [&](py::handle file) { return load(file); });
}

void import_session(py::object self, py::object filename) {
  py::object data = read_session(filename);
  print_line("\n\U0001F4E5 Importing session: " + text_of(data["session_name"]));
  print_line("   Created: " + text_of(data["timestamp"]));
  py::object memories = data["memories"];
  print_line("   Memories: " + std::to_string(py::len(memories)));
  py::object memory = self.attr("pipeline").attr("memory");
  for (py::handle item : memories.attr("items")()) {
    auto [key, value] = unpack2(item);
    if (!memory.contains(key)) memory[key] = value;
  }
  print_line("\u2705 Session imported! Total memories: " + std::to_string(py::len(memory)));
}

py::object list_sessions(py::object /*self*/, py::object name) {
  py::object pattern = name + py::str("*.json");
  py::object paths = py::module_::import("glob").attr("glob")(pattern);
  print_line("\n\U0001F4DA Available Sessions: " + text_of(paths));
  if (py::len(paths) > 0) {
    for (py::handle path : paths) {
      py::object data = read_session(path);
      std::string session_name = text_of(data["session_name"]);
      std::string count = std::to_string(py::len(data["memories"]));
      print_line("   \u2022 " + text_of(path) + ": " + session_name + " (" + count + " memories)");
    }
  } else {
    print_line("[-] No available sessions! ");
  }
  return paths;
}

// The pipeline's `timeout` when it is a positive finite number, else the default.
double sync_timeout(py::handle pipeline) {
  py::object t = py::getattr(pipeline, "timeout", py::none());
  if ((PyLong_Check(t.ptr()) || PyFloat_Check(t.ptr())) && !PyBool_Check(t.ptr())) {
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return kDefaultSyncTimeout;
    }
    if (v > 0 && std::isfinite(v)) return v;
  }
  return kDefaultSyncTimeout;
}

void sync_with_another_device(py::object self, py::object device_ip, py::object port) {
  py::object filename = self.attr("export_session")(py::str("sync_" + text_of(self.attr("session_id"))));
  py::object raw;
  try {
    py::object socket = py::module_::import("socket");
    raw = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    raw.attr("settimeout")(sync_timeout(self.attr("pipeline")));
    py::object conn = self.attr("ssl_context").attr("wrap_socket")(raw);
    try {
      conn.attr("connect")(py::make_tuple(device_ip, port));
      py::object payload = with_file(filename, "rb", [](py::handle f) { return f.attr("read")(); });
      conn.attr("sendall")(payload);
      print_line("\U0001F4E1 Synced to " + text_of(device_ip) + " || " + text_of(port));
      print_line("\U0001F680 Succesfully sync and export memory session to another device! ");
    } catch (...) {
      conn.attr("close")();
      throw;
    }
    conn.attr("close")();
    raw.attr("close")();
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    if (raw) raw.attr("close")();
    print_line("\u274C Sync failed: " + error_text(e));
  }
}

}  // namespace
}  // namespace vt::store

namespace vt {

void register_cross_session_automation(py::module_ &m) {
  using store::CrossSessionAutomation;
  py::class_<CrossSessionAutomation> cls(m, "CrossSessionAutomation", py::dynamic_attr());
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, py::object pipeline) {
        store::init(store::construct_self<CrossSessionAutomation>(v_h), pipeline);
      },
      py::detail::is_new_style_constructor(), py::arg("pipeline"));
  cls.def("export_session", &store::export_session, py::arg("session_name") = py::none());
  cls.def("import_session", &store::import_session, py::arg("filename"));
  cls.def("list_sessions", &store::list_sessions, py::arg("name"));
  cls.def("sync_with_another_device", &store::sync_with_another_device, py::arg("device_ip"),
          py::arg("port") = 5000);
}

}  // namespace vt
