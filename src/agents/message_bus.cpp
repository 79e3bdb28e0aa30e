// AsyncMessageQueue: the event-loop message bus. Publishers hand it a
// Message and wait for the result of the handler registered for the
// message's type; one worker task takes the entries from a priority queue,
// one at a time, with time-outs, retries, orphan handling, a dead-letter
// queue and statistics.
//
// All of it runs on the loop of the bus's first worker and works on the
// Python objects in the instance __dict__, read by name at each use.
#include <chrono>

#include "Veltrane/registry.hpp"
#include "agents/bus_support.hpp"
#include "core/console.hpp"
#include "core/coroutine.hpp"
#include "core/errors.hpp"
#include "core/pyinit.hpp"

namespace vt {
namespace {

using bus::debug_enabled;
using bus::attr;
using bus::call_method;
using bus::exception_object;
using bus::set_attr;
using bus::keep;
using bus::log;
using bus::raise_object;
using bus::text;
using bus::traceback_text;
using bus::truthy;

// The C++ part of a bus: the event loop it serves, bound when its first
// worker starts. Held weakly, so the bus keeps no loop alive on its own.
struct AsyncMessageQueue {
  py::object loop_ref;
};

const char *const kOtherLoop = "AsyncMessageQueue is bound to a different event loop";

// Interpreter objects the bus uses, fetched once and kept for the process.
struct Refs {
  py::handle get_running_loop, iscoroutinefunction, sleep, wait, cancelled_error;
  py::handle priority_queue, lock, deque, datetime;
  py::handle expire_wait;  // fails a publisher's future with TimeoutError
  py::handle expire_take;  // ends the worker's wait for an entry
  py::handle no_entry;     // what take_entry gives when no entry arrived
};

const Refs &refs() {
  static const Refs *r = [] {
    py::module_ asyncio = py::module_::import("asyncio");
    auto *made = new Refs;
    made->get_running_loop = keep(asyncio.attr("get_running_loop"));
    made->iscoroutinefunction = keep(asyncio.attr("iscoroutinefunction"));
    made->sleep = keep(asyncio.attr("sleep"));
    made->wait = keep(asyncio.attr("wait"));
    made->cancelled_error = keep(asyncio.attr("CancelledError"));
    made->priority_queue = keep(asyncio.attr("PriorityQueue"));
    made->lock = keep(asyncio.attr("Lock"));
    made->deque = keep(py::module_::import("collections").attr("deque"));
    made->datetime = keep(py::module_::import("datetime").attr("datetime"));
    made->expire_wait = keep(py::cpp_function([](py::object fut) {
                          if (!truthy(call_method(fut, "done"))) {
                            call_method(fut, "set_exception", py::handle(PyExc_TimeoutError)());
                          }
                        }));
    made->expire_take = keep(py::cpp_function([](py::object getter) {
                          if (!truthy(call_method(getter, "done"))) call_method(getter, "set_result", false);
                        }));
    made->no_entry = keep(py::module_::import("builtins").attr("object")());
    return made;
  }();
  return *r;
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Cancels the loop timer held in `handle` when the scope ends, however it
// ends. It refers to the caller's variable rather than holding a reference
// of its own.
class TimerGuard {
 public:
  explicit TimerGuard(const py::object &handle) : handle_(handle) {}
  TimerGuard(const TimerGuard &) = delete;
  TimerGuard &operator=(const TimerGuard &) = delete;
  ~TimerGuard() {
    try {
      call_method(handle_, "cancel");
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable("cancelling a message bus timer");
    }
  }

 private:
  const py::object &handle_;
};

// Releases an acquired asyncio.Lock when the scope ends, however it ends.
class LockRelease {
 public:
  explicit LockRelease(py::object lock) : lock_(std::move(lock)) {}
  LockRelease(const LockRelease &) = delete;
  LockRelease &operator=(const LockRelease &) = delete;
  ~LockRelease() {
    try {
      call_method(lock_, "release");
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable("releasing the message bus start lock");
    }
  }

 private:
  py::object lock_;
};

// The running loop, refused when the bus already serves another one.
py::object serving_loop(py::handle self) {
  py::object loop = py::reinterpret_borrow<py::object>(refs().get_running_loop)();
  auto &bus = native<AsyncMessageQueue>(self);
  if (bus.loop_ref) {
    py::object bound = PyWeakref_CheckRef(bus.loop_ref.ptr()) ? bus.loop_ref() : bus.loop_ref;
    if (!bound.is(loop)) raise(PyExc_RuntimeError, kOtherLoop);
  }
  return loop;
}

void bind_loop(py::handle self, const py::object &loop) {
  auto &bus = native<AsyncMessageQueue>(self);
  if (bus.loop_ref) return;
  PyObject *ref = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (ref == nullptr) {  // a loop without weak references is held strongly
    PyErr_Clear();
    bus.loop_ref = loop;
  } else {
    bus.loop_ref = py::reinterpret_steal<py::object>(ref);
  }
}

void bump(py::handle self, const char *key) {
  py::object stats = attr(self, "_stats");
  stats[key] = py::object(stats[key]) + py::int_(1);
}

// Hands out the next sequence number.
py::object next_counter(py::handle self) {
  py::object counter = py::object(attr(self, "_counter")) + py::int_(1);
  set_attr(self, "_counter", counter);
  return counter;
}

// A queue entry: the highest priority leaves first, then first in, first out.
py::object make_entry(py::handle message, py::handle counter) {
  py::object value = attr(message, "priority").attr("value");
  PyObject *negated = PyNumber_Negative(value.ptr());
  if (negated == nullptr) throw py::error_already_set();
  return py::make_tuple(py::reinterpret_steal<py::object>(negated), counter, message);
}

// Puts an entry as `await queue.put(entry)` does: at once while there is room.
Coro put_entry(py::object queue, py::object entry) {
  if (truthy(call_method(queue, "full"))) {
    co_await vt::await(call_method(queue, "put", entry));
  } else {
    call_method(queue, "put_nowait", entry);
  }
  co_return py::none();
}

// Re-queues a failed message without waiting: the worker is the queue's only
// consumer, so a retry may go past the bound rather than wait for room.
void requeue(py::handle queue, py::handle entry) {
  if (!truthy(call_method(queue, "full"))) {
    call_method(queue, "put_nowait", entry);
    return;
  }
  call_method(queue, "_put", entry);
  set_attr(queue, "_unfinished_tasks", py::object(attr(queue, "_unfinished_tasks")) + py::int_(1));
  attr(queue, "_finished").attr("clear")();
}

void discard_getter(py::handle getters, py::handle getter) {
  try {
    call_method(getters, "remove", getter);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ValueError)) throw;  // already taken out by put_nowait
  }
}

// The next entry of `queue`, waiting at most `timeout` seconds; no_entry when
// none arrived. It waits as asyncio.Queue.get does (a getter future that
// put_nowait wakes), with a loop timer that ends the wait.
//
// While it waits, the getter and the timer are held in parameters, which the
// cycle collector sees (locals it does not): an idle worker left on a loop
// that was closed without cancelling it is then collected with its bus.
Coro take_entry(py::object queue, py::object timeout, py::object getter = {},
                py::object timer = {}) {
  if (!truthy(call_method(queue, "empty"))) co_return call_method(queue, "get_nowait");
  {
    py::object loop = py::reinterpret_borrow<py::object>(refs().get_running_loop)();
    getter = call_method(loop, "create_future");
    call_method(attr(queue, "_getters"), "append", getter);
    timer = call_method(loop, "call_later", timeout, refs().expire_take, getter);
  }
  TimerGuard cancel_timer(timer);
  py::object woken;
  try {
    woken = co_await vt::await(getter);
  } catch (py::error_already_set &) {
    // Cancelled or closed: leave the getters as asyncio.Queue.get leaves
    // them, without scheduling anything (the loop may be closed by now).
    py::object getters = attr(queue, "_getters");
    discard_getter(getters, getter);
    if (!truthy(call_method(queue, "empty")) && !truthy(call_method(getter, "cancelled"))) {
      call_method(queue, "_wakeup_next", getters);
    }
    throw;
  }
  if (woken.ptr() == Py_False) {  // the time-out
    discard_getter(attr(queue, "_getters"), getter);
    co_return refs().no_entry;
  }
  if (truthy(call_method(queue, "empty"))) co_return refs().no_entry;
  co_return call_method(queue, "get_nowait");
}

// Takes out the pending future of `message_id` when there is one.
py::object take_pending(py::handle self, py::handle message_id) {
  py::object pending = attr(self, "pending");
  if (!pending.contains(message_id)) return py::object();
  return call_method(pending, "pop", message_id);
}

// ------------------------------------------------------------ construction

void init_bus(py::object self, py::object max_size, py::object dead_letter_queue_size,
              py::object latency_smoothing) {
  const Refs &r = refs();
  set_attr(self, "queue", r.priority_queue(py::arg("maxsize") = max_size));
  set_attr(self, "pending", py::dict());
  set_attr(self, "results", py::dict());
  set_attr(self, "handlers", py::dict());
  set_attr(self, "dead_letter_queue", r.deque(py::arg("maxlen") = dead_letter_queue_size));
  set_attr(self, "_running", false);
  set_attr(self, "_worker_task", py::none());
  set_attr(self, "_loop", py::none());
  set_attr(self, "_start_lock", r.lock());
  set_attr(self, "_counter", 0);
  set_attr(self, "alpha", latency_smoothing);
  py::dict stats;
  stats["messages_processed"] = 0;
  stats["messages_failed"] = 0;
  stats["messages_retried"] = 0;
  stats["messages_expired"] = 0;
  stats["avg_latency"] = 0.0;
  stats["messages_untrusted"] = 0;
  set_attr(self, "_stats", stats);
}

void register_handler(py::object self, py::object message_type, py::object handler) {
  if (Py_TYPE(message_type.ptr()) != &PyUnicode_Type) {
    PyErr_Format(PyExc_TypeError, "message_type must be str, not %.200s",
                 Py_TYPE(message_type.ptr())->tp_name);
    throw py::error_already_set();
  }
  attr(self, "handlers")[message_type] = handler;
  log("info", text("[=] Registered handler for ", message_type));
}

// ------------------------------------------------------------ lifecycle

Coro ensure_started(py::object self) {
  serving_loop(self);
  if (truthy(attr(self, "_running"))) co_return py::none();
  py::object lock = attr(self, "_start_lock");
  co_await vt::await(call_method(lock, "acquire"));
  LockRelease release(lock);
  if (truthy(attr(self, "_running"))) co_return py::none();
  // The lock serialises starts on one loop; a caller from another loop may
  // have bound the bus while this one waited.
  py::object loop = serving_loop(self);
  set_attr(self, "_running", true);
  bind_loop(self, loop);
  py::object task = call_method(loop, "create_task", call_method(self, "_worker"));
  set_attr(self, "_worker_task", task);
  log("info", py::str("[=] Async message queue worker started"));
  co_await vt::await(py::reinterpret_borrow<py::object>(refs().sleep)(0.1));
  if (truthy(call_method(task, "done")) && !truthy(call_method(task, "cancelled"))) {
    py::object exc = call_method(task, "exception");
    if (!exc.is_none()) {
      log("error", text("[=] Worker failed: ", exc));
      set_attr(self, "_running", false);
      raise_object(exc);
    }
  }
  co_return py::none();
}

Coro start(py::object self) {
  py::object failure;
  try {
    co_await vt::await(call_method(self, "_ensure_started"));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = e.value();
  }
  if (failure) print_line(text("[!] Workers failed to start: ", failure));
  co_return py::none();
}

Coro stop(py::object self, py::object timeout) {
  log("info", py::str("[=] Stopping message queue..."));
  set_attr(self, "_running", false);
  serving_loop(self);
  py::object task = attr(self, "_worker_task");
  if (!task.is_none()) {
    py::object wait = py::reinterpret_borrow<py::object>(refs().wait);
    py::set tasks;
    tasks.add(task);
    co_await vt::await(wait(tasks, py::arg("timeout") = timeout));
    if (!truthy(call_method(task, "done"))) {
      call_method(task, "cancel");
      co_await vt::await(wait(tasks));
      log("warning", py::str("[=] Worker task did not stop gracefully"));
    }
    // A worker that ended with an error raises it here. One cancelled before
    // it could catch the cancellation has simply ended.
    if (!truthy(call_method(task, "cancelled"))) call_method(task, "result");
  }
  py::object pending = attr(self, "pending");
  for (py::handle fut : py::list(call_method(pending, "values"))) {
    if (!truthy(call_method(fut, "done"))) {
      call_method(fut, "set_exception", py::handle(PyExc_RuntimeError)("Queue stopped"));
    }
  }
  call_method(pending, "clear");
  log("info", py::str("[=] Async message queue stopped"));
  co_return py::none();
}

// ------------------------------------------------------------ publishing

Coro publish(py::object self, py::object message) {
  co_await vt::await(call_method(self, "_ensure_started"));
  py::object counter = next_counter(self);
  py::object avg_latency = attr(self, "_stats")["avg_latency"];
  if (avg_latency > py::float_(0.25)) {
    set_attr(message, "trust", py::object(attr(message, "trust")) - py::float_(0.1));
  }
  py::object id = attr(message, "id");
  if (truthy(attr(message, "is_expired"))) {
    py::str err = text("[-] Message ", id, " already expired");
    log("warning", err);
    PyErr_SetObject(PyExc_TimeoutError, err.ptr());
    throw py::error_already_set();
  }
  if (!truthy(attr(message, "proper_trust"))) {
    raise(PyExc_Warning, "[!] Message is not properly Trusted!");
  }
  py::object loop = py::reinterpret_borrow<py::object>(refs().get_running_loop)();
  py::object fut = call_method(loop, "create_future");
  attr(self, "pending")[id] = fut;
  if (debug_enabled()) {
    log("debug", text("[=] Publishing message ", id, " type=", attr(message, "type"),
                      " priority=", attr(message, "priority").attr("name")));
  }
  co_await vt::await(put_entry(attr(self, "queue"), make_entry(message, counter)));

  py::object timeout = py::float_(attr(message, "timeout"));
  py::object error;
  {
    py::object timer = call_method(loop, "call_later", timeout, refs().expire_wait, fut);
    TimerGuard cancel_timer(timer);
    try {
      py::object result = co_await vt::await(fut);
      co_return result;
    } catch (py::error_already_set &e) {
      // A cancelled wait passes untouched and leaves its pending entry.
      if (!e.matches(PyExc_Exception)) throw;
      error = exception_object(e);
    }
  }
  py::object pending = attr(self, "pending");
  if (call_method(pending, "get", id).is(fut)) call_method(pending, "pop", id);
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError)) {
    bump(self, "messages_expired");
    log("warning", text("[-] Message ", id, " timed out after ", py::repr(timeout), "s"));
  } else {
    log("error", text("[-] Error processing message ", id, ": ", error));
  }
  raise_object(error);
}

