// Model weights in `weight_storage`: the LSTM record (JSON text, model type
// "Pipeline" from the training road) and the Transformer archive (numpy's
// compressed .npz bytes, model type "transformer"), their readers, and the
// restore into the pipeline's live models.
#include "core/console.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

// The Transformer arrays kept in the archive, in archive order.
const char *const kTransformerArrays[] = {
    "token_embedding", "pos_embedding", "W_q",       "W_k",       "W_v",       "W_q_fixed",
    "W_k_fixed",       "W_v_fixed",     "W_o",       "ffn1",      "ffn2",      "ln1_scale",
    "ln1_shift",       "ln2_scale",     "ln2_shift", "output",    "output_bias"};

py::object np() { return py::module_::import("numpy"); }
py::handle bytes_io() { return VT_CACHED(py::module_::import("io").attr("BytesIO")); }

// The two Transformer-weight methods take only an exact `str` name.
void require_str(py::handle name) {
  // An exact check, so a str subclass is rejected too, with a TypeError naming the received type.
  if (PyUnicode_CheckExact(name.ptr())) return;
  std::string got = py::str(py::type::of(name).attr("__name__"));
  PyErr_SetString(PyExc_TypeError,
                  ("Argument 'memory_name' has incorrect type (expected str, got " + got + ")").c_str());
  throw py::error_already_set();
}

// Builds the JSON-ready LSTM record: arrays become nested lists via tolist, Wy may be None, and
// the engine's calibration values are copied as they are.
py::object lstm_record(py::handle pipeline) {
  py::object net = pipeline.attr("network_model");
  py::object cell = net.attr("cell");
  py::dict record;
  record["lstm_W"] = cell.attr("W").attr("tolist")();
  record["lstm_b"] = cell.attr("b").attr("tolist")();
  py::object wy = net.attr("Wy");
  record["Wy"] = wy.is_none() ? py::none() : wy.attr("tolist")();
  record["by"] = net.attr("by").attr("tolist")();
  py::object engine = pipeline.attr("lstm_engine");
  record["residual_mean"] = engine.attr("residual_mean");
  record["residual_std"] = engine.attr("residual_std");
  py::object table = engine.attr("quantiles");
  py::dict quantiles;
  // An empty or None table gives an empty dict. Keys become str because JSON object keys are
  // strings: {0.9: (-1.2, 1.3)} is stored as {"0.9": [-1.2, 1.3]}, and restore_lstm turns it back.
  if (py::bool_(table)) {
    for (py::handle item : table.attr("items")()) {
      auto [level, bounds] = unpack2(item);
      quantiles[py::str(level)] = py::list(bounds);
    }
  }
  record["quantiles"] = quantiles;
  record["n_samples"] = engine.attr("n_samples");
  // Read back by load_weights for its closing message.
  record["saved_at"] = now().attr("isoformat")();
  return record;
}

bool save_transformer_weights(py::object self, py::object memory_name) {
  require_str(memory_name);
  py::object tf = self.attr("pipeline").attr("model2");
  // Opened before the native attempt; the connection closes when conn leaves scope, including on
  // the native return.
  auto conn = open_store(self);
  py::object buffer = bytes_io()();
  py::dict arrays;
  for (const char *name : kTransformerArrays) arrays[name] = tf.attr(name);
  // Each array is stored under its own name, the key load_transformer_weights reads back.
  np().attr("savez_compressed")(buffer, **arrays);
  py::bytes blob = buffer.attr("getvalue")();

  if (native_available()) {
    try {
      // On native success SQLite is not written at all.
      native_store().attr("save_transformer_weights")(self.attr("db_path"), memory_name, blob);
      print_line("[||] Transformer weights saved by the native store");
      return true;
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[!] Native store could not save the Transformer weights: " + error_text(e) +
                 " \u2014 SQLite takes over");
    }
  } else {
    print_line("[=] Native store unavailable \u2014 saving the Transformer weights to SQLite");
  }
  try {
    // All three statements share one IMMEDIATE transaction. With an older active archive id 4,
    // inserting id 7 marks 4 inactive and the delete removes it, leaving only 7 for the name.
    conn->begin();
    conn->run(
        "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, ?)",
        {param(memory_name, 1), SqlValue::text("transformer"), param(blob, 3), SqlValue::integer(1)});
    // last_insert_rowid() is the SQL function on this same connection, so the row just inserted is
    // spared.
    conn->run(
        "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
        "AND model_type = 'transformer' AND id != last_insert_rowid()",
        {param(memory_name, 1)});
    conn->run(
        "DELETE FROM weight_storage WHERE memory_name = ? AND model_type = 'transformer' "
        "AND is_active = 0",
        {param(memory_name, 1)});
    conn->commit();
    print_line("[||] Transformer weights saved!");
    return true;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Transformer weight save failed: " + error_text(e));
    // Rolls back only if the transaction is still open, and reports failure as False instead of
    // raising.
    conn->rollback();
    return false;
  }
}

