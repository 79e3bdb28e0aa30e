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

namespace vt {
namespace {

using bus::exception_object;
using bus::keep;
using bus::log;
using bus::raise_object;
using bus::text;
using bus::truthy;

// No C++ state: everything lives in the instance __dict__.
struct ThreadedMessageQueue {};

struct Refs {
  py::handle queue_cls, full, empty, event, thread, lock, partial;
  py::handle complete;  // the body of every publish's callback_wrapper
};

const Refs &refs() {
  static const Refs *r = [] {
    py::module_ queue = py::module_::import("queue");
    py::module_ threading = py::module_::import("threading");
    auto *made = new Refs;
    made->queue_cls = keep(queue.attr("Queue"));
    made->full = keep(queue.attr("Full"));
    made->empty = keep(queue.attr("Empty"));
    made->event = keep(threading.attr("Event"));
    made->thread = keep(threading.attr("Thread"));
    made->lock = keep(threading.attr("Lock"));
    made->partial = keep(py::module_::import("functools").attr("partial"));
    // Files the outcome of one blocking publish and wakes its publisher: an
    // error object (the worker passes the handler's error itself) goes to
    // the error slot, anything else to the result slot.
    made->complete = keep(py::cpp_function([](py::object done, py::object slots, py::object value) {
                       const char *slot =
                           PyExceptionInstance_Check(value.ptr()) ? "error" : "result";
                       slots[slot] = value;
                       done.attr("set")();
                     }));
    return made;
  }();
  return *r;
}

// Holds the queue's `_lock` (a threading.Lock) for a scope.
class Held {
 public:
  explicit Held(py::handle self) : lock_(self.attr("_lock")) { lock_.attr("acquire")(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable("releasing the threaded queue lock");
    }
  }