Coro publish_async(py::object self, py::object message, py::object callback) {
  co_await vt::await(call_method(self, "_ensure_started"));
  set_attr(message, "callback", callback);
  py::object counter = next_counter(self);
  co_await vt::await(put_entry(attr(self, "queue"), make_entry(message, counter)));
  co_return py::none();
}

// ------------------------------------------------------------ the worker

// The message has no handler: dead-letter it and fail its publisher.
void no_handler(py::handle self, py::handle message, py::handle type) {
  log("warning", text("[-] No handler for message type: ", type));
  py::object error = py::handle(PyExc_Exception)(text("[!] No handler for ", type));
  call_method(self, "_dead_letter_message", message, error);
  py::object fut = take_pending(self, attr(message, "id"));
  if (fut && !truthy(call_method(fut, "done"))) {
    call_method(fut, "set_exception", py::handle(PyExc_Exception)(text("No handler for ", type)));
  }
}

// The handler failed with `error`: retry the message or dead-letter it.
void handler_failed(py::handle self, py::handle message, py::handle type, py::handle error) {
  bump(self, "messages_failed");
  log("error",
      text("[-] Handler failed for ", type, ": ", error, "\n", traceback_text(error)));
  py::object retries = attr(message, "retry_count");
  if (retries < py::object(attr(message, "max_retries"))) {
    set_attr(message, "retry_count", retries + py::int_(1));
    bump(self, "messages_retried");
    py::object counter = next_counter(self);
    requeue(attr(self, "queue"), make_entry(message, counter));
    return;
  }
  call_method(self, "_dead_letter_message", message, error);
  py::object fut = take_pending(self, attr(message, "id"));
  if (fut) {
    if (!truthy(call_method(fut, "done"))) call_method(fut, "set_exception", error);
    return;
  }
  py::object callback = attr(message, "callback");
  if (!callback.is_none()) callback(error);
}