void save_weights(py::object self, py::object memory_name, py::object model_type) {
  auto conn = open_store(self);
  // Serialized before either road, so both store the same JSON text.
  py::object text = json_dumps(lstm_record(self.attr("pipeline")));

  bool saved_natively = false;
  if (native_available()) {
    try {
      native_store().attr("save_lstm_weights")(self.attr("db_path"), memory_name, text);
      print_line("[||] LSTM weights saved by the native store");
      saved_natively = true;
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[!] Native store could not save the LSTM weights: " + error_text(e) +
                 " \u2014 SQLite takes over");
    }
  } else {
    print_line("[=] Native store unavailable \u2014 saving the LSTM weights to SQLite");
  }
  try {
    if (!saved_natively) {
      conn->begin();
      // model_type is stored as given; with the default None it is bound as NULL, which the
      // null-safe IS NOT below still treats as non-transformer.
      conn->run(
          "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) "
          "VALUES (?, ?, ?, ?)",
          {param(memory_name, 1), param(model_type, 2), param(text, 3), SqlValue::integer(1)});
      // The previous Transformer archive stays active until a new one is stored.
      conn->run(
          "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
          "AND model_type IS NOT 'transformer' AND id != last_insert_rowid()",
          {param(memory_name, 1)});
      // Only rows typed 'Pipeline' are deleted; deactivated rows of any other non-transformer type
      // stay in the table.
      conn->run(
          "DELETE FROM weight_storage WHERE memory_name = ? AND model_type = 'Pipeline' "
          "AND is_active = 0",
          {param(memory_name, 1)});
      conn->commit();
    }
    // Closed before the Transformer save opens its own connection. After this the rollback in the
    // handler does nothing, so an LSTM record already committed stays.
    conn->close();
    // The Transformer save follows on both roads; the closing line belongs to
    // the SQLite road, and only once the archive is stored.
    bool archive_saved = py::bool_(self.attr("save_transformer_weights")(memory_name));
    if (archive_saved && !saved_natively) print_line("[||] All Weights dictionary saved!");
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    conn->rollback();
    print_line("[-] Cant save Weights due to: " + error_text(e));
  }
}

// Restore the LSTM part of a record; the engine's calibration only when the
// pipeline has an engine yet.
void restore_lstm(py::handle pipeline, py::handle record) {
  // Keys missing from the record come back as None from get.
  py::object array = np().attr("array");
  py::object get = record.attr("get");
  py::object net = pipeline.attr("network_model");
  net.attr("cell").attr("W") = array(get("lstm_W"));
  net.attr("cell").attr("b") = array(get("lstm_b"));
  py::object wy = get("Wy");
  // A falsy Wy, None or an empty list, restores as None.
  net.attr("Wy") = py::bool_(wy) ? array(wy) : py::none();
  net.attr("by") = array(get("by"));

  py::object engine = pipeline.attr("lstm_engine");
  if (engine.is_none()) {
    print_line("[=] No LSTM engine yet \u2014 its calibration is not restored");
    return;
  }
  // The defaults 0.0 and 1.0 apply when the record lacks these keys.
  engine.attr("residual_mean") = get("residual_mean", 0.0);
  engine.attr("residual_std") = get("residual_std", 1.0);
  // A fresh sentinel tells a missing n_samples from a stored None, so the engine's value is kept
  // only when the key is absent.
  py::object missing = py::module_::import("builtins").attr("object")();
  py::object n_samples = get("n_samples", missing);
  if (!n_samples.is(missing)) engine.attr("n_samples") = n_samples;
  py::dict quantiles;
  // Reverses lstm_record's conversion: {"0.9": [-1.2, 1.3]} becomes {0.9: (-1.2, 1.3)}; a level
  // that is not numeric raises.
  for (py::handle item : get("quantiles", py::dict()).attr("items")()) {
    auto [level, bounds] = unpack2(item);
    quantiles[py::float_(level)] = py::tuple(bounds);
  }
  engine.attr("quantiles") = quantiles;
}

