// Whole-dictionary records kept for other components: the verified-answer
// cache (`accurate_cache_storage`), query-node registries (`node_storage`)
// and peer request records (`agent_attn_storage`). Payloads are encoded whole
// with json.dumps(default=str); arrays therefore travel as printed text.
#include <functional>
#include <string>
#include <unordered_set>

#include "core/console.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

// Insert one active row and deactivate every other row of the name, in one
// transaction. Rolled back (and raised) on failure. Only rows still active are
// updated: rewriting the name's whole history on every save would make each
// save cost more than the last.
void versioned_insert(Connection &conn, const std::string &table, const std::string &columns,
                      const Params &values, py::handle memory_name) {
  std::string marks;
  for (size_t i = 0; i < values.size(); ++i) marks += i == 0 ? "?" : ", ?";
  try {
    conn.begin();
    conn.run("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", values);
    conn.run("UPDATE " + table +
                 " SET is_active = 0 WHERE memory_name = ? AND is_active = 1"
                 " AND id != last_insert_rowid()",
             {param(memory_name, 1)});
    conn.commit();
  } catch (py::error_already_set &) {
    conn.rollback();
    throw;
  }
}

// Save `payload` under the name; the encoding and the connection failures
// reach the caller, statement failures print `failure_prefix`.
void save_whole(py::object self, const std::string &table, const std::string &columns,
                const std::function<Params(const py::object &)> &values, py::object memory_name,
                py::object payload, const char *success_line, const char *failure_prefix) {
  auto conn = open_store(self);
  py::object text = json_dumps(payload);
  try {
    versioned_insert(*conn, table, columns, values(text), memory_name);
    conn->close();
    print_line(success_line);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line(failure_prefix + error_text(e));
  }
}

py::object load_whole(py::object self, const std::string &column, const std::string &table,
                      py::object memory_name, const char *failure_prefix) {
  try {
    auto conn = open_store(self);
    return load_json_row(
        *conn, "SELECT " + column + " FROM " + table + " WHERE memory_name = ? AND is_active = 1",
        memory_name);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line(failure_prefix + error_text(e));
    return py::none();
  }
}

void save_accurate_cache_dict(py::object self, py::object memory_name, py::object payload,
                              py::object /*model_type: the table has no such column*/) {
  save_whole(
      self, "accurate_cache_storage", "memory_name, cache, is_active",
      [&](const py::object &text) {
        return Params{param(memory_name, 1), param(text, 2), SqlValue::integer(1)};
      },
      memory_name, payload, "|| Accurate cache saved!", "[-] Cant save accurate cache memory due to: ");
}

void save_nodes_dict(py::object self, py::object memory_name, py::object node_memory,
                     py::object node_id, py::object model_type) {
  save_whole(
      self, "node_storage", "memory_name, model_type, node_data, node_id, is_active",
      [&](const py::object &text) {
        return Params{param(memory_name, 1), param(model_type, 2), param(text, 3),
                      param(node_id, 4), SqlValue::integer(1)};
      },
      memory_name, node_memory, "[||] Node data dictionary saved!",
      "[-] Cant save Node memory due to: ");
}

void save_peer_needs_dict(py::object self, py::object memory_name, py::object model_dict,
                          py::object target_pred, py::object agent_id, py::object model_type) {
  auto conn = open_store(self);
  py::object attn = json_dumps(model_dict);
  py::object target = json_dumps(target_pred);
  py::object ids = json_dumps(agent_id);
  try {
    versioned_insert(*conn, "agent_attn_storage",
                     "memory_name, model_type, model_attn_data, model_target_pred, agent_id, is_active",
                     {param(memory_name, 1), param(model_type, 2), param(attn, 3), param(target, 4),
                      param(ids, 5), SqlValue::integer(1)},
                     memory_name);
    conn->close();
    print_line("|| Peer data Needs dictionary saved!");
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[-] Cant save model memory due to: " + error_text(e));
  }
}