// Delivers one message to its handler; returns the error of a failed
// attempt (null on success).
Coro deliver(py::object self, py::object message, py::object type, double started) {
  py::object failure;
  try {
    py::object handler = attr(self, "handlers")[type];
    py::object result;
    if (truthy(py::reinterpret_borrow<py::object>(refs().iscoroutinefunction)(handler))) {
      result = co_await vt::await(handler(message));
    } else {
      result = handler(message);
    }
    call_method(self, "_update_stats", wall_clock() - started, true);
    py::object fut = take_pending(self, attr(message, "id"));
    if (fut) {
      if (!truthy(call_method(fut, "done"))) call_method(fut, "set_result", result);
    } else {
      py::object callback = attr(message, "callback");
      if (!callback.is_none()) callback(result);
    }
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = exception_object(e);
  }
  co_return failure;
}

// Unpacks a queue entry into (priority value, counter, message).
py::tuple unpack_entry(py::handle entry) {
  if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) {
    return py::reinterpret_borrow<py::tuple>(entry);
  }
  if (!PyObject_HasAttrString(entry.ptr(), "__iter__") && !PySequence_Check(entry.ptr())) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(entry));
  if (items.size() < 3) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)",
                 (Py_ssize_t)items.size());
    throw py::error_already_set();
  }
  if (items.size() > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  return items;
}

