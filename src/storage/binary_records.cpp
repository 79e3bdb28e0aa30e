// Records of `model_storage` outside the memory dictionaries: a model object
// kept as joblib bytes in `model_binary`, and a whole pipeline dictionary
// with the list of its components in `metadata`.
#include "core/console.hpp"
#include "core/module.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

py::handle bytes_io() { return VT_CACHED(py::module_::import("io").attr("BytesIO")); }

// The row id, or None after a failure, which goes to the module logger only.
py::object save_model_binary(py::object self, py::object model_object, py::object memory_name,
                             py::object model_type) {
  // result stays None unless the commit succeeds, and None is also what any reported failure
  // returns.
  py::object result = py::none();
  try {
    // The same open rule as every reader, so `load_model_binary` sees the row.
    auto conn = open_store(self);
    py::object buffer = bytes_io()();
    // joblib writes the model into the in-memory buffer, whose bytes fill the model_binary column.
    py::module_::import("joblib").attr("dump")(model_object, buffer);
    py::bytes data = buffer.attr("getvalue")();
    try {
      // The insert and the deactivation share one transaction, so a failure in either rolls both
      // back before the error reaches the outer handler.
      conn->begin();
      conn->run(
          "INSERT INTO model_storage (memory_name, model_type, model_binary, is_active) "
          "VALUES (?, ?, ?, ?)",
          {param(memory_name, 1), param(model_type, 2), param(data, 3), SqlValue::integer(1)});
      long long row_id = conn->last_insert_rowid();
      // Inside this statement, SQLite's last_insert_rowid() still names the row just inserted,
      // because an UPDATE does not change it. So every older active row of this name is switched
      // off and the new one is kept.
      conn->run(
          "UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
          "AND id != last_insert_rowid()",
          {param(memory_name, 1)});
      conn->commit();
      result = py::int_(row_id);
    } catch (py::error_already_set &) {
      conn->rollback();
      throw;
    }
    print_line("\u2705 Memory '" + text_of(memory_name) + "' saved as binary (ID: " + text_of(result) +
               ")");
  } catch (py::error_already_set &e) {
    // Errors that vt::is_exception rejects propagate. The rest are logged rather than printed and
    // give None.
    if (!is_exception(e)) throw;
    vt::logger().attr("error")(py::str("[-] Error handling: " + error_text(e)));
    return py::none();
  }
  return result;
}

py::object load_model_binary(py::object self, py::object memory_name) {
  auto conn = open_store(self);
  // With no ORDER BY, when several rows of the name are active, the one returned is whichever the
  // query yields first.
  auto row = conn->first_row(
      "SELECT model_binary FROM model_storage WHERE memory_name = ? AND is_active = 1",
      {param(memory_name, 1)});
  conn->close();
  if (!row) return py::none();
  // The stored bytes are wrapped in a BytesIO so joblib.load can read them as a file.
  return py::module_::import("joblib").attr("load")(bytes_io()(to_py((*row)[0])));
}

py::object save_complete_pipeline(py::object self, py::object pipeline_name,
                                  py::object pipeline_dict) {
  auto conn = open_store(self);
  py::object model_data = json_dumps(pipeline_dict);
  py::dict meta;
  // The metadata lists the pipeline's top-level keys in dict order.
  meta["components"] = py::list(pipeline_dict.attr("keys")());
  py::object metadata = json_dumps_plain(meta);
  long long row_id = 0;
  try {
    conn->begin();
    // model_type is fixed to "pipeline", and older active rows of this name are not switched off
    // here.
    conn->run(
        "INSERT INTO model_storage (memory_name, model_type, model_data, metadata, is_active) "
        "VALUES (?, ?, ?, ?, ?)",
        {param(pipeline_name, 1), SqlValue::text("pipeline"), param(model_data, 3),
         param(metadata, 4), SqlValue::integer(1)});
    conn->commit();
    // last_insert_rowid belongs to the connection, so reading it after the commit still gives the
    // new row.
    row_id = conn->last_insert_rowid();
  } catch (py::error_already_set &) {
    conn->rollback();
    throw;
  }
  conn->close();
  print_line("\u2705 Integrated pipeline '" + text_of(pipeline_name) + "' saved");
  return py::int_(row_id);
}

}  // namespace

void bind_binary(StoreClass &cls) {
  cls.def("save_model_binary", &save_model_binary, py::arg("model_object"), py::arg("memory_name"),
          py::arg("model_type") = "mlp");
  cls.def("load_model_binary", &load_model_binary, py::arg("memory_name"));
  cls.def("save_complete_pipeline", &save_complete_pipeline, py::arg("pipeline_name"),
          py::arg("pipeline_dict"));
}

}  // namespace vt::store
