// A thin layer over the SQLite C API for the memory store.
//
// Every call into SQLite (open, prepare, bind, step, finalize, close) runs
// with the GIL released, so a connection waiting on another connection's lock
// never blocks the interpreter. Python values are turned into plain C++
// values before the GIL is released and back into Python objects after it is
// taken again. Failures are raised as the `sqlite3` module's exception
// classes, chosen by result code the way that module chooses them, with
// SQLite's own message.
#pragma once
#include <pybind11/pybind11.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::store {
namespace py = pybind11;

// One bound parameter or one column value.
struct SqlValue {
  enum class Kind { Null, Int, Real, Text, Blob };
  Kind kind = Kind::Null;
  long long i = 0;
  double d = 0.0;
  std::string s;  // text (UTF-8) or blob bytes

  static SqlValue null() { return {}; }
  static SqlValue integer(long long v) {
    SqlValue x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static SqlValue real(double v) {
    SqlValue x;
    x.kind = Kind::Real;
    x.d = v;
    return x;
  }
  static SqlValue text(std::string v) {
    SqlValue x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static SqlValue blob(std::string v) {
    SqlValue x;
    x.kind = Kind::Blob;
    x.s = std::move(v);
    return x;
  }
};
using Row = std::vector<SqlValue>;
using Params = std::vector<SqlValue>;

// A Python value adapted as the sqlite3 module adapts it: None, int (bool
// included), float, str and bytes-like objects. `index` is the 1-based
// parameter number used in the error for any other type.
SqlValue to_sql(py::handle value, int index);
// A column value as the sqlite3 module returns it: None, int, float, str, bytes.
py::object to_py(const SqlValue &value);

// Raise the sqlite3 exception class for a primary result code.
[[noreturn]] void raise_sqlite(int rc, const std::string &message);
// The sqlite3 module's exception classes.
py::object sqlite_error_class(const char *name);

// One SQLite connection, closed (and any open transaction rolled back) when
// the object goes away.
class Connection {
 public:
  // Opens `path` (str, bytes or path-like, like sqlite3.connect) for reading
  // and writing, creating the file when missing, with a 5000 ms busy time-out.
  explicit Connection(py::handle path);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Run a statement; no rows are kept.
  void run(const std::string &sql, const Params &params = {});
  // Run a statement and return its first row, if any.
  std::optional<Row> first_row(const std::string &sql, const Params &params = {});

  void begin();     // BEGIN IMMEDIATE: take the write lock before the first write
  void commit();
  void rollback();  // never raises; a no-op outside a transaction
  long long last_insert_rowid();
  void close();

 private:
  sqlite3 *db_ = nullptr;
};

}  // namespace vt::store