// Handles one entry taken from the queue.
Coro handle_entry(py::object self, py::object entry) {
  py::tuple items = unpack_entry(entry);
  py::object counter = items[1];
  py::object message = items[2];
  if (debug_enabled()) {
    log("debug", text("[=] Worker picked up ", attr(message, "id"), " (counter=", counter,
                      ", priority=", attr(message, "priority").attr("value"), ")"));
  }
  double started = wall_clock();
  if (truthy(attr(message, "is_expired"))) {
    bump(self, "messages_expired");
    call_method(self, "_handle_orphaned_message", message);
    co_return py::none();
  }
  if (!truthy(attr(message, "proper_trust"))) {
    bump(self, "messages_untrusted");
    call_method(self, "_handle_orphaned_message", message);
    co_return py::none();
  }
  py::object type = attr(message, "type");
  if (!attr(self, "handlers").contains(type)) {
    no_handler(self, message, type);
    co_return py::none();
  }
  py::object failure = co_await vt::await(deliver(self, message, type, started));
  if (!failure.is_none()) handler_failed(self, message, type, failure);
  co_return py::none();
}

Coro worker(py::object self) {
  py::object one_second = py::float_(1.0);
  try {
    while (truthy(attr(self, "_running"))) {
      bool worker_error = false;
      try {
        py::object entry = co_await vt::await(take_entry(attr(self, "queue"), one_second));
        if (!entry.is(refs().no_entry)) co_await vt::await(handle_entry(self, entry));
      } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = exception_object(e);
        log("error", text("[-] Worker error: ", exc, "\n", traceback_text(exc)));
        worker_error = true;
      }
      if (worker_error) co_await vt::await(py::reinterpret_borrow<py::object>(refs().sleep)(0.1));
    }
  } catch (py::error_already_set &e) {
    if (!e.matches(refs().cancelled_error)) throw;
    log("info", py::str("[=] Worker task cancelled"));
  }
  co_return py::none();
}

