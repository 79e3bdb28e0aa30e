// The C++20 coroutine bridge: native coroutine methods that Python's asyncio
// drives like `async def` methods.
//
// Writing a coroutine method
// --------------------------
//   vt::Coro publish(py::object self, py::object message) {
//     co_await vt::await(self.attr("_ensure_started")());   // value ignored
//     py::object r = co_await vt::await(some_future);       // value of the await
//     co_return r;                                          // or co_return py::none();
//   }
//   ...
//   vt::def_coroutine(cls, "publish", &publish, py::arg("message"));
//   vt::def_coroutine(cls, "stop", &stop, py::arg("timeout") = 5.0);
//   vt::def_coroutine_function(m, "run_cluster", &run_cluster, py::arg("x"));
//
// A helper body (a `vt::Coro` function that is not bound to a name) is awaited
// from another body with `co_await vt::await(helper(args...))`.
//
// Rules for bodies
//   * Parameters are `py::object`, taken by value (references would dangle
//     across a suspension); convert inside the body. A method's first
//     parameter is `py::object self`, which keeps the instance alive while the
//     coroutine lives. Calls bind arguments by position or keyword as Python
//     does, with the defaults given by py::arg("name") = value. Read instance
//     state by name after each suspension rather than caching it across one.
//     Helper bodies (not bound to a name) may also take C++ values by value.
//   * Every path ends in `co_return <value>;` (`co_return py::none();` when
//     there is nothing to return; a C++ value is converted with py::cast).
//     The compiler does not diagnose a body that flows off its end; at run
//     time such a body fails with SystemError.
//   * `co_await` is only allowed outside `catch` blocks (a C++ rule): note
//     what happened in the handler and await after it.
//   * Where a method reports "an error", catch `py::error_already_set` and
//     test `e.matches(PyExc_Exception)`; rethrow everything else, so that
//     CancelledError, GeneratorExit, KeyboardInterrupt and SystemExit always
//     pass through:
//       py::object failure;
//       try {
//         co_await vt::await(call_method(self, "_ensure_started"));
//       } catch (py::error_already_set &e) {
//         if (!e.matches(PyExc_Exception)) throw;
//         failure = e.value();
//       }
//       if (failure) { ... }   // may co_await again here
//   * Raise with `throw py::error_already_set()` after setting the Python
//     error (or the helpers of core/errors.hpp). A StopIteration that leaves
//     a body becomes RuntimeError("coroutine raised StopIteration"), as for
//     `async def`, so that it never reads as a return value.
//   * Release what a body holds with RAII guards: their destructors run when
//     the body unwinds on an error, on `close()` and when a suspended
//     coroutine is destroyed, always with the GIL held (LockRelease and
//     TimerGuard in agents/message_bus.cpp are examples).
//   * A body runs on whichever thread sends to it, with the GIL held; it
//     releases the GIL only inside the Python calls it makes.
//
// What Python sees
//   * Calling the method only builds a coroutine object (type
//     `Veltrane.coroutine`, registered with collections.abc.Coroutine). It has
//     `send`, `throw`, `close`, `__await__` (itself), `__next__`, `__name__`
//     and `__qualname__` ("Class.method"), and the native `am_await`,
//     `am_send` and `tp_iternext` slots, so the event loop drives it through
//     the interpreter's fast path. The body starts at the first `send(None)`.
//   * `co_await vt::await(x)` delegates to `x.__await__()` as `yield from`
//     does: what the inner iterator yields goes to the event loop unchanged,
//     its return value becomes the value of the `co_await`, and its exception
//     is thrown at the `co_await` as `py::error_already_set`. An awaitable
//     that completes without suspending does not suspend the body either.
//   * `throw(exc)` goes to the inner iterator first, down to the future the
//     body waits on (so a cancellation that a Task delivers by `throw`
//     cancels the awaited future or task); the body sees the exception only
//     when the inner iterator raises it, and goes on with its value when the
//     iterator handles it. `throw` before the first `send` raises the
//     exception at once, runs nothing and ends the object (this is how
//     `Task.cancel()` before the task's first step works).
//   * `close()` is idempotent; on a suspended coroutine it closes the inner
//     iterator and unwinds the body with GeneratorExit. A body that awaits
//     again while closing gets RuntimeError at that `co_await`.
//   * The return value leaves as a StopIteration instance (tuples arrive
//     whole); an exception leaves as the same object with its traceback; any
//     other C++ exception is translated as pybind11 translates it.
//   * Once the body has finished (or the object is closed or destroyed) its
//     frame is destroyed, so a finished coroutine keeps nothing alive.
//   * The object takes part in cyclic garbage collection. The collector sees
//     the body's parameters (the frame's copies, as they stand at each
//     collection: the first eight py::object parameters), the iterator a
//     suspended co_await delegates to, and the values in transit; it does not
//     see the body's locals. A cycle through a coroutine that never finishes
//     (a task left pending on a loop that was closed) is collected when every
//     Python reference the suspended body holds is in one of those places; the
//     collector then closes the body as `close()` does. A local that holds a
//     reference across a co_await keeps such a cycle alive (never a wrong
//     free): read instance state by name after resuming instead, or keep a
//     long-lived reference in a parameter (a helper body may take extra
//     parameters with defaults for this, see take_entry in
//     agents/message_bus.cpp).
//   * `send`/`throw` after the end raise RuntimeError("cannot reuse already
//     awaited coroutine"). Dropping a never-started object runs nothing and
//     emits the interpreter's usual RuntimeWarning "coroutine '...' was never
//     awaited".
//
// The methods defined with `def_coroutine` are descriptors carrying asyncio's
// coroutine marker (`_is_coroutine`), so `asyncio.iscoroutinefunction` is true
// for the class attribute and for the bound method alike.
#pragma once
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vt {
namespace py = pybind11;

class Coro;

namespace coro_detail {
struct Promise;
}

// The return type of a native coroutine body.
class Coro {
 public:
  using promise_type = coro_detail::Promise;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Coro(Handle h) noexcept : h_(h) {}
  Coro(Coro &&other) noexcept : h_(std::exchange(other.h_, {})) {}
  Coro &operator=(Coro &&) = delete;
  Coro(const Coro &) = delete;
  ~Coro();

  // Hands the frame over (used by the bridge); the Coro is empty afterwards.
  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

namespace coro_detail {

// State of one native coroutine. The bridge (coroutine.cpp) drives it; bodies
// never touch it directly.
struct Promise {
  // The compiler builds the promise with the frame's copies of the body's
  // parameters; those that own a Python reference are remembered, so that
  // the cycle collector can see them (see coroutine.cpp, coro_traverse).
  template <class... Params>
  explicit Promise(Params &...params) noexcept {
    (trace_param(params), ...);
  }

  Coro get_return_object() noexcept { return Coro(Coro::Handle::from_promise(*this)); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception();

  template <class T>
  void return_value(T &&value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
      result = py::reinterpret_borrow<py::object>(value);
    } else {
      result = py::cast(std::forward<T>(value));
    }
    returned = true;
  }

  py::object result;         // the co_return value (null: None)
  bool returned = false;     // a co_return was reached
  std::exception_ptr error;  // an exception that left the body
  py::object inner;          // the iterator a suspended co_await delegates to
  py::object yielded;        // what `inner` yielded last, for the event loop
  py::object sent;           // the value of a co_await whose iterator returned
  py::object raised;         // exception instance to raise at the co_await
  bool closing = false;      // close() is unwinding the body

  // The frame's parameter copies that own Python references, as the cycle
  // collector visits them (read at each visit, so reassignments count).
  static constexpr int kTracedParams = 8;
  const py::object *traced[kTracedParams] = {};
  int ntraced = 0;

 private:
  template <class T>
  void trace_param(T &param) noexcept {
    if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<T>>) {
      if (ntraced < kTracedParams) traced[ntraced++] = &param;
    }
  }
};

}  // namespace coro_detail

}  // namespace vt

