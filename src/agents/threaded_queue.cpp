// ThreadedMessageQueue: the thread-based twin of the message bus. A
// first-in-first-out queue.Queue of Messages served by daemon worker
// threads; a publisher either blocks until the handler's outcome arrives or
// hands the message over with a callback of its own.
//
// Every blocking wait goes through the interpreter's own objects (queue.Queue,
// threading.Event, Thread.join), which release the GIL while they wait;
// handlers and callbacks run on the worker threads with the GIL held. Nothing
// here releases the GIL itself: a daemon thread that the interpreter ends
// during finalisation must not unwind through a GIL-restoring destructor.
#include "Veltrane/registry.hpp"
#include "agents/bus_support.hpp"
#include "core/errors.hpp"
#include "core/locks.hpp"

namespace vt {
namespace {

using bus::attr;
using bus::call_method;
using bus::exception_object;
using bus::set_attr;
using bus::keep;
using bus::log;
using bus::raise_object;
using bus::text;
using bus::truthy;

// No C++ state: everything lives in the instance __dict__.
struct ThreadedMessageQueue {};

// Interpreter classes that refs() fetches once and keeps for the life of the process. `lock` makes
// the instance's `_lock`, and `full` and `empty` are the exceptions that queue.Queue raises when
// it is out of room or out of items.
struct Refs {
  py::handle queue_cls, full, empty, event, thread, lock;
};

// The callback_wrapper of one blocking publish; `state` is the tuple
// (done_event, result_container). An error object (the worker passes the
// handler's error itself) goes to the error slot, anything else to the
// result slot; then the publisher is woken.
PyObject *complete_publish(PyObject *state, PyObject *value) {
  PyObject *done = PyTuple_GET_ITEM(state, 0);
  PyObject *slots = PyTuple_GET_ITEM(state, 1);
  const char *slot = PyExceptionInstance_Check(value) ? "error" : "result";
  // A failed store returns null with the Python error set, before the event is set, so the
  // publisher is not woken and runs into its time-out instead.
  if (PyDict_SetItemString(slots, slot, value) < 0) return nullptr;
  // The result of Event.set() becomes the wrapper's return value, and a failure there propagates
  // the same way.
  return PyObject_CallMethodNoArgs(done, bus::interned("set"));
}

// METH_O: the function gets the object bound by PyCFunction_New as `state` and exactly one
// argument as `value`. This one definition serves every blocking publish, and each wrapper differs
// only in its bound tuple.
PyMethodDef g_callback_wrapper = {"callback_wrapper", complete_publish, METH_O, nullptr};

// Built on first call and never freed, so the handles stay valid for the process; registration
// calls it once ahead of any worker thread.
const Refs &refs() {
  static const Refs *r = [] {
    py::module_ queue = py::module_::import("queue");
    py::module_ threading = py::module_::import("threading");
    auto *made = new Refs;
    made->queue_cls = keep(attr(queue, "Queue"));
    made->full = keep(attr(queue, "Full"));
    made->empty = keep(attr(queue, "Empty"));
    made->event = keep(threading.attr("Event"));
    made->thread = keep(threading.attr("Thread"));
    made->lock = keep(threading.attr("Lock"));
    return made;
  }();
  return *r;
}

// Holds the queue's `_lock` (a threading.Lock) for a scope.
class Held : public HeldLock {
 public:
  // This one lock guards every read-modify-write of `_stats`, which publishers and worker threads
  // both perform.
  explicit Held(py::handle self) : HeldLock(attr(self, "_lock")) {}
};

// The caller must hold `_lock`: the read, the add and the store are separate steps, and another
// thread could run between them.
void add_to(py::handle stats, const char *key) {
  stats[key] = py::object(stats[key]) + py::int_(1);
}

void count(py::handle self, const char *key) {
  Held held(self);
  add_to(attr(self, "_stats"), key);
}

// queue.Queue treats a maxsize of zero or less as unbounded; `worker_threads` is only read later,
// by start.
void init_queue(py::object self, py::object max_size, py::object worker_threads) {
  const Refs &r = refs();
  set_attr(self, "queue", r.queue_cls(py::arg("maxsize") = max_size));
  set_attr(self, "results", py::dict());
  set_attr(self, "handlers", py::dict());
  set_attr(self, "_running", false);
  set_attr(self, "_workers", py::list());
  set_attr(self, "_worker_threads", worker_threads);
  py::dict stats;
  stats["messages_processed"] = 0;
  stats["messages_failed"] = 0;
  stats["active_workers"] = 0;
  set_attr(self, "_stats", stats);
  set_attr(self, "_lock", r.lock());
}

void register_handler(py::object self, py::object message_type, py::object handler) {
  attr(self, "handlers")[message_type] = handler;
  log("info", text("[=] Registered handler for ", message_type));
}

// The wait can last up to twice `timeout`: once for room in the queue and once for the outcome.
// With timeout=30.0, put may block for 30 s and the event wait for another 30 s.
py::object publish(py::object self, py::object message, py::object timeout) {
  const Refs &r = refs();
  py::object done = r.event();
  py::dict slots;
  slots["result"] = py::none();
  slots["error"] = py::none();
  // The tuple is bound to the wrapper, which keeps its own reference to it, so the event and the
  // result dict live as long as the wrapper does.
  PyObject *wrapper = PyCFunction_New(&g_callback_wrapper, py::make_tuple(done, slots).ptr());
  if (wrapper == nullptr) throw py::error_already_set();
  // Any callback already on the message is replaced; the worker calls this wrapper with either the
  // result or the error.
  set_attr(message, "callback", py::reinterpret_steal<py::object>(wrapper));
  py::object id = attr(message, "id");
  try {
    // Blocks up to `timeout` for room; queue.Full means the time ran out.
    call_method(attr(self, "queue"), "put", message, py::bool_(true), timeout);
  } catch (py::error_already_set &e) {
    if (!e.matches(r.full)) throw;
    PyErr_SetObject(PyExc_TimeoutError,
                    text("[!] Queue full, could not enqueue message ", id).ptr());
    throw py::error_already_set();
  }
  // Event.wait returns False on time-out. The message stays queued and may still be handled later,
  // filling slots that nobody reads any more.
  if (!truthy(call_method(done, "wait", timeout))) {
    count(self, "messages_failed");
    PyErr_SetObject(PyExc_TimeoutError, text("[!] Message ", id, " timed out").ptr());
    throw py::error_already_set();
  }
  // Any exception instance given to the wrapper lands here, so a handler that returns an exception
  // object as its result is raised as if it had failed.
  py::object error = slots["error"];
  if (!error.is_none()) {
    count(self, "messages_failed");
    raise_object(error);
  }
  // The publisher does the success counting; messages sent through publish_async never add to
  // messages_processed.
  count(self, "messages_processed");
  return slots["result"];
}

// Never blocks. On a full queue it returns False and the callback is never called; with no
// callback, the handler's result is dropped.
bool publish_async(py::object self, py::object message, py::object callback) {
  set_attr(message, "callback", callback);
  try {
    attr(self, "queue").attr("put_nowait")(message);
  } catch (py::error_already_set &e) {
    if (!e.matches(refs().full)) throw;
    log("error", text("[=] Queue full, cannot publish message ", attr(message, "id")));
    return false;
  }
  return true;
}

// Each start makes a fresh stop event, so threads left over from an earlier run keep their own
// event, which is already set.
void start(py::object self) {
  if (truthy(attr(self, "_running"))) {
    log("warning", py::str("[=] ThreadedMessageQueue already running \u2014 ignoring duplicate start"));
    return;
  }
  const Refs &r = refs();
  set_attr(self, "_running", true);
  py::object stop_event = r.event();
  set_attr(self, "_stop_event", stop_event);
  py::list workers;
  set_attr(self, "_workers", workers);
  py::object target = attr(self, "_worker");
  // Worker ids run from 0 to n-1; with n of zero or less, no thread is started.
  long n = py::int_(attr(self, "_worker_threads"));
  for (long i = 0; i < n; ++i) {
    py::object thread = r.thread(py::arg("target") = target,
                                 py::arg("args") = py::make_tuple(i, stop_event),
                                 py::arg("daemon") = true);
    call_method(thread, "start");
    workers.append(thread);
  }
  {
    Held held(self);
    attr(self, "_stats")["active_workers"] = py::len(workers);
  }
  log("info", text("[=] Threaded message queue started with ", attr(self, "_worker_threads"),
                   " workers"));
}

// Joins the threads one after another, so stopping can take n times `timeout`: 4 workers with
// timeout 5.0 may take up to 20 s. Each worker sees the event within about a second, because its
// get waits for at most one second.
void stop(py::object self, py::object timeout) {
  if (!truthy(attr(self, "_running"))) return;
  log("info", py::str("[=] Stopping threaded message queue..."));
  set_attr(self, "_running", false);
  attr(self, "_stop_event").attr("set")();
  py::object workers = attr(self, "_workers");
  for (py::handle thread : py::list(workers)) {
    call_method(thread, "join", timeout);
    if (truthy(call_method(thread, "is_alive"))) {
      log("warning",
          text("[!] Worker thread ", attr(thread, "name"), " did not stop within ",
               py::repr(py::float_(timeout)),
               "s \u2014 it will be abandoned as a daemon thread "
               "(Python threads cannot be killed by force)"));
    }
  }
  // Cleared in place, which empties the same list object that start stored.
  call_method(workers, "clear");
  {
    Held held(self);
    // Set to zero even when some threads were abandoned; a worker that exits later clamps its
    // decrement at zero.
    attr(self, "_stats")["active_workers"] = 0;
  }
  log("info", py::str("[=] Threaded message queue stopped"));
}

// The copy is taken under the lock and the nested worker_errors dict is copied as well, so the
// caller's dict does not change as workers keep counting.
py::dict get_stats(py::object self) {
  Held held(self);
  py::object stats = attr(self, "_stats");
  PyObject *copy = PyObject_CallOneArg((PyObject *)&PyDict_Type, stats.ptr());
  if (copy == nullptr) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::dict>(copy);
  // worker_errors exists only after the first worker error has created it through setdefault.
  if (out.contains("worker_errors")) {
    py::object errors = out["worker_errors"];
    PyObject *errors_copy = PyObject_CallOneArg((PyObject *)&PyDict_Type, errors.ptr());
    if (errors_copy == nullptr) throw py::error_already_set();
    out["worker_errors"] = py::reinterpret_steal<py::object>(errors_copy);
  }
  out["queue_size"] = attr(self, "queue").attr("qsize")();
  out["workers"] = py::len(attr(self, "_workers"));
  out["is_running"] = attr(self, "_running");
  return out;
}

// Handles one message: the handler, then the message's callback with its
// result; a failure of either goes to the callback as the error.
void handle_message(py::handle self, py::handle worker_id, py::handle message) {
  py::object type = attr(message, "type");
  py::object handlers = attr(self, "handlers");
  // With no handler the message is dropped without calling its callback, so a blocking publisher
  // waits until its time-out.
  if (!handlers.contains(type)) {
    log("warning", text("[=] No handler for message type: ", type));
    return;
  }
  try {
    py::object result = handlers[type](message);
    py::object callback = attr(message, "callback");
    if (!callback.is_none()) callback(result);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object error = exception_object(e);
    log("error", text("[=] Worker ", worker_id, " handler failed: ", error));
    count(self, "messages_failed");
    py::object callback = attr(message, "callback");
    // If this callback raises too, the error leaves handle_message and the worker loop records it
    // in worker_errors.
    if (!callback.is_none()) callback(error);
  }
}

void worker(py::object self, py::object worker_id, py::object stop_event) {
  const Refs &r = refs();
  log("info", text("[=] Worker started: ", worker_id));
  py::object one_second = py::int_(1);
  py::object block = py::bool_(true);
  // Both the flag and the event are checked, and while idle the 1-second get makes this check run
  // at least once a second.
  while (truthy(attr(self, "_running")) && !truthy(call_method(stop_event, "is_set"))) {
    try {
      py::object message;
      try {
        message = call_method(attr(self, "queue"), "get", block, one_second);
      } catch (py::error_already_set &e) {
        if (!e.matches(r.empty)) throw;
        // queue.Empty only means the second passed with no message; the loop goes back to check
        // whether to stop.
        continue;
      }
      handle_message(self, worker_id, message);
    } catch (py::error_already_set &e) {
      // Exceptions outside Exception end the thread here and skip the active_workers decrement
      // below.
      if (!e.matches(PyExc_Exception)) throw;
      log("error", text("[=] Worker ", worker_id, " error: ", e.value()));
      Held held(self);
      py::object stats = attr(self, "_stats");
      py::object errors = call_method(stats, "setdefault", "worker_errors", py::dict());
      // Counts errors per worker: worker 2 failing twice gives {2: 2}.
      errors[worker_id] = py::object(call_method(errors, "get", worker_id, 0)) + py::int_(1);
    }
  }
  log("info", text("[=] Worker ", worker_id, " exiting cleanly"));
  Held held(self);
  py::object stats = attr(self, "_stats");
  py::object active = py::object(stats["active_workers"]) - py::int_(1);
  // Clamped at zero because stop may already have reset the count before this worker exits.
  stats["active_workers"] = active < py::int_(0) ? py::int_(0) : active;
}

}  // namespace

void register_threaded_message_queue(py::module_ &m) {
  bus::prepare();
  refs();
  py::class_<ThreadedMessageQueue> cls(m, "ThreadedMessageQueue", py::dynamic_attr());
  cls.def(py::init<>());
  bus::def_init(cls, &init_queue, py::arg("max_size") = 1000, py::arg("worker_threads") = 4);
  cls.def("register_handler", &register_handler, py::arg("message_type"), py::arg("handler"));
  cls.def("publish", &publish, py::arg("message"), py::arg("timeout") = 30.0);
  cls.def("publish_async", &publish_async, py::arg("message"), py::arg("callback") = py::none());
  cls.def("start", &start);
  cls.def("stop", &stop, py::arg("timeout") = 5.0);
  cls.def("get_stats", &get_stats);
  // Exposed as a bound method so that threading.Thread can call it with the (worker_id,
  // stop_event) arguments that start passes.
  cls.def("_worker", &worker, py::arg("worker_id"), py::arg("stop_event"));
}

}  // namespace vt
