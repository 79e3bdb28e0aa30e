// ModelStorage: construction, where the database file lives, the six tables
// (with the console recovery when one cannot be created), the existence test
// and the agent-id history. The other method groups are bound from their own
// files.
#include "Veltrane/registry.hpp"
#include "core/console.hpp"
#include "core/module.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

// Table statements. The line breaks matter in the first one: its column
// comments run to the end of their lines.
const char *const kStorageTable =
    "CREATE TABLE IF NOT EXISTS model_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    model_version TEXT,\n"
    "    model_type TEXT,\n"
    "    model_data TEXT,  -- JSON string for dict\n"
    "    model_binary BLOB,  -- For pickle files\n"
    "    trained_on TEXT,\n"
    "    metadata TEXT,  -- JSON for extra info\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

const char *const kAttentionTable =
    "CREATE TABLE IF NOT EXISTS model_attn_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    model_type TEXT,\n"
    "    model_data TEXT,\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

const char *const kAgentTable =
    "CREATE TABLE IF NOT EXISTS agent_attn_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    model_type TEXT,\n"
    "    model_attn_data TEXT,\n"
    "    model_target_pred TEXT,\n"
    "    agent_id TEXT,\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

const char *const kNodeTable =
    "CREATE TABLE IF NOT EXISTS node_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    model_type TEXT,\n"
    "    node_data TEXT,\n"
    "    node_id TEXT,\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

const char *const kWeightTable =
    "CREATE TABLE IF NOT EXISTS weight_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    model_type TEXT,\n"
    "    weights TEXT,\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

const char *const kCacheTable =
    "CREATE TABLE IF NOT EXISTS accurate_cache_storage\n"
    "(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    memory_name TEXT,\n"
    "    cache TEXT,\n"
    "    is_active INTEGER DEFAULT 0,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Runs one CREATE statement through open_store, then commits and closes, and prints success_line
// only when it is not null. If the error is one is_exception accepts, it asks on the console for
// another database path instead; any other error propagates.
void create_table(py::handle self, const char *statement, const char *success_line) {
  try {
    auto conn = open_store(self);
    conn->run(statement);
    conn->commit();
    conn->close();
    if (success_line != nullptr) print_line(success_line);
  } catch (py::error_already_set &e) {
    // Errors that is_exception rejects are rethrown unchanged, so the console prompt below is
    // never reached for them.
    if (!is_exception(e)) throw;
    print_line("|| Cant Update Database: " + error_text(e));
    // Looked up at every call so that a replaced `input` is honoured.
    py::object answer = py::module_::import("builtins").attr("input")("|| Insert Database filepath: ");
    // An empty reply is falsy, so pressing Enter skips the table instead of opening an empty path.
    if (py::bool_(answer)) {
      // The typed path serves this one table only; nothing is printed.
      auto conn = open_path(answer);
      conn->run(statement);
      conn->commit();
      conn->close();
    } else {
      print_line("|| Skipping Database Modification...");
    }
  }
}

// db_path is set before the six setup methods run, and memory_name only after them. The setup
// methods are called through attribute lookup, so a Python-side override of any of them is the one
// that runs. All tables exist before memory_exists queries agent_attn_storage.
void init(py::object self, py::object pipeline, py::object memory_name, py::object db_path) {
  self.attr("pipeline") = pipeline;
  self.attr("db_path") = db_path;
  for (const char *setup : {"setup_storage_table", "setup_explainable_table", "setup_agent_table",
                            "setup_node_table", "setup_weight_table", "setup_accurate_cache_table"})
    self.attr(setup)();
  self.attr("memory_name") = memory_name;
  // With type "Peer", memory_exists checks agent_attn_storage. If the native check fails it
  // returns None, which is falsy here and gives an empty history.
  py::object found = self.attr("memory_exists")(memory_name, py::arg("type") = "Peer");
  if (py::bool_(found)) {
    print_line("|| Found Matched ID from memory: " + text_of(memory_name) + "!");
    // load_agent_id can return None (no row, or an error), so id_history is not always a list.
    self.attr("id_history") = self.attr("load_agent_id")(memory_name);
  } else {
    self.attr("id_history") = py::list();
  }
}

// A frozen executable takes its base from sys._MEIPASS; otherwise the base is the directory of the
// module's __file__. For example, base "/app" with db_path "activity_log.db" gives
// "/app/activity_log.db". An absolute db_path replaces the base entirely, because that is how
// os.path.join treats it.
py::object get_database_path(py::object self) {
  py::handle sys = VT_CACHED(py::module_::import("sys"));
  py::handle os_path = VT_CACHED(py::module_::import("os.path"));
  py::object base;
  if (py::bool_(py::getattr(sys, "frozen", py::bool_(false)))) {
    base = sys.attr("_MEIPASS");
    print_line("Running as EXE, temp path: " + text_of(base));
  } else {
    base = os_path.attr("dirname")(os_path.attr("abspath")(vt::module().attr("__file__")));
    print_line("Running as script, path: " + text_of(base));
  }
  py::object path = os_path.attr("join")(base, self.attr("db_path"));
  print_line("Looking for database at: " + text_of(path));
  print_line("Database exists: " + text_of(os_path.attr("exists")(path)));
  return path;
}

// Only str objects can match, so None or any other type returns false and falls through to the
// default table.
bool type_is(py::handle type, const char *word) {
  return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), word) == 0;
}