// The ids to exclude, each bound once in first-seen order: repeating an id
// changes nothing in a NOT IN list, and the id history grows by one on every
// hybrid prediction, far past SQLite's limit on bound parameters. A None id
// is left out: no stored text equals it, and a NULL inside NOT IN would make
// the test unknown for every row, so that nothing could ever be read.
Params distinct_ids(py::handle agent_id) {
  if (!PyList_Check(agent_id.ptr())) {
    std::string name = py::str(py::type::of(agent_id).attr("__name__"));
    std::string msg = py::isinstance<py::iterable>(agent_id)
                          ? "can only concatenate list (not \"" + name + "\") to list"
                          : "'" + name + "' object is not iterable";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
  }
  Params ids;
  std::unordered_set<std::string> seen;
  int index = 1;
  for (py::handle id : agent_id) {
    SqlValue v = param(id, ++index);
    if (v.kind == SqlValue::Kind::Null) continue;
    // Two ids are the same parameter when they bind the very same value.
    std::string key(1, static_cast<char>(v.kind));
    if (v.kind == SqlValue::Kind::Int) key.append(reinterpret_cast<const char *>(&v.i), sizeof v.i);
    if (v.kind == SqlValue::Kind::Real) key.append(reinterpret_cast<const char *>(&v.d), sizeof v.d);
    key += v.s;
    if (seen.insert(std::move(key)).second) ids.push_back(std::move(v));
  }
  return ids;
}

py::object load_peer_request_dict(py::object self, py::object memory_name, py::object agent_id) {
  print_line("|| Peer request with Agent");
  try {
    auto conn = open_store(self);
    Params ids = distinct_ids(agent_id);
    std::string marks;
    for (size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ",?";
    Params params{param(memory_name, 1)};
    params.insert(params.end(), std::make_move_iterator(ids.begin()),
                  std::make_move_iterator(ids.end()));
    auto row = conn->first_row(
        "SELECT model_attn_data, model_target_pred FROM agent_attn_storage "
        "WHERE memory_name = ? AND is_active = 1 AND agent_id NOT IN (" + marks + ")",
        params);
    conn->close();
    py::object fetched = py::none();
    if (row) fetched = py::make_tuple(to_py((*row)[0]), to_py((*row)[1]));
    print_line("|| Retrieved Peer Request memory: " + text_of(memory_name) +
               " for agent_id: " + text_of(agent_id) + ": result: " + text_of(fetched));
    if (!row) return py::make_tuple(py::none(), py::none());
    py::object first = json_loads(fetched[py::int_(0)]);
    py::object second = json_loads(fetched[py::int_(1)]);
    return py::make_tuple(first, second);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("|| Cant load peer request memory due to: " + error_text(e));
    return py::make_tuple(py::none(), py::none());
  }
}

}  // namespace

void bind_records(StoreClass &cls) {
  cls.def("save_accurate_cache_dict", &save_accurate_cache_dict, py::arg("memory_name"),
          py::arg("payload"), py::arg("model_type") = "Pipeline");
  cls.def("load_accurate_cache",
          [](py::object self, py::object memory_name) {
            return load_whole(self, "cache", "accurate_cache_storage", memory_name,
                              "[!] Error handling cache dict: ");
          },
          py::arg("memory_name"));
  cls.def("save_nodes_dict", &save_nodes_dict, py::arg("memory_name"), py::arg("node_memory"),
          py::arg("node_id"), py::arg("model_type") = "Node");
  cls.def("_load_node_dict",
          [](py::object self, py::object memory_name) {
            return load_whole(self, "node_data", "node_storage", memory_name,
                              "[!] Error handling node dict: ");
          },
          py::arg("memory_name"));
  cls.def("save_peer_needs_dict", &save_peer_needs_dict, py::arg("memory_name"),
          py::arg("model_dict"), py::arg("target_pred"), py::arg("agent_id"),
          py::arg("model_type") = "Pipeline");
  cls.def("load_peer_request_dict", &load_peer_request_dict, py::arg("memory_name"),
          py::arg("agent_id"));
}

}  // namespace vt::store
