/*
 * Wraps the SQLite C API for the store. Python values are converted to SqlValue while the GIL is
 * held. Each statement is then prepared, bound, stepped and finalized by execute with the GIL
 * released. The resulting Status becomes a Python exception only after the GIL is taken back.
 * Failures raise the sqlite3 module's exception classes, picked from the primary result code and
 * carrying the full code and its name as attributes. A Connection owns one sqlite3 handle, and
 * close() clears it first, so a later call raises a misuse error, does nothing or returns 0.
 */
#include "storage/sqlite_db.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstring>

namespace vt::store {
namespace {

// Outcome of a GIL-free stretch of SQLite calls.
struct Status {
  // May hold an extended code; a default Status is SQLITE_OK and so means success.
  int rc = SQLITE_OK;
  std::string message;
  // ROW and DONE are normal outcomes of sqlite3_step, so they count as success.
  bool ok() const { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }
};

Status failure(sqlite3 *db, int rc) {
  Status st;
  st.rc = rc;
  // With a handle, the connection's latest message is used; without one only the generic text for
  // the code is available.
  const char *msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  st.message = msg != nullptr ? msg : "";
  return st;
}

// Must run with the GIL held, since raising builds Python objects; callers leave their GIL-free
// block before calling it.
void check(const Status &st) {
  if (!st.ok()) raise_sqlite(st.rc, st.message);
}

// Expects a primary code (the low byte); an unmasked extended code falls to SQLITE_UNKNOWN.
const char *error_name(int primary) {
  switch (primary) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

// The exception class the sqlite3 module raises for a result code.
const char *class_for(int primary) {
  // Codes not listed, such as SQLITE_CORRUPT or SQLITE_NOTADB, fall to the base DatabaseError.
  switch (primary) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return "InternalError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return "OperationalError";
    case SQLITE_TOOBIG: return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return "InterfaceError";
    default: return "DatabaseError";
  }
}

py::handle sqlite3_module() {
  // Imported once per process under a GIL-safe once-guard and kept, so raising an error does not
  // import sqlite3 again.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mod;
  return mod.call_once_and_store_result([] { return py::module_::import("sqlite3"); })
      .get_stored();
}

// Binds positionally from 1 in vector order and stops at the first failing bind, returning its
// code. Text and blob use SQLITE_STATIC, so the strings in params must stay alive until the
// statement is finalized, which execute does before returning.
int bind_all(sqlite3_stmt *stmt, const Params &params) {
  int n = 0;
  for (const SqlValue &v : params) {
    ++n;
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::Kind::Null: rc = sqlite3_bind_null(stmt, n); break;
      case SqlValue::Kind::Int: rc = sqlite3_bind_int64(stmt, n, v.i); break;
      case SqlValue::Kind::Real: rc = sqlite3_bind_double(stmt, n, v.d); break;
      case SqlValue::Kind::Text:
        rc = sqlite3_bind_text64(stmt, n, v.s.data(), v.s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case SqlValue::Kind::Blob:
        rc = sqlite3_bind_blob64(stmt, n, v.s.data(), v.s.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Converts one column of the current row by its storage type; SQLITE_NULL falls to the default and
// becomes Null.
SqlValue column(sqlite3_stmt *stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return SqlValue::integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return SqlValue::real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // Text is fetched before its byte count, so the count describes the UTF-8 form just
      // returned; the explicit length keeps embedded NUL bytes.
      const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
      return SqlValue::text(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto *p = static_cast<const char *>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      // A zero-length blob comes back as a null pointer, so it becomes an empty string instead of
      // being read.
      return SqlValue::blob(p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string());
    }
    default: return SqlValue::null();
  }
}

// Prepare, bind, step (keeping at most one row) and finalize; no GIL needed.
Status execute(sqlite3 *db, const std::string &sql, const Params &params, std::optional<Row> *out) {
  sqlite3_stmt *stmt = nullptr;
  // The length includes the terminating NUL; only the first statement in sql is compiled and any
  // text after it is ignored.
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Status st = failure(db, rc);
    // Finalizing a null statement is a no-op, so this also covers a prepare that left stmt null.
    sqlite3_finalize(stmt);
    return st;
  }
  if (stmt == nullptr) return {};  // empty statement
  rc = bind_all(stmt, params);
  if (rc != SQLITE_OK) {
    Status st = failure(db, rc);
    sqlite3_finalize(stmt);
    return st;
  }
  // With out set, only the first row is read; with out null, the loop below steps through every
  // row so the whole statement runs.
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && out != nullptr) {
    int n = sqlite3_column_count(stmt);
    Row row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(column(stmt, i));
    *out = std::move(row);
  }
  // A statement with more rows than we keep is simply reset by finalize.
  while (rc == SQLITE_ROW && out == nullptr) rc = sqlite3_step(stmt);
  Status st;
  // With out set, rc is still SQLITE_ROW after the first row, which counts as success; a failing
  // step reports the connection's message.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) st = failure(db, rc);
  sqlite3_finalize(stmt);
  return st;
}

}  // namespace

py::object sqlite_error_class(const char *name) { return sqlite3_module().attr(name); }

void raise_sqlite(int rc, const std::string &message) {
  // Extended codes keep the primary code in their low byte: SQLITE_CONSTRAINT_UNIQUE, 2067, masks
  // to 19, giving IntegrityError, name SQLITE_CONSTRAINT and sqlite_errorcode 2067.
  int primary = rc & 0xff;
  py::object cls = sqlite_error_class(class_for(primary));
  py::object exc = cls(py::str(message));
  py::setattr(exc, "sqlite_errorcode", py::int_(rc));
  py::setattr(exc, "sqlite_errorname", py::str(error_name(primary)));
  // The instance becomes the pending error, which error_already_set picks up and pybind11 passes
  // back into Python.
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

SqlValue to_sql(py::handle value, int index) {
  PyObject *v = value.ptr();
  if (v == Py_None) return SqlValue::null();
  // bool passes this check as an int subclass, so True binds as 1.
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Values outside the signed 64-bit range raise OverflowError instead of wrapping.
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw py::error_already_set();
    }
    // -1 is also a valid value, so only a pending error makes it a failure.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return SqlValue::integer(x);
  }
  if (PyFloat_Check(v)) return SqlValue::real(PyFloat_AsDouble(v));
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    // Fails on strings that cannot be UTF-8 encoded, such as ones with lone surrogates; the
    // pending error is rethrown.
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (p == nullptr) throw py::error_already_set();
    return SqlValue::text(std::string(p, static_cast<size_t>(n)));
  }
  // Any buffer exporter (bytes, bytearray, memoryview) is copied and its view released before
  // returning, so the SqlValue owns its bytes.
  if (PyObject_CheckBuffer(v)) {
    Py_buffer view;
    if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string bytes(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return SqlValue::blob(std::move(bytes));
  }
  // Any other type raises sqlite3.ProgrammingError naming the 1-based parameter number and the
  // type.
  std::string type_name = py::str(py::type::of(value).attr("__name__"));
  PyErr_SetObject(sqlite_error_class("ProgrammingError").ptr(),
                  py::str("Error binding parameter " + std::to_string(index) + ": type '" +
                          type_name + "' is not supported")
                      .ptr());
  throw py::error_already_set();
}

py::object to_py(const SqlValue &value) {
  switch (value.kind) {
    case SqlValue::Kind::Null: return py::none();
    case SqlValue::Kind::Int: return py::int_(value.i);
    case SqlValue::Kind::Real: return py::float_(value.d);
    case SqlValue::Kind::Text: {
      // Stored text that is not valid UTF-8 is reported as OperationalError (SQLITE_ERROR), with
      // the decode error discarded.
      PyObject *s = PyUnicode_DecodeUTF8(value.s.data(), static_cast<Py_ssize_t>(value.s.size()),
                                         nullptr);
      if (s == nullptr) {
        PyErr_Clear();
        raise_sqlite(SQLITE_ERROR, "Could not decode to UTF-8 column text");
      }
      return py::reinterpret_steal<py::object>(s);
    }
    case SqlValue::Kind::Blob: return py::bytes(value.s);
  }
  return py::none();
}

Connection::Connection(py::handle path) {
  // str, bytes or path-like, encoded as sqlite3.connect encodes it.
  PyObject *encoded = nullptr;
  // Returns 0 with a pending error for unsupported types; on success encoded is a new bytes
  // reference, taken over on the next line.
  if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
  std::string file = py::reinterpret_steal<py::bytes>(encoded);
  Status st;
  {
    py::gil_scoped_release release;
    // A connection never leaves the operation (and thread) that opened it, so
    // SQLite need not serialise calls on it.
    int rc = sqlite3_open_v2(file.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      // Calls wait up to 5000 ms for another connection's lock before reporting SQLITE_BUSY.
      sqlite3_busy_timeout(db_, 5000);
    } else {
      // SQLite can hand back a handle even when open fails, so its message is read before the
      // handle is closed.
      st = failure(db_, rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }
  // Raised only here, once the GIL is held again.
  check(st);
}

Connection::~Connection() { close(); }

void Connection::close() {
  // A second call, or the destructor after an explicit close, does nothing.
  if (db_ == nullptr) return;
  sqlite3 *db = db_;
  // Cleared before the GIL is released, so the object already reads as closed.
  db_ = nullptr;
  py::gil_scoped_release release;
  sqlite3_close_v2(db);  // rolls back a transaction still open
}

void Connection::run(const std::string &sql, const Params &params) {
  // raise_sqlite never returns, so a closed connection never reaches execute.
  if (db_ == nullptr) raise_sqlite(SQLITE_MISUSE, "Cannot operate on a closed database.");
  Status st;
  {
    py::gil_scoped_release release;
    // params were converted beforehand, so no Python object is touched while the GIL is released.
    st = execute(db_, sql, params, nullptr);
  }
  check(st);
}

std::optional<Row> Connection::first_row(const std::string &sql, const Params &params) {
  if (db_ == nullptr) raise_sqlite(SQLITE_MISUSE, "Cannot operate on a closed database.");
  std::optional<Row> row;
  Status st;
  {
    py::gil_scoped_release release;
    st = execute(db_, sql, params, &row);
  }
  check(st);
  return row;
}

// IMMEDIATE takes the write lock at once, so a busy database is met here, after the busy timeout,
// and not at the first write.
void Connection::begin() { run("BEGIN IMMEDIATE"); }

void Connection::commit() {
  if (db_ == nullptr) return;
  bool open_txn = false;
  {
    py::gil_scoped_release release;
    // Autocommit is off only while a transaction is open, so COMMIT runs only then; otherwise this
    // is a no-op.
    open_txn = sqlite3_get_autocommit(db_) == 0;
  }
  if (open_txn) run("COMMIT");
}

void Connection::rollback() {
  if (db_ == nullptr) return;
  py::gil_scoped_release release;
  // The result of ROLLBACK is not checked, so this never raises.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

long long Connection::last_insert_rowid() {
  // Returns 0 for a closed connection.
  if (db_ == nullptr) return 0;
  py::gil_scoped_release release;
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace vt::store