// ------------------------------------------------------------ bookkeeping

py::object dead_letter_entry(py::handle message, py::handle error) {
  py::dict entry;
  entry["message"] = message;
  entry["error"] = error;
  entry["timestamp"] = refs().datetime.attr("now")();
  return entry;
}

void dead_letter_message(py::object self, py::object message, py::object error) {
  if (!PyExceptionInstance_Check(error.ptr())) {
    PyErr_Format(PyExc_TypeError, "error must be an exception instance, not %.200s",
                 Py_TYPE(error.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object entry = dead_letter_entry(message, py::str(error));
  py::object retries = attr(message, "retry_count");
  entry["retry_count"] = retries;
  attr(self, "dead_letter_queue").attr("append")(entry);
  log("error", text("[=] Message ", attr(message, "id"), " sent to DLQ after ", retries, " retries"));
}

void handle_orphaned_message(py::object self, py::object message) {
  py::object id = attr(message, "id");
  log("warning", text("[=] Orphaned message ", id, " of type ", attr(message, "type")));
  attr(self, "dead_letter_queue")
      .attr("append")(
          dead_letter_entry(message, py::str("Orphaned message - expired before processing")));
  py::object fut = take_pending(self, id);
  if (fut && !truthy(call_method(fut, "done"))) {
    call_method(fut, "set_exception", py::handle(PyExc_TimeoutError)(text("Message ", id, " expired")));
  }
}

void update_stats(py::object self, py::object latency, py::object success) {
  py::object stats = attr(self, "_stats");
  stats["messages_processed"] = py::object(stats["messages_processed"]) + py::int_(1);
  if (!truthy(success)) stats["messages_failed"] = py::object(stats["messages_failed"]) + py::int_(1);
  double alpha = py::float_(attr(self, "alpha"));
  double previous = py::float_(stats["avg_latency"]);
  stats["avg_latency"] = alpha * py::float_(latency).cast<double>() + (1.0 - alpha) * previous;
}

py::dict get_stats(py::object self) {
  // A new record: pybind11's dict(...) would hand back `_stats` itself.
  py::object stats = attr(self, "_stats");
  PyObject *copy = PyObject_CallOneArg((PyObject *)&PyDict_Type, stats.ptr());
  if (copy == nullptr) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::dict>(copy);
  out["pending_count"] = py::len(attr(self, "pending"));
  out["queue_size"] = attr(self, "queue").attr("qsize")();
  out["dlq_size"] = py::len(attr(self, "dead_letter_queue"));
  out["is_running"] = attr(self, "_running");
  return out;
}

py::list get_dead_letter_queue(py::object self) {
  py::object entries = attr(self, "dead_letter_queue");
  PyObject *copy = PySequence_List(entries.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

}  // namespace

void register_async_message_queue(py::module_ &m) {
  bus::prepare();
  refs();
  py::class_<AsyncMessageQueue> cls(m, "AsyncMessageQueue", py::dynamic_attr());
  cls.def(py::init<>());
  bus::def_init(cls, &init_bus, py::arg("max_size") = 1000,
                py::arg("dead_letter_queue_size") = 100, py::arg("latency_smoothing") = 0.2);
  cls.def("register_handler", &register_handler, py::arg("message_type"), py::arg("handler"));
  def_coroutine(cls, "_ensure_started", &ensure_started);
  def_coroutine(cls, "publish", &publish, py::arg("message"));
  def_coroutine(cls, "_worker", &worker);
  cls.def("_dead_letter_message", &dead_letter_message, py::arg("message"), py::arg("error"));
  cls.def("_handle_orphaned_message", &handle_orphaned_message, py::arg("message"));
  cls.def("_update_stats", &update_stats, py::arg("latency"), py::arg("success"));
  cls.def("get_stats", &get_stats);
  cls.def("get_dead_letter_queue", &get_dead_letter_queue);
  def_coroutine(cls, "start", &start);
  def_coroutine(cls, "publish_async", &publish_async, py::arg("message"),
                py::arg("callback") = py::none());
  def_coroutine(cls, "stop", &stop, py::arg("timeout") = 5.0);
}

}  // namespace vt