 private:
  py::object lock_;
};

void add_to(py::handle stats, const char *key) {
  stats[key] = py::object(stats[key]) + py::int_(1);
}

void count(py::handle self, const char *key) {
  Held held(self);
  add_to(self.attr("_stats"), key);
}

void init_queue(py::object self, py::object max_size, py::object worker_threads) {
  const Refs &r = refs();
  self.attr("queue") = r.queue_cls(py::arg("maxsize") = max_size);
  self.attr("results") = py::dict();
  self.attr("handlers") = py::dict();
  self.attr("_running") = false;
  self.attr("_workers") = py::list();
  self.attr("_worker_threads") = worker_threads;
  py::dict stats;
  stats["messages_processed"] = 0;
  stats["messages_failed"] = 0;
  stats["active_workers"] = 0;
  self.attr("_stats") = stats;
  self.attr("_lock") = r.lock();
}

void register_handler(py::object self, py::object message_type, py::object handler) {
  self.attr("handlers")[message_type] = handler;
  log("info", text("[=] Registered handler for ", message_type));
}

py::object publish(py::object self, py::object message, py::object timeout) {
  const Refs &r = refs();
  py::object done = r.event();
  py::dict slots;
  slots["result"] = py::none();
  slots["error"] = py::none();
  message.attr("callback") = r.partial(r.complete, done, slots);
  py::object id = message.attr("id");
  try {
    self.attr("queue").attr("put")(message, py::arg("timeout") = timeout);
  } catch (py::error_already_set &e) {
    if (!e.matches(r.full)) throw;
    PyErr_SetObject(PyExc_TimeoutError,
                    text("[!] Queue full, could not enqueue message ", id).ptr());
    throw py::error_already_set();
  }
  if (!truthy(done.attr("wait")(timeout))) {
    count(self, "messages_failed");
    PyErr_SetObject(PyExc_TimeoutError, text("[!] Message ", id, " timed out").ptr());
    throw py::error_already_set();
  }
  py::object error = slots["error"];
  if (!error.is_none()) {
    count(self, "messages_failed");
    raise_object(error);
  }
  count(self, "messages_processed");
  return slots["result"];
}

bool publish_async(py::object self, py::object message, py::object callback) {
  message.attr("callback") = callback;
  try {
    self.attr("queue").attr("put_nowait")(message);
  } catch (py::error_already_set &e) {
    if (!e.matches(refs().full)) throw;
    log("error", text("[=] Queue full, cannot publish message ", message.attr("id")));
    return false;
  }
  return true;
}

void start(py::object self) {
  if (truthy(self.attr("_running"))) {
    log("warning", py::str("[=] ThreadedMessageQueue already running \u2014 ignoring duplicate start"));
    return;
  }
  const Refs &r = refs();
  self.attr("_running") = true;
  py::object stop_event = r.event();
  self.attr("_stop_event") = stop_event;
  py::list workers;
  self.attr("_workers") = workers;
  py::object target = self.attr("_worker");
  long n = py::int_(self.attr("_worker_threads"));
  for (long i = 0; i < n; ++i) {
    py::object thread = r.thread(py::arg("target") = target,
                                 py::arg("args") = py::make_tuple(i, stop_event),
                                 py::arg("daemon") = true);
    thread.attr("start")();
    workers.append(thread);
  }
  {
    Held held(self);
    self.attr("_stats")["active_workers"] = py::len(workers);
  }
  log("info", text("[=] Threaded message queue started with ", self.attr("_worker_threads"),
                   " workers"));
}

void stop(py::object self, py::object timeout) {
  if (!truthy(self.attr("_running"))) return;
  log("info", py::str("[=] Stopping threaded message queue..."));
  self.attr("_running") = false;
  self.attr("_stop_event").attr("set")();
  py::object workers = self.attr("_workers");
  for (py::handle thread : py::list(workers)) {
    thread.attr("join")(timeout);
    if (truthy(thread.attr("is_alive")())) {
      log("warning",
          text("[!] Worker thread ", thread.attr("name"), " did not stop within ",
               py::repr(py::float_(timeout)),
               "s \u2014 it will be abandoned as a daemon thread "
               "(Python threads cannot be killed by force)"));
    }
  }
  workers.attr("clear")();
  {
    Held held(self);
    self.attr("_stats")["active_workers"] = 0;
  }
  log("info", py::str("[=] Threaded message queue stopped"));
}

py::dict get_stats(py::object self) {
  Held held(self);
  py::object stats = self.attr("_stats");
  PyObject *copy = PyObject_CallOneArg((PyObject *)&PyDict_Type, stats.ptr());
  if (copy == nullptr) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::dict>(copy);
  if (out.contains("worker_errors")) {
    py::object errors = out["worker_errors"];
    PyObject *errors_copy = PyObject_CallOneArg((PyObject *)&PyDict_Type, errors.ptr());
    if (errors_copy == nullptr) throw py::error_already_set();
    out["worker_errors"] = py::reinterpret_steal<py::object>(errors_copy);
  }
  out["queue_size"] = self.attr("queue").attr("qsize")();
  out["workers"] = py::len(self.attr("_workers"));
  out["is_running"] = self.attr("_running");
  return out;
}

// Handles one message: the handler, then the message's callback with its
// result; a failure of either goes to the callback as the error.
void handle_message(py::handle self, py::handle worker_id, py::handle message) {
  py::object type = message.attr("type");
  py::object handlers = self.attr("handlers");
  if (!handlers.contains(type)) {
    log("warning", text("[=] No handler for message type: ", type));
    return;
  }
  try {
    py::object result = handlers[type](message);
    py::object callback = message.attr("callback");
    if (!callback.is_none()) callback(result);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object error = exception_object(e);
    log("error", text("[=] Worker ", worker_id, " handler failed: ", error));
    count(self, "messages_failed");
    py::object callback = message.attr("callback");
    if (!callback.is_none()) callback(error);
  }
}

void worker(py::object self, py::object worker_id, py::object stop_event) {
  const Refs &r = refs();
  log("info", text("[=] Worker started: ", worker_id));
  py::object one_second = py::int_(1);
  while (truthy(self.attr("_running")) && !truthy(stop_event.attr("is_set")())) {
    try {
      py::object message;
      try {
        message = self.attr("queue").attr("get")(py::arg("timeout") = one_second);
      } catch (py::error_already_set &e) {
        if (!e.matches(r.empty)) throw;
        continue;
      }
      handle_message(self, worker_id, message);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_Exception)) throw;
      log("error", text("[=] Worker ", worker_id, " error: ", e.value()));
      Held held(self);
      py::object stats = self.attr("_stats");
      py::object errors = stats.attr("setdefault")("worker_errors", py::dict());
      errors[worker_id] = py::object(errors.attr("get")(worker_id, 0)) + py::int_(1);
    }
  }
  log("info", text("[=] Worker ", worker_id, " exiting cleanly"));
  Held held(self);
  py::object stats = self.attr("_stats");
  py::object active = py::object(stats["active_workers"]) - py::int_(1);
  stats["active_workers"] = active < py::int_(0) ? py::int_(0) : active;
}

}  // namespace

void register_threaded_message_queue(py::module_ &m) {
  py::class_<ThreadedMessageQueue> cls(m, "ThreadedMessageQueue", py::dynamic_attr());
  cls.def(py::init<>());
  bus::def_init(cls, &init_queue, py::arg("max_size") = 1000, py::arg("worker_threads") = 4);
  cls.def("register_handler", &register_handler, py::arg("message_type"), py::arg("handler"));
  cls.def("publish", &publish, py::arg("message"), py::arg("timeout") = 30.0);
  cls.def("publish_async", &publish_async, py::arg("message"), py::arg("callback") = py::none());
  cls.def("start", &start);
  cls.def("stop", &stop, py::arg("timeout") = 5.0);
  cls.def("get_stats", &get_stats);
  cls.def("_worker", &worker, py::arg("worker_id"), py::arg("stop_event"));
}

}  // namespace vt
