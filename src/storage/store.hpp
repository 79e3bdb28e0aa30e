// Shared pieces of the memory store (`ModelStorage`): the open rule, the
// native-store switch, the Python calls that do the byte-exact work, and the
// binding functions of each group of methods.
#pragma once
#include "core/pyinit.hpp"
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "storage/sqlite_db.hpp"

namespace vt::store {
namespace py = pybind11;

// The C++ side of a store: nothing. Its public state (`pipeline`, `db_path`,
// `memory_name`, `id_history`) lives in the instance __dict__, and every
// operation opens and closes its own connection.
struct ModelStorage {};
using StoreClass = py::class_<ModelStorage>;

// A Python object looked up once and kept for the life of the process.
#define VT_CACHED(expr)                                                                       \
  ([]() -> py::handle {                                                                       \
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cached_;           \
    return cached_.call_once_and_store_result([] { return py::object(expr); }).get_stored(); \
  }())

// The open rule: the path from `self.get_database_path()`; when resolving or
// opening it raises anything, the unresolved `self.db_path`. A failure of
// that second open is raised.
std::unique_ptr<Connection> open_store(py::handle self);
// Open a path given as is (the console recovery, a typed path).
std::unique_ptr<Connection> open_path(py::handle path);

// `_NATIVE_STORE_AVAILABLE` as it reads now, and the native store `wc`.
bool native_available();
py::object native_store();

// json.dumps(obj, default=str) / json.dumps(obj) / json.loads(text).
py::object json_dumps(py::handle obj);
py::object json_dumps_plain(py::handle obj);
py::object json_loads(py::handle text);

// str(obj) as UTF-8.
std::string text_of(py::handle obj);

// np.ndarray, isinstance checks of the conversion tables.
py::handle ndarray_type();
bool is_ndarray(py::handle obj);

// datetime.now()
py::object now();

// A SqlValue for a Python value (parameter number `index`, 1-based).
inline SqlValue param(py::handle value, int index) { return to_sql(value, index); }

// The error's text, str(e).
std::string error_text(const py::error_already_set &e);
// True for errors of the Exception family.
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// The single column of the first row `sql` selects for the memory name (its
// one parameter), parsed as JSON, or None when no row matches. The
// connection is closed before the text is parsed.
py::object load_json_row(Connection &conn, const std::string &sql, py::handle memory_name);

// Python's two-name unpacking `a, b = value`, with the interpreter's errors.
std::pair<py::object, py::object> unpack2(py::handle value);

// Binding functions, one per group of methods.
void bind_tables(StoreClass &cls);       // construction, path, tables, existence, agent ids
void bind_conversion(StoreClass &cls);   // value conversion and printed arrays
void bind_memory_dicts(StoreClass &cls); // memory dictionaries and retrieval
void bind_records(StoreClass &cls);      // answer cache, nodes, peer requests
void bind_weights(StoreClass &cls);      // LSTM and Transformer weights
void bind_binary(StoreClass &cls);       // binary and whole-pipeline records

// Conversion entry points shared with the savers and readers.
py::object prepare_for_serialization(py::handle obj);
py::object parse_array_string(py::handle self, py::handle s);
py::object convertables_utility(py::handle self, py::handle memory_name, py::handle data,
                                py::handle data2, py::handle type_func, py::handle verbose);

}  // namespace vt::store

namespace vt::store {
using vt::construct_self;
}  // namespace vt::store