py::object memory_exists(py::object self, py::object memory_name, py::object type) {
  try {
    auto conn = open_store(self);
    // When the native store is available, its answer is returned as is. A failure there returns
    // None rather than False, and the SQL fallback below is not tried.
    if (native_available()) {
      try {
        py::object answer =
            native_store().attr("verify_memory_exist")(self.attr("db_path"), memory_name, type);
        print_line("[=] Memory exist: " + text_of(answer));
        return answer;
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return py::none();
      }
    }
    // None, or any type string not matched below, uses model_storage with its own message.
    const char *table = "model_storage";
    const char *line = "|| Retrieved Memory: ";
    if (type_is(type, "Transformer")) {
      table = "model_attn_storage";
      line = "|| Retrieved Attention: ";
    } else if (type_is(type, "Peer")) {
      table = "agent_attn_storage";
      line = "|| Retrieved Peer Memory: ";
    } else if (type_is(type, "Accurate-Cache") || type_is(type, "Accurate-cache")) {
      table = "accurate_cache_storage";
      line = "|| Retrieved Accurate Fact Cache Memory for memory: ";
    } else if (type_is(type, "Node")) {
      table = "node_storage";
      // A null line means a Node lookup prints nothing after the query.
      line = nullptr;
    }
    // The table name comes only from the fixed literals above and never from the caller's text.
    // The query needs just one active row to answer.
    std::string sql =
        std::string("SELECT 1 FROM ") + table + " WHERE memory_name = ? AND is_active = 1 LIMIT 1";
    bool found = conn->first_row(sql, {param(memory_name, 1)}).has_value();
    conn->close();
    if (line != nullptr) print_line(line + text_of(memory_name));
    return py::bool_(found);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    // Both error kinds are reported as not found; they differ only in the printed prefix.
    if (e.matches(sqlite_error_class("OperationalError").ptr()))
      print_line("[!] Database error: " + error_text(e));
    else
      print_line("[!] Unexpected error in handling memory: " + error_text(e));
    return py::bool_(false);
  }
}

// Unlike memory_exists, a native failure here prints the error and falls through to the SQL query.
py::object load_agent_id(py::object self, py::object memory_name) {
  try {
    auto conn = open_store(self);
    if (native_available()) {
      try {
        py::object ids = native_store().attr("load_agent_id")(self.attr("db_path"), memory_name);
        print_line("[+] Got Agent ID Data from Database!");
        return ids;
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        print_line("[!] Cant load agent ID data from DB: " + error_text(e));
      }
    }
    // There is no ORDER BY, so if several active rows share the name, the row returned is
    // whichever SQLite yields first.
    auto row = conn->first_row(
        "SELECT agent_id FROM agent_attn_storage WHERE memory_name = ? AND is_active = 1",
        {param(memory_name, 1)});
    conn->close();
    // The value is wrapped in a 1-tuple only for the log line, e.g. ('["a1"]',). Element 0 is what
    // gets decoded below.
    py::object fetched = row ? py::object(py::make_tuple(to_py((*row)[0]))) : py::object(py::none());
    print_line("[+] Retrieved Agent ID of " + text_of(memory_name) + ": result: " + text_of(fetched));
    if (!row) return py::none();
    // agent_id is stored as JSON text, so '["a1","a2"]' comes back as a Python list.
    return json_loads(fetched[py::int_(0)]);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[-] Error loading ID from database: " + error_text(e));
    return py::none();
  }
}

}  // namespace

// __init__ is bound as a new-style constructor. construct_self sets up the C++ holder and hands
// init the Python instance.
void bind_tables(StoreClass &cls) {
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, py::object pipeline, py::object memory_name,
         py::object db_path) {
        init(construct_self<ModelStorage>(v_h), pipeline, memory_name, db_path);
      },
      py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("memory_name"),
      py::arg("db_path") = "activity_log.db");
  cls.def("get_database_path", &get_database_path);
  cls.def("load_agent_id", &load_agent_id, py::arg("memory_name"));
  cls.def("setup_storage_table",
          [](py::object self) { create_table(self, kStorageTable, "|| Update Saved to database! "); });
  cls.def("setup_explainable_table", [](py::object self) {
    create_table(self, kAttentionTable, "|| Update Attention Saved to database! ");
  });
  cls.def("setup_agent_table",
          [](py::object self) { create_table(self, kAgentTable, "|| Update Agent Saved to database! "); });
  cls.def("setup_node_table",
          [](py::object self) { create_table(self, kNodeTable, "|| Update Node Saved to database! "); });
  // The weight table is created silently, with no success line.
  cls.def("setup_weight_table", [](py::object self) { create_table(self, kWeightTable, nullptr); });
  cls.def("setup_accurate_cache_table",
          [](py::object self) { create_table(self, kCacheTable, "|| Update cached to database! "); });
  // With type left as None, memory_exists checks model_storage.
  cls.def("memory_exists", &memory_exists, py::arg("memory_name"), py::arg("type") = py::none());
}

}  // namespace vt::store

namespace vt {

// dynamic_attr is required because init stores pipeline, db_path, memory_name and id_history as
// instance attributes. Every method group binds onto the same class object, so all of them share
// those attributes.
void register_model_storage(py::module_ &m) {
  store::StoreClass cls(m, "ModelStorage", py::dynamic_attr());
  store::bind_tables(cls);
  store::bind_memory_dicts(cls);
  store::bind_weights(cls);
  store::bind_binary(cls);
  store::bind_conversion(cls);
  store::bind_records(cls);
}

}  // namespace vt