// Every vt::Coro body takes its parameters by value: a reference would dangle
// across a suspension, and the cycle collector visits the parameters as
// references the frame owns. This also rules out member functions and
// lambdas as bodies (their object parameter is a reference).
template <class... Params>
struct std::coroutine_traits<vt::Coro, Params...> {
  static_assert((!std::is_reference_v<Params> && ...),
                "vt::Coro bodies take every parameter by value (no references, no member "
                "functions or lambdas)");
  using promise_type = vt::coro_detail::Promise;
};

namespace vt {

// The awaiter behind `co_await vt::await(x)`.
class Awaiter {
 public:
  explicit Awaiter(py::object iter) : iter_(std::move(iter)) {}
  bool await_ready() const noexcept { return false; }
  // Starts the inner iterator; returns false when it finished at once.
  bool await_suspend(Coro::Handle h);
  // The inner iterator's return value, or its exception thrown here.
  py::object await_resume();

 private:
  py::object iter_;
  coro_detail::Promise *promise_ = nullptr;
};

// Delegate to `awaitable.__await__()` (any awaitable: futures, tasks,
// coroutine objects, including this bridge's own).
Awaiter await(py::handle awaitable);
// Drive another native coroutine body (a helper of the same file) the same way.
Awaiter await(Coro &&body);

namespace coro_detail {
// A new coroutine object owning the frame of `body`. `name` and `qualname`
// are immortal strings (see `immortal_str`).
py::object make_coroutine(Coro &&body, PyObject *name, PyObject *qualname);
// A str that lives for the rest of the process.
PyObject *immortal_str(const std::string &text);

// How a coroutine method binds its call arguments: parameter names (all
// positional-or-keyword) and their defaults (null: required).
struct Signature {
  PyObject *qualname = nullptr;
  std::vector<PyObject *> names;
  std::vector<py::object> defaults;
  PyObject *doc = nullptr;  // None or a str
};
// Builds the coroutine object from bound (borrowed) arguments, or sets the
// Python error and returns null.
using Invoker = PyObject *(*)(void (*fn)(), PyObject *const *args, PyObject *name,
                              PyObject *qualname);
// The descriptor that carries asyncio's coroutine marker and calls `fn`.
py::object make_method(Signature sig, void (*fn)(), Invoker invoke, PyObject *name);
// Reports the C++ exception being handled as the pending Python error
// (rethrows a thread's forced unwinding).
void set_error_from_current();

template <class F, std::size_t... I>
PyObject *invoke_with(F fn, PyObject *const *args, PyObject *name, PyObject *qualname,
                      std::index_sequence<I...>) {
  try {
    return make_coroutine(fn(py::reinterpret_borrow<py::object>(args[I])...), name, qualname)
        .release()
        .ptr();
  } catch (...) {
    set_error_from_current();
    return nullptr;
  }
}

// Adds the py::arg / py::arg_v / py::doc annotations to `sig`.
inline void annotate(Signature &sig, const py::arg &a) {
  sig.names.push_back(immortal_str(a.name));
  sig.defaults.emplace_back();
}
inline void annotate(Signature &sig, const py::arg_v &a) {
  sig.names.push_back(immortal_str(a.name));
  sig.defaults.push_back(a.value ? py::reinterpret_borrow<py::object>(a.value) : py::none());
}
inline void annotate(Signature &sig, const py::doc &d) {
  sig.doc = py::str(d.value).release().ptr();
}

template <class... Extra>
constexpr std::size_t count_args() {
  return (std::size_t{0} + ... + (std::is_base_of_v<py::arg, Extra> ? 1 : 0));
}

template <class Fn, class... Extra>
py::object build_method(const std::string &qualname, const char *name, Fn fn, Invoker invoke,
                        bool has_self, const Extra &...extra) {
  Signature sig;
  sig.qualname = immortal_str(qualname);
  if (has_self) {
    sig.names.push_back(immortal_str("self"));
    sig.defaults.emplace_back();
  }
  (annotate(sig, extra), ...);
  return make_method(std::move(sig), reinterpret_cast<void (*)()>(fn), invoke,
                     immortal_str(name));
}
}  // namespace coro_detail

// Define `cls.name` as a coroutine method whose body is `fn`. Parameters after
// `self` are py::object taken by value; `extra` names each of them with
// py::arg("name") or py::arg("name") = default, and may add py::doc("...").
template <class... Args, class... Extra>
void def_coroutine(py::handle cls, const char *name, Coro (*fn)(py::object, Args...),
                   const Extra &...extra) {
  static_assert((std::is_same_v<Args, py::object> && ...),
                "coroutine parameters are py::object taken by value");
  static_assert(coro_detail::count_args<Extra...>() == sizeof...(Args),
                "name every parameter after self with py::arg");
  using Fn = Coro (*)(py::object, Args...);
  coro_detail::Invoker invoke = [](void (*raw)(), PyObject *const *args, PyObject *n,
                                   PyObject *q) -> PyObject * {
    return coro_detail::invoke_with(reinterpret_cast<Fn>(raw), args, n, q,
                                    std::index_sequence_for<py::object, Args...>{});
  };
  std::string qual = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  py::setattr(cls, name,
              coro_detail::build_method(qual, name, fn, invoke, /*has_self=*/true, extra...));
}

// Define the module function `m.name` as a coroutine function (same rules,
// without self).
template <class... Args, class... Extra>
void def_coroutine_function(py::module_ &m, const char *name, Coro (*fn)(Args...),
                            const Extra &...extra) {
  static_assert((std::is_same_v<Args, py::object> && ...),
                "coroutine parameters are py::object taken by value");
  static_assert(coro_detail::count_args<Extra...>() == sizeof...(Args),
                "name every parameter with py::arg");
  using Fn = Coro (*)(Args...);
  coro_detail::Invoker invoke = [](void (*raw)(), PyObject *const *args, PyObject *n,
                                   PyObject *q) -> PyObject * {
    return coro_detail::invoke_with(reinterpret_cast<Fn>(raw), args, n, q,
                                    std::index_sequence_for<Args...>{});
  };
  py::setattr(m, name, coro_detail::build_method(name, name, fn, invoke, false, extra...));
}

}  // namespace vt
