// Memory dictionaries: the pipeline's prediction memory (`model_storage`) and
// the ensemble's attention memory (`model_attn_storage`), their repair on
// load, the general reader `memory_retrieval` and `fix_corrupted_memory`.
#include "core/console.hpp"
#include "storage/store.hpp"

namespace vt::store {
namespace {

bool equals_word(py::handle value, const char *word) {
  return py::str(word).equal(value);  // Python `==`, so any kind of value may be compared
}

py::object validate_and_repair(py::object self, py::object data, py::object memory_name);

py::object save_model_dict(py::object self, py::object memory_name, py::object model_dict,
                           py::object type, py::object model_type) {
  auto conn = open_store(self);
  // Needs self.pipeline: its sanitizer runs first, then arrays become lists, then the result
  // becomes JSON text.
  py::object sanitized = self.attr("pipeline").attr("_sanitize_for_storage")(model_dict);
  py::object text = json_dumps(prepare_for_serialization(sanitized));

  bool stored = false;
  py::object result = py::none();
  // After a native save the SQLite road is skipped and result stays None. So the call returns
  // None, and the success line carries no row id.
  if (native_available()) {
    try {
      native_store().attr("save_pipelines_dict")(self.attr("db_path"), memory_name, model_type, text);
      print_line("[=] Pipelines dictionary saved by the native store");
      stored = true;
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[!] Cant save Pipelines dictionary due to: " + error_text(e));
    }
  }
  if (!stored) {
    // SQLite road: without the native store, and after its failure, so that
    // a memory is never dropped.
    const std::string table =
        equals_word(type, "Transformer") ? "model_attn_storage" : "model_storage";
    long long row_id = 0;
    bool written = false;
    try {
      conn->begin();
      // The table name is always one of the two fixed strings above, never caller text.
      conn->run("INSERT INTO " + table +
                    " (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)",
                {param(memory_name, 1), param(model_type, 2), param(text, 3), SqlValue::integer(1)});
      row_id = conn->last_insert_rowid();
      // Rows already inactive are left alone rather than rewritten on every save.
      conn->run("UPDATE " + table +
                    " SET is_active = 0 WHERE memory_name = ? AND is_active = 1"
                    " AND id != last_insert_rowid()",
                {param(memory_name, 1)});
      // The flag moves the commit outside the handler that reports statement errors.
      written = true;
    } catch (py::error_already_set &e) {
      // A failed statement is rolled back and reported, and the call then returns None.
      if (!is_exception(e)) throw;
      conn->rollback();
      print_line("[-] Cant save model memory due to: " + error_text(e));
    }
    if (written) {
      // Only the two statements report and go on; a commit that fails (a
      // database still locked after the busy wait) raises to the caller, with
      // nothing written.
      try {
        conn->commit();
      } catch (py::error_already_set &) {
        conn->rollback();
        throw;
      }
      result = py::int_(row_id);
      stored = true;
    }
  }
  conn->close();
  if (stored)
    print_line("\u2705 Memory '" + text_of(memory_name) + "' saved as dict (ID: " + text_of(result) +
               ")");
  return result;
}

py::object load_model_dict(py::object self, py::object memory_name) {
  if (native_available()) {
    try {
      py::object num_classes = self.attr("pipeline").attr("_get_num_classes")();
      // A falsy class count, such as None or 0, is sent as 0.
      if (!py::bool_(num_classes)) num_classes = py::int_(0);
      py::object answer = native_store().attr("load_and_validate_model_dict")(
          self.attr("db_path"), memory_name, num_classes);
      // None from the native store means no memory and is final; the SQLite road is not tried.
      if (answer.is_none()) return py::none();
      return validate_and_repair(self, json_loads(answer), memory_name);
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      print_line("[!] Native store could not load the model dictionary: " + error_text(e));
    }
  }
  try {
    auto conn = open_store(self);
    // Takes the newest active row by id, in case several are active.
    auto row = conn->first_row(
        "SELECT model_data FROM model_storage WHERE memory_name = ? AND is_active = 1 "
        "ORDER BY id DESC LIMIT 1",
        {param(memory_name, 1)});
    conn->close();
    if (!row) return py::none();
    return validate_and_repair(self, json_loads(to_py((*row)[0])), memory_name);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Error loading model dict: " + error_text(e));
    return py::none();
  }
}

py::object load_transformer_dict(py::object self, py::object memory_name) {
  try {
    auto conn = open_store(self);
    // The connection is opened before the native attempt, so a failure to open is reported even
    // when the native store would have answered.
    if (native_available()) {
      try {
        py::object answer =
            native_store().attr("load_attention_dict")(self.attr("db_path"), memory_name);
        print_line("[+] Transformer attention loaded by the native store");
        // The native answer is returned without validate_and_repair, unlike in load_model_dict.
        return answer;
      } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        print_line("[=]: " + error_text(e) +
                   " \u2014 loading the Transformer attention from the SQLite database instead");
      }
    }
    return load_json_row(
        *conn, "SELECT model_data FROM model_attn_storage WHERE memory_name = ? AND is_active = 1",
        memory_name);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Error handling attention dict: " + error_text(e));
    return py::none();
  }
}

// np.asarray(value), or a null object when numpy gives the value no array
// form (irregular nesting).
py::handle numpy_module() { return VT_CACHED(py::module_::import("numpy")); }

py::object array_form(py::handle value) {
  py::object asarray = numpy_module().attr("asarray");
  // Calling through the C API lets a ValueError be cleared and turned into a null object without a
  // C++ exception. Other errors are rethrown.
  PyObject *arr = PyObject_CallOneArg(asarray.ptr(), value.ptr());
  if (arr != nullptr) return py::reinterpret_steal<py::object>(arr);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

bool is_number_item(py::handle x) {
  // int and float, their subclasses included: bool and numpy's float64 count,
  // numpy's float32 and integer scalars do not.
  return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr());
}

py::object validate_and_repair(py::object self, py::object data, py::object /*memory_name*/) {
  if (data.is_none()) return py::dict();
  py::object num_classes = py::int_(0);
  try {
    py::object pipeline = py::getattr(self, "pipeline", py::none());
    if (!pipeline.is_none()) {
      // When a pipeline attribute exists, it alone decides the count; the dict scan runs only
      // without one.
      num_classes = pipeline.attr("_get_num_classes")();
    } else if (PyDict_Check(data.ptr())) {
      // A value numpy gives no array form (an [input, output] pair) ends the
      // search here, with the line below and no class count.
      for (py::handle value : data.attr("values")()) {
        if (!PyList_Check(value.ptr()) && !is_ndarray(value)) continue;
        py::object arr = numpy_module().attr("asarray")(value);
        // For example, with {"w": [0.2, 0.8]} the first 1-d value sets the count to 2.
        if (py::int_(1).equal(arr.attr("ndim"))) {
          num_classes = py::int_(py::len(value));
          break;
        }
      }
    }
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Could not determine num_classes: " + error_text(e));
    num_classes = py::int_(0);
  }
  const py::int_ zero(0);
  // The length checks below apply only when the count is positive.
  bool have_classes = num_classes > zero;

  if (PyList_Check(data.ptr()) && py::len(data) > 0) {
    py::list items = py::reinterpret_borrow<py::list>(data);
    py::int_ length(items.size());
    // A list whose length differs from the count is dropped entirely. With 3 classes, a 4-item
    // list gives an empty dict.
    if (have_classes && length.not_equal(num_classes)) {
      print_line("[!] Shape mismatch: got " + text_of(length) + ", expected " + text_of(num_classes) +
                 " \u2014 repairing");
      return py::dict();
    }
    bool numeric = true;
    // Only the first ten items are checked. [0.1, 0.9] with 2 classes becomes {"_cached_probs":
    // float64 array}.
    for (size_t i = 0; i < items.size() && i < 10; ++i) {
      if (!is_number_item(items[i])) {
        numeric = false;
        break;
      }
    }
    if (numeric) {
      print_line("[!] List appears to be probabilities, wrapping");
      py::dict out;
      out["_cached_probs"] =
          numpy_module().attr("array")(data, py::arg("dtype") = numpy_module().attr("float64"));
      return out;
    }
  }
  // Other non-dicts, including empty lists and lists that do not start with numbers, are returned
  // unchanged.
  if (!PyDict_Check(data.ptr())) return data;

  py::dict out;
  for (py::handle item : data.attr("items")()) {
    auto [key, value] = unpack2(item);
    if (PyList_Check(value.ptr())) {
      // A value without an array form (an [input, output] pair of unequal
      // parts, as every pipeline memory entry is) is kept as parsed.
      py::object arr = array_form(value);
      if (arr) {
        py::object ndim = arr.attr("ndim");
        // More than two axes marks the value as corrupt and drops its key.
        if (ndim > py::int_(2)) {
          print_line("[!] Corrupted value for key " + text_of(key) + " (ndim=" + text_of(ndim) +
                     "), removing");
          continue;
        }
        py::int_ length(py::len(value));
        // A 1-d list survives when its length equals the count or twice the count. With 3 classes,
        // lengths 3 and 6 stay and 4 is removed. 2-d values get no length check.
        if (have_classes && ndim.equal(py::int_(1)) && length.not_equal(num_classes) &&
            length.not_equal(num_classes * py::int_(2))) {
          print_line("[!] Suspicious shape for key " + text_of(key) + ": " +
                     text_of(arr.attr("shape")) + ", expected " + text_of(num_classes) +
                     " \u2014 removing");
          continue;
        }
      }
    }
    // None values are dropped, whatever their key.
    if (value.is_none()) continue;
    out[key] = value;
  }
  return out;
}

py::object memory_retrieval(py::object self, py::object memory_name, py::object type_func,
                            py::object verbose) {
  py::object data;
  // type_func is compared with Python ==, so any object may be passed; None falls through to the
  // model dictionary.
  if (equals_word(type_func, "Transformer")) {
    data = self.attr("load_transformer_dict")(memory_name);
  } else if (equals_word(type_func, "Peer")) {
    auto [first, second] =
        unpack2(self.attr("load_peer_request_dict")(memory_name, self.attr("id_history")));
    auto [result, result2] = unpack2(
        convertables_utility(self, memory_name, first, second, py::str("TwoPass"), verbose));
    return py::make_tuple(result, result2);
  } else if (equals_word(type_func, "Node")) {
    data = self.attr("_load_node_dict")(memory_name);
  } else {
    data = self.attr("load_model_dict")(memory_name);
  }
  if (data.is_none()) {
    print_line("[-] No memory found: " + text_of(memory_name));
    // No memory gives an empty dict, not None.
    return py::dict();
  }
  // data2 is None here, so convertables_utility returns the single result, not a tuple.
  return convertables_utility(self, memory_name, data, py::none(), type_func, verbose);
}

void fix_corrupted_memory(py::object self, py::object memory_name) {
  try {
    // Rows are only marked inactive, so the readers in this document, which filter on is_active =
    // 1, find nothing while the rows stay in both tables.
    auto conn = open_store(self);
    try {
      // Both tables change in one transaction. A failure rolls both back and is then reported, not
      // raised.
      conn->begin();
      conn->run("UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1",
                {param(memory_name, 1)});
      conn->run(
          "UPDATE model_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1",
          {param(memory_name, 1)});
      conn->commit();
    } catch (py::error_already_set &) {
      conn->rollback();
      throw;
    }
    conn->close();
    print_line("[\u2705] Cleared corrupted memory for " + text_of(memory_name));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    print_line("[!] Failed to clear memory: " + error_text(e));
  }
}

}  // namespace

void bind_memory_dicts(StoreClass &cls) {
  cls.def("save_model_dict", &save_model_dict, py::arg("memory_name"), py::arg("model_dict"),
          py::arg("type") = py::none(), py::arg("model_type") = "mlp");
  cls.def("load_model_dict", &load_model_dict, py::arg("memory_name"));
  cls.def("load_transformer_dict", &load_transformer_dict, py::arg("memory_name"));
  cls.def("_validate_and_repair", &validate_and_repair, py::arg("data"),
          py::arg("memory_name") = py::none());
  cls.def("memory_retrieval", &memory_retrieval, py::arg("memory_name") = py::none(),
          py::arg("type_func") = py::none(), py::arg("verbose") = false);
  cls.def("fix_corrupted_memory", &fix_corrupted_memory, py::arg("memory_name"));
}

}  // namespace vt::store