py::object load_weights(py::object self, py::object memory_name) {
  py::object result;
  if (native_available()) {
    try {
      // The result is parsed below only when it is a str.
      result = native_store().attr("load_lstm_weights")(self.attr("db_path"), memory_name);
      print_line("[+] LSTM weights loaded through the native store");
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      // Errors of the native road fall back to SQLite through weight_retrieval, looked up on self
      // so an override is used.
      result = self.attr("weight_retrieval")(memory_name);
      print_line("[=] Cant load LSTM Weights due to: " + error_text(e) +
                 " \u2014 using SQLite as the fallback");
    }
  } else {
    result = self.attr("weight_retrieval")(memory_name);
  }
  // An empty or None result returns False; every other path returns None, failures included.
  if (!py::bool_(result)) {
    print_line("[=] No saved weights for " + text_of(memory_name));
    return py::bool_(false);
  }
  try {
    if (PyUnicode_Check(result.ptr())) result = json_loads(result);
    py::object pipeline = self.attr("pipeline");
    restore_lstm(pipeline, result);
    // Its False is printed but does not undo the LSTM restore already done.
    py::object tf_loaded = self.attr("load_transformer_weights")(memory_name);
    print_line("[=] Transformer weights loaded: " + text_of(tf_loaded));
    if (py::bool_(tf_loaded))
      print_line("[=] All Weights loaded for " + text_of(memory_name) + "  (saved at " +
                 text_of(result.attr("get")("saved_at", "unknown")) + ")");
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Cant load any Weights due to: " + error_text(e));
    // The traceback may be absent, so None is passed in its place.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
  }
  return py::none();
}

py::object open_archive(py::handle raw) {
  // bytes() copies whatever buffer the native store or the column hands back, so BytesIO gets
  // plain bytes; allow_pickle=False refuses object arrays.
  py::object data = py::module_::import("builtins").attr("bytes")(raw);
  return np().attr("load")(bytes_io()(data), py::arg("allow_pickle") = false);
}

bool load_transformer_weights(py::object self, py::object memory_name) {
  require_str(memory_name);
  auto conn = open_store(self);
  try {
    py::object archive;
    if (native_available()) {
      try {
        archive = open_archive(
            native_store().attr("load_transformer_weights")(self.attr("db_path"), memory_name));
        print_line("[+] Transformer weight data loaded through the native store");
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        // Reset to a null handle so the check below falls to SQLite.
        archive = py::object();
        print_line("[=] Cant load Transformer weights: " + error_text(e) +
                   " \u2014 SQLite handles the weights");
      }
    }
    // True both when the native store is unavailable and after its failure.
    if (!archive) {
      auto row = conn->first_row(
          "SELECT weights FROM weight_storage WHERE memory_name = ? AND model_type = 'transformer' "
          "AND is_active = 1 ORDER BY id DESC LIMIT 1",
          {param(memory_name, 1)});
      if (!row) {
        print_line("[=] No saved transformer weights for " + text_of(memory_name));
        // The connection closes as conn leaves scope.
        return false;
      }
      archive = open_archive(to_py((*row)[0]));
    }
    // The archive reads from its in-memory buffer, so the connection is no longer needed.
    conn->close();
    py::object tf = self.attr("pipeline").attr("model2");
    // A name missing from the archive raises here; arrays assigned before it stay, and the method
    // returns False.
    for (const char *name : kTransformerArrays) tf.attr(name) = archive[py::str(name)];
    print_line("[||] Transformer weights loaded!");
    return true;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Transformer weight load failed: " + error_text(e));
    return false;
  }
}

// The newest active LSTM record of the name. Transformer archives share the
// table but are not JSON, so they are left out here.
py::object load_weight_record(py::object self, py::object memory_name, py::object /*type*/) {
  // The type argument is ignored; IS NOT also selects rows whose model_type is NULL.
  try {
    auto conn = open_store(self);
    return load_json_row(*conn,
                         "SELECT weights FROM weight_storage WHERE memory_name = ? AND "
                         "is_active = 1 AND model_type IS NOT 'transformer' ORDER BY id DESC LIMIT 1",
                         memory_name);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Error handling Weight dict: " + error_text(e));
    return py::none();
  }
}

py::object weight_retrieval(py::object self, py::object memory_name, py::object type,
                            py::object verbose) {
  // Goes through self._load_weights so the read can be overridden; data is the parsed JSON record
  // or None.
  py::object data = self.attr("_load_weights")(memory_name, type);
  if (data.is_none()) {
    print_line("[-] No Saved Weight found: " + text_of(memory_name));
    return py::none();
  }
  // The parsed record is passed on with the 'firstpass' type function and no second data set.
  return convertables_utility(self, memory_name, data, py::none(), py::str("firstpass"), verbose);
}

}  // namespace

void bind_weights(StoreClass &cls) {
  cls.def("save_weights", &save_weights, py::arg("memory_name"), py::arg("model_type") = py::none());
  cls.def("save_transformer_weights", &save_transformer_weights, py::arg("memory_name"));
  cls.def("load_weights", &load_weights, py::arg("memory_name"));
  cls.def("load_transformer_weights", &load_transformer_weights, py::arg("memory_name"));
  // memory_name defaults to None here, unlike in the other weight methods.
  cls.def("weight_retrieval", &weight_retrieval, py::arg("memory_name") = py::none(),
          py::arg("type") = py::none(), py::arg("verbose") = false);
  cls.def("_load_weights", &load_weight_record, py::arg("memory_name"), py::arg("type") = py::none());
}

}  // namespace vt::store
