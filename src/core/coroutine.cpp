// The coroutine object and the coroutine-method descriptor behind
// `vt::Coro` bodies (see coroutine.hpp for the contract).
#include "core/coroutine.hpp"

#include <cxxabi.h>
#include <structmember.h>

#include <cstddef>
#include <vector>

namespace vt {
namespace {

// ------------------------------------------------------------ error helpers

// Take the pending Python error as one exception instance that carries its
// traceback (PyErr_Fetch keeps the traceback apart from the value).
PyObject *fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a bare type or raw value into an instance; with no error pending, value
  // stays null.
  PyErr_NormalizeException(&type, &value, &tb);
  // Attaching the traceback to the instance lets restore_exception recover it later.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;  // new reference
}

// Raise the exception instance `value` (borrowed), keeping its traceback.
void restore_exception(PyObject *value) {
  // PyErr_Restore steals all three references, so the type and the value each get an extra one
  // here; tb is already a new reference.
  PyObject *tb = PyException_GetTraceback(value);  // new reference or null
  Py_INCREF(Py_TYPE(value));
  Py_INCREF(value);
  PyErr_Restore((PyObject *)Py_TYPE(value), value, tb);
}

// Raise StopIteration carrying `value` as an instance, so that a tuple (or
// an exception object) arrives as the value itself.
void set_stop_iteration(PyObject *value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // The instance is built explicitly because a tuple passed straight to PyErr_SetObject would be
  // unpacked as constructor arguments: (1, 2) would become StopIteration(1, 2), whose value is 1.
  PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (exc == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

// The value of a pending StopIteration (new reference), clearing it.
PyObject *take_stop_iteration_value() {
  PyObject *exc = fetch_exception();
  // Can return null with the lookup error pending; callers treat null as an error.
  PyObject *value = PyObject_GetAttrString(exc, "value");
  Py_DECREF(exc);
  return value;
}

// ------------------------------------------------------- the coroutine type

enum class State : unsigned char { Created, Suspended, Running, Finished };

// The Python object around one C++ coroutine frame. state decides which of send, throw and close
// may proceed, and name and qualname are not reference-counted by it.
struct CoroObject {
  PyObject_HEAD
  Coro::Handle handle;  // null once the frame is destroyed
  PyObject *name;       // immortal strings
  PyObject *qualname;
  State state;
};

PyTypeObject *g_coro_type = nullptr;
PyTypeObject *g_method_type = nullptr;

// Exact type test, so throw_into and await can recognize these objects without attribute lookups.
bool is_coro(PyObject *obj) { return Py_TYPE(obj) == g_coro_type; }

coro_detail::Promise &promise(CoroObject *self) { return self->handle.promise(); }

// Destroy the frame (dropping every reference the body holds) without
// disturbing a Python error that is being reported.
void destroy_frame(CoroObject *self) {
  if (!self->handle) return;
  // The handle is cleared before destroy, so a reentrant call during destruction sees a null
  // handle and returns early.
  Coro::Handle h = std::exchange(self->handle, {});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The error being reported is set aside, because destructors of the body's locals may run Python
  // code that would clear or replace it.
  PyErr_Fetch(&type, &value, &tb);
  h.destroy();
  PyErr_Restore(type, value, tb);
}

// Set the Python error for the exception that left a body.
void set_error_from(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set &e) {
    // inc_ref is needed because PyErr_Restore steals references that e still owns.
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
  } catch (...) {
    // Any other C++ exception goes through pybind11's translators; for example, std::out_of_range
    // becomes IndexError.
    py::detail::try_translate_exceptions();
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    // A StopIteration leaving a coroutine would read as its return value.
    PyObject *cause = fetch_exception();
    // The RuntimeError replaces the StopIteration, and the StopIteration is kept as its cause and
    // context.
    PyObject *err = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    if (err == nullptr) {
      Py_DECREF(cause);
      return;
    }
    // SetContext and SetCause each steal a reference, so cause needs one more to cover both.
    Py_INCREF(cause);
    PyException_SetContext(err, cause);
    PyException_SetCause(err, cause);
    PyErr_SetObject(PyExc_RuntimeError, err);
    Py_DECREF(err);
  }
}

// Run the body from where it stands until it suspends or ends.
PySendResult resume_body(CoroObject *self, PyObject **out) {
  // Running is set before resuming, so a send or throw made from inside the body is refused by
  // check_usable.
  self->state = State::Running;
  self->handle.resume();
  coro_detail::Promise &p = promise(self);
  // A body that is not done suspended in Awaiter::await_suspend, which left the inner iterator's
  // value in yielded; that reference passes to the caller.
  if (!self->handle.done()) {
    self->state = State::Suspended;
    *out = p.yielded.release().ptr();
    return PYGEN_NEXT;
  }
  PySendResult status;
  // An exception stored by unhandled_exception wins over any returned value.
  if (p.error) {
    set_error_from(p.error);
    status = PYGEN_ERROR;
    *out = nullptr;
  } else if (!p.returned) {
    // A body that ends without returned being set is reported as SystemError.
    PyErr_Format(PyExc_SystemError, "coroutine '%U' ended without co_return", self->qualname);
    status = PYGEN_ERROR;
    *out = nullptr;
  } else {
    *out = p.result ? p.result.release().ptr() : Py_NewRef(Py_None);
    status = PYGEN_RETURN;
  }
  // The frame is destroyed as soon as the body ends, releasing its references, and Finished makes
  // every later send or throw fail.
  self->state = State::Finished;
  destroy_frame(self);
  return status;
}

// Only Created and Suspended pass; Finished and Running set the error and return false.
bool check_usable(CoroObject *self) {
  if (self->state == State::Finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  if (self->state == State::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  return true;
}

// Go on after the inner iterator ended: with its value, or with its error
// (pending) raised at the co_await.
PySendResult resume_after_inner(CoroObject *self, PySendResult inner_status, PyObject *value,
                                PyObject **out) {
  coro_detail::Promise &p = promise(self);
  // The ended iterator is dropped; when the body resumes, Awaiter::await_resume reads either sent
  // or raised.
  p.inner = py::object();
  if (inner_status == PYGEN_RETURN) {
    // value is a new reference to the iterator's return value, so it is stolen.
    p.sent = py::reinterpret_steal<py::object>(value);
  } else {
    // On error the pending exception moves into raised, and await_resume re-raises it inside the
    // body at its co_await.
    p.raised = py::reinterpret_steal<py::object>(fetch_exception());
  }
  return resume_body(self, out);
}

PySendResult coro_send_impl(CoroObject *self, PyObject *arg, PyObject **out) {
  *out = nullptr;
  if (!check_usable(self)) return PYGEN_ERROR;
  // The first send starts the body, and only None may be sent at that point.
  if (self->state == State::Created) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    return resume_body(self, out);
  }
  coro_detail::Promise &p = promise(self);
  PyObject *value = nullptr;
  // A suspended coroutine delegates to its awaited iterator; Running is set so that re-entry is
  // refused during that call.
  self->state = State::Running;
  PySendResult status = PyIter_Send(p.inner.ptr(), arg, &value);
  // Back to Suspended before any resume, since resume_body sets Running itself.
  self->state = State::Suspended;
  // While the inner iterator keeps yielding, its values pass straight out and the body stays
  // parked at its co_await.
  if (status == PYGEN_NEXT) {
    *out = value;
    return PYGEN_NEXT;
  }
  return resume_after_inner(self, status, value, out);
}

// Interned attribute names, made once.
PyObject *g_str_close = nullptr;
// Set once in ensure_types, before any coroutine exists.
PyObject *g_str_throw = nullptr;

// Close an inner iterator as `yield from` does when GeneratorExit arrives.
bool close_iterator(PyObject *iter) {
  PyObject *meth = nullptr;
  // A missing close attribute (meth null, no error) means there is nothing to close; a failed
  // lookup returns false with its error pending.
  if (_PyObject_LookupAttr(iter, g_str_close, &meth) < 0) return false;
  if (meth == nullptr) return true;
  PyObject *r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

// Declared ahead because throw_into recurses into nested coroutines of this type.
PySendResult coro_throw_impl(CoroObject *self, PyObject *exc, PyObject **out);

// Throw `exc` into the inner iterator; PYGEN_NEXT when it yields again.
PySendResult throw_into(PyObject *iter, PyObject *exc, PyObject **value) {
  // A nested coroutine of this type takes the throw directly and keeps the PySendResult form, with
  // no attribute lookup.
  if (is_coro(iter)) return coro_throw_impl((CoroObject *)iter, exc, value);
  PyObject *meth = nullptr;
  if (_PyObject_LookupAttr(iter, g_str_throw, &meth) < 0) {
    *value = nullptr;
    return PYGEN_ERROR;
  }
  if (meth == nullptr) {  // no throw(): the exception goes to the body itself
    restore_exception(exc);
    *value = nullptr;
    return PYGEN_ERROR;
  }
  PyObject *r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  if (r != nullptr) {
    *value = r;
    return PYGEN_NEXT;
  }
  // StopIteration from throw() means the inner iterator returned while handling the exception, and
  // its value becomes the PYGEN_RETURN result.
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    *value = take_stop_iteration_value();
    // If reading the value failed, that error is pending and the result is PYGEN_ERROR.
    return *value ? PYGEN_RETURN : PYGEN_ERROR;
  }
  *value = nullptr;
  return PYGEN_ERROR;
}

// `exc` is a normalized exception instance (borrowed).
PySendResult coro_throw_impl(CoroObject *self, PyObject *exc, PyObject **out) {
  *out = nullptr;
  if (!check_usable(self)) return PYGEN_ERROR;
  if (self->state == State::Created) {
    // Raised at once; the body never runs.
    self->state = State::Finished;
    destroy_frame(self);
    restore_exception(exc);
    return PYGEN_ERROR;
  }
  coro_detail::Promise &p = promise(self);
  self->state = State::Running;
  // GeneratorExit is not thrown into the inner iterator: the iterator is closed instead, and the
  // GeneratorExit, or the error close raised, goes to the body.
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    bool closed = close_iterator(p.inner.ptr());
    self->state = State::Suspended;
    p.inner = py::object();
    // exc is borrowed, so it gets a new reference here; the error from a failed close is stolen.
    p.raised = closed ? py::reinterpret_borrow<py::object>(exc)
                      : py::reinterpret_steal<py::object>(fetch_exception());
    return resume_body(self, out);
  }
  PyObject *value = nullptr;
  PySendResult status = throw_into(p.inner.ptr(), exc, &value);
  self->state = State::Suspended;
  if (status == PYGEN_NEXT) {
    *out = value;
    return PYGEN_NEXT;
  }
  return resume_after_inner(self, status, value, out);
}

// close(): unwind a suspended body with GeneratorExit; the body cannot
// suspend again while closing.
PyObject *coro_close_impl(CoroObject *self) {
  switch (self->state) {
    case State::Finished:
      Py_RETURN_NONE;
    case State::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::Created:
      self->state = State::Finished;
      destroy_frame(self);
      Py_RETURN_NONE;
    case State::Suspended:
      break;
  }
  // closing makes any further co_await in the body fail at once, so the body cannot swallow
  // GeneratorExit by suspending again.
  promise(self).closing = true;
  PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exit == nullptr) return nullptr;
  PyObject *value = nullptr;
  PySendResult status = coro_throw_impl(self, exit, &value);
  Py_DECREF(exit);
  // A body that catches GeneratorExit and returns counts as closed, and its result is discarded.
  if (status == PYGEN_RETURN) {
    Py_DECREF(value);
    Py_RETURN_NONE;
  }
  if (status == PYGEN_NEXT) {  // not reachable: a closing body cannot suspend
    Py_DECREF(value);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  // Either of these exceptions counts as a successful close and is cleared; any other error
  // propagates to the caller.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// --- Python-facing slots and methods

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
  return coro_send_impl((CoroObject *)self, arg, out);
}

// The result of a send/throw as the iterator protocol reports it.
PyObject *as_iterator_result(PySendResult status, PyObject *value) {
  // A return becomes StopIteration(value) for tp_iternext and send(); the exception holds its own
  // reference, so value is released.
  if (status == PYGEN_RETURN) {
    set_stop_iteration(value);
    Py_DECREF(value);
    return nullptr;
  }
  return value;  // yielded value, or null with the error set
}

PyObject *coro_iternext(PyObject *self) {
  PyObject *value = nullptr;
  // Iteration is a send of None.
  PySendResult status = coro_send_impl((CoroObject *)self, Py_None, &value);
  return as_iterator_result(status, value);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
  PyObject *value = nullptr;
  PySendResult status = coro_send_impl((CoroObject *)self, arg, &value);
  return as_iterator_result(status, value);
}

// throw(value) or the legacy throw(type[, value[, traceback]]).
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  // Takes one to three positional arguments: type or instance, then value, then traceback.
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject *typ = args[0];
  PyObject *val = nargs > 1 ? args[1] : Py_None;
  PyObject *tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject *exc = nullptr;
  // An instance is thrown as it is and may not come with a separate value.
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    // A class is instantiated by restoring it and normalizing, which calls it with val, or with no
    // arguments when val is None; the restore steals both increfs.
    Py_INCREF(typ);
    Py_INCREF(val);
    PyErr_Restore(typ, val, nullptr);
    exc = fetch_exception();
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  // Normalization can fail, for example when the class's constructor raises, and that error is
  // then pending.
  if (exc == nullptr) return nullptr;
  // An explicit traceback replaces whatever the instance carried.
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  PyObject *value = nullptr;
  PySendResult status = coro_throw_impl((CoroObject *)self, exc, &value);
  Py_DECREF(exc);
  return as_iterator_result(status, value);
}

PyObject *coro_close(PyObject *self, PyObject *) { return coro_close_impl((CoroObject *)self); }

// The coroutine is its own iterator through am_send and tp_iternext, so __await__ returns it.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_await_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *coro_repr(PyObject *self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", ((CoroObject *)self)->qualname, self);
}

PyObject *coro_get_name(PyObject *self, void *) { return Py_NewRef(((CoroObject *)self)->name); }

PyObject *coro_get_qualname(PyObject *self, void *) {
  return Py_NewRef(((CoroObject *)self)->qualname);
}

// Finalizer: a suspended coroutine is closed; a never-started one warns as
// the interpreter warns for its own coroutines.
void coro_finalize(PyObject *obj) {
  CoroObject *self = (CoroObject *)obj;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The error that is propagating is saved, since a finalizer can run in the middle of reporting
  // another error.
  PyErr_Fetch(&type, &value, &tb);
  if (self->state == State::Created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         self->qualname) < 0) {
      PyErr_WriteUnraisable(obj);
    }
  } else if (self->state == State::Suspended) {
    // Closing unwinds the body so that its cleanup runs. A finalizer cannot raise, so a close
    // error is reported as unraisable.
    PyObject *r = coro_close_impl(self);
    if (r == nullptr) {
      PyErr_WriteUnraisable(obj);
    } else {
      Py_DECREF(r);
    }
  }
  PyErr_Restore(type, value, tb);
}

// The cycle collector sees what the frame holds in known places: the
// parameters (as the frame's copies hold them now) and the promise's own
// references (the awaited iterator, the value in transit, the result). Locals
// of the body are invisible to it; missing them only keeps a cycle alive,
// never frees a live object.
int coro_traverse(PyObject *obj, visitproc visit, void *arg) {
  // Each instance of a heap type holds a reference to its type, so the type is visited too;
  // coro_dealloc releases it.
  Py_VISIT(Py_TYPE(obj));
  CoroObject *self = (CoroObject *)obj;
  // Once the frame is destroyed the promise is gone and nothing remains to visit.
  if (!self->handle) return 0;
  const coro_detail::Promise &p = promise(self);
  // traced points at the frame's parameter copies, and the first ntraced of them are visited.
  for (int i = 0; i < p.ntraced; ++i) Py_VISIT(p.traced[i]->ptr());
  Py_VISIT(p.inner.ptr());
  Py_VISIT(p.yielded.ptr());
  Py_VISIT(p.sent.ptr());
  Py_VISIT(p.raised.ptr());
  Py_VISIT(p.result.ptr());
  return 0;
}

// Breaks a cycle the collector found: the finalizer has already closed a
// suspended body, so what is left is a frame that never started.
int coro_clear(PyObject *obj) {
  CoroObject *self = (CoroObject *)obj;
  // A running body is left alone, because its frame is on the C stack.
  if (self->state == State::Running) return 0;
  self->state = State::Finished;
  destroy_frame(self);
  return 0;
}

void coro_dealloc(PyObject *obj) {
  // Still tracked: a finalizer that resurrects the object leaves it usable.
  if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;
  // The object is untracked before its frame is torn down, so the collector never traverses it
  // half destroyed.
  PyObject_GC_UnTrack(obj);
  CoroObject *self = (CoroObject *)obj;
  destroy_frame(self);
  PyTypeObject *tp = Py_TYPE(obj);
  tp->tp_free(obj);
  // The type reference each instance holds is dropped last, after tp_free no longer needs it.
  Py_DECREF(tp);
}

// throw uses fast-call; casting through void (*)(void) keeps the function-pointer conversion valid
// for the table.
PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
    {"__await__", (PyCFunction)coro_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------ the coroutine-method type

struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  void (*fn)();                     // the body, called through `invoke`
  // Called with fn, the bound arguments, name and qualname to produce the call's result.
  coro_detail::Invoker invoke;
  coro_detail::Signature *sig;      // parameter names, defaults, doc
  PyObject *name;                   // immortal string
};

// Binds the call's arguments to the parameters as Python binds them for
// positional-or-keyword parameters; false with TypeError set on a mismatch.
bool bind_args(const coro_detail::Signature &sig, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **bound) {
  const Py_ssize_t n = (Py_ssize_t)sig.names.size();
  // Too many positionals fail before anything is bound: 3 arguments to a two-parameter f report
  // "f() takes 2 positional arguments but 3 were given".
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                 sig.qualname, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Slots not filled by position start null, so keywords and defaults can tell them apart.
  for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = -1;
    // Identity is tried first, because interned keyword names often match the stored names by
    // pointer; string comparison runs only when that finds nothing.
    for (Py_ssize_t i = 0; i < n && at < 0; ++i) {
      if (sig.names[i] == key) at = i;
    }
    for (Py_ssize_t i = 0; i < n && at < 0; ++i) {
      int eq = PyUnicode_Compare(sig.names[i], key);
      // PyUnicode_Compare returns -1 both for "less" and on error, so PyErr_Occurred tells the two
      // apart.
      if (eq == -1 && PyErr_Occurred()) return false;
      if (eq == 0) at = i;
    }
    if (at < 0) {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", sig.qualname,
                   key);
      return false;
    }
    // A keyword naming a slot that is already filled, by position or by an earlier keyword, is
    // rejected.
    if (bound[at] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", sig.qualname,
                   key);
      return false;
    }
    // Keyword values follow the positional ones in the vectorcall array, in kwnames order.
    bound[at] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (bound[i] != nullptr) continue;
    if (!sig.defaults[i]) {
      PyErr_Format(PyExc_TypeError, "%U() missing required argument '%U'", sig.qualname,
                   sig.names[i]);
      return false;
    }
    // Defaults are borrowed from the signature, so bound holds only borrowed references.
    bound[i] = sig.defaults[i].ptr();
  }
  return true;
}

PyObject *method_vectorcall(PyObject *obj, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
  MethodObject *self = (MethodObject *)obj;
  // Up to 8 parameters bind in a stack array; more use a vector sized to the parameter count.
  constexpr Py_ssize_t kInline = 8;
  PyObject *inline_bound[kInline];
  std::vector<PyObject *> heap_bound;
  PyObject **bound = inline_bound;
  const std::size_t n = self->sig->names.size();
  if (n > (std::size_t)kInline) {
    heap_bound.resize(n);
    bound = heap_bound.data();
  }
  if (!bind_args(*self->sig, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
  return self->invoke(self->fn, bound, self->name, self->sig->qualname);
}

PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  // With obj null or None the descriptor itself is returned; otherwise it is bound to obj as its
  // first argument.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject *g_is_coroutine_marker = nullptr;  // asyncio.coroutines._is_coroutine

// Returns the one object ensure_types took from asyncio.coroutines, so an identity comparison
// against that marker succeeds.
PyObject *method_get_marker(PyObject *, void *) { return Py_NewRef(g_is_coroutine_marker); }
PyObject *method_get_name(PyObject *self, void *) {
  return Py_NewRef(((MethodObject *)self)->name);
}
PyObject *method_get_qualname(PyObject *self, void *) {
  return Py_NewRef(((MethodObject *)self)->sig->qualname);
}
PyObject *method_get_doc(PyObject *self, void *) {
  PyObject *doc = ((MethodObject *)self)->sig->doc;
  // A missing doc reads as None.
  return Py_NewRef(doc ? doc : Py_None);
}

PyObject *method_repr(PyObject *self) {
  return PyUnicode_FromFormat("<coroutine method %U>", ((MethodObject *)self)->sig->qualname);
}

void method_dealloc(PyObject *obj) {
  MethodObject *self = (MethodObject *)obj;
  // The object owns sig, made in make_method; it is freed here together with its doc reference.
  if (self->sig != nullptr) {
    Py_XDECREF(self->sig->doc);
    delete self->sig;
  }
  PyTypeObject *tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

PyGetSetDef method_getset[] = {
    {"_is_coroutine", method_get_marker, nullptr, nullptr, nullptr},
    {"__name__", method_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Points the interpreter at the per-object vectorcall pointer, which the HAVE_VECTORCALL flag
// relies on.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ------------------------------------------------------------ type set-up

PyTypeObject *make_type(PyType_Spec *type_spec) {
  PyObject *t = PyType_FromSpec(type_spec);
  if (t == nullptr) throw py::error_already_set();
  return (PyTypeObject *)t;  // kept for the process
}

void ensure_types() {
  // Both types are made once, on the first make_coroutine or make_method.
  if (g_coro_type != nullptr) return;
  static PyType_Slot coro_slots[] = {
      {Py_am_await, (void *)coro_await},
      {Py_am_send, (void *)coro_am_send},
      {Py_tp_iternext, (void *)coro_iternext},
      {Py_tp_methods, coro_methods},
      {Py_tp_getset, coro_getset},
      {Py_tp_repr, (void *)coro_repr},
      {Py_tp_finalize, (void *)coro_finalize},
      {Py_tp_dealloc, (void *)coro_dealloc},
      {Py_tp_traverse, (void *)coro_traverse},
      {Py_tp_clear, (void *)coro_clear},
      {0, nullptr},
  };
  // GC support lets the collector see what frames hold, and instances come only from
  // make_coroutine because direct instantiation is disallowed.
  static PyType_Spec coro_spec = {
      "Veltrane.coroutine", sizeof(CoroObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, coro_slots};
  static PyType_Slot method_slots[] = {
      {Py_tp_call, (void *)PyVectorcall_Call},
      {Py_tp_descr_get, (void *)method_descr_get},
      {Py_tp_getset, method_getset},
      {Py_tp_members, method_members},
      {Py_tp_repr, (void *)method_repr},
      {Py_tp_dealloc, (void *)method_dealloc},
      {0, nullptr},
  };
  // METHOD_DESCRIPTOR lets a call through an instance pass that instance as the first argument
  // without creating a bound method object.
  static PyType_Spec method_spec = {
      "Veltrane.coroutine_method", sizeof(MethodObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR,
      method_slots};

  // Every import and type creation happens before any global is set, so a failure leaves the
  // globals null and the next call starts over.
  py::object marker = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
  PyTypeObject *coro_type = make_type(&coro_spec);
  PyTypeObject *method_type = make_type(&method_spec);
  // Registering with collections.abc.Coroutine makes isinstance checks against Coroutine succeed
  // for these objects.
  py::module_::import("collections.abc")
      .attr("Coroutine")
      .attr("register")(py::handle((PyObject *)coro_type));
  g_str_close = PyUnicode_InternFromString("close");
  g_str_throw = PyUnicode_InternFromString("throw");
  g_is_coroutine_marker = marker.release().ptr();
  g_coro_type = coro_type;
  g_method_type = method_type;
}

}  // namespace

// ------------------------------------------------------------ public parts

Coro::~Coro() {
  // The frame is destroyed only while this object still holds its handle.
  if (h_) h_.destroy();
}

// A forced unwind is rethrown; any other exception is stored for resume_body to raise.
void coro_detail::Promise::unhandled_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind &) {
    throw;  // a thread ended by the interpreter must keep unwinding
  } catch (...) {
    error = std::current_exception();
  }
}

// Returning true suspends the body; false resumes it at once, with the outcome already stored in
// sent or raised.
bool Awaiter::await_suspend(Coro::Handle h) {
  promise_ = &h.promise();
  if (promise_->closing) {
    // A closing body may not suspend again.
    close_iterator(iter_.ptr());
    // Any error from closing the iterator is dropped and replaced by RuntimeError, which
    // await_resume raises at this co_await.
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    promise_->raised = py::reinterpret_steal<py::object>(fetch_exception());
    return false;
  }
  PyObject *value = nullptr;
  // The awaited iterator's first step runs here, inside the body's resume. A yielded value goes up
  // through resume_body, and the iterator is parked in inner for later sends and throws.
  PySendResult status = PyIter_Send(iter_.ptr(), Py_None, &value);
  if (status == PYGEN_NEXT) {
    promise_->inner = std::move(iter_);
    promise_->yielded = py::reinterpret_steal<py::object>(value);
    return true;
  }
  if (status == PYGEN_RETURN) {
    promise_->sent = py::reinterpret_steal<py::object>(value);
  } else {
    promise_->raised = py::reinterpret_steal<py::object>(fetch_exception());
  }
  return false;
}

py::object Awaiter::await_resume() {
  if (promise_->raised) {
    py::object exc = std::move(promise_->raised);
    restore_exception(exc.ptr());
    throw py::error_already_set();
  }
  // sent is moved out so the promise stops keeping the value alive.
  return std::move(promise_->sent);
}

Awaiter await(py::handle awaitable) {
  PyObject *obj = awaitable.ptr();
  // Coroutines of this type and native coroutines are their own iterators, so they are sent to
  // directly.
  if (is_coro(obj) || PyCoro_CheckExact(obj)) return Awaiter(py::reinterpret_borrow<py::object>(obj));
  if (PyGen_CheckExact(obj)) {
    // A generator-based coroutine (types.coroutine) is its own iterator.
    py::int_ flags = awaitable.attr("gi_code").attr("co_flags");
    if (flags.cast<long>() & CO_ITERABLE_COROUTINE) {
      return Awaiter(py::reinterpret_borrow<py::object>(obj));
    }
  }
  PyAsyncMethods *am = Py_TYPE(obj)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
  }
  PyObject *iter = am->am_await(obj);
  if (iter == nullptr) throw py::error_already_set();
  // An __await__ that returns a native coroutine is refused, as is one returning a non-iterator.
  if (PyCoro_CheckExact(iter)) {
    Py_DECREF(iter);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw py::error_already_set();
  }
  if (!PyIter_Check(iter)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iter)->tp_name);
    Py_DECREF(iter);
    throw py::error_already_set();
  }
  return Awaiter(py::reinterpret_steal<py::object>(iter));
}

Awaiter await(Coro &&body) {
  // Every helper coroutine made through this overload shares this one interned name.
  static PyObject *name = coro_detail::immortal_str("native_helper");
  return Awaiter(coro_detail::make_coroutine(std::move(body), name, name));
}

namespace coro_detail {

PyObject *immortal_str(const std::string &text) {
  PyObject *s = PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size());
  if (s == nullptr) throw py::error_already_set();
  PyUnicode_InternInPlace(&s);
  return s;  // never released
}

py::object make_coroutine(Coro &&body, PyObject *name, PyObject *qualname) {
  ensure_types();
  // Ownership of the frame moves from body to the Python object; if allocation fails, the frame is
  // destroyed here.
  Coro::Handle h = body.release();
  CoroObject *self = PyObject_GC_New(CoroObject, g_coro_type);
  if (self == nullptr) {
    h.destroy();
    throw py::error_already_set();
  }
  self->handle = h;
  self->name = name;
  self->qualname = qualname;
  self->state = State::Created;
  // Tracking starts only after every field is set, because the collector may call coro_traverse at
  // any point after this.
  PyObject_GC_Track((PyObject *)self);
  return py::reinterpret_steal<py::object>((PyObject *)self);
}

py::object make_method(Signature sig, void (*fn)(), Invoker invoke, PyObject *name) {
  ensure_types();
  MethodObject *self = PyObject_New(MethodObject, g_method_type);
  if (self == nullptr) throw py::error_already_set();
  self->vectorcall = method_vectorcall;
  self->fn = fn;
  self->invoke = invoke;
  // The signature moves to the heap and is freed by method_dealloc.
  self->sig = new Signature(std::move(sig));
  self->name = name;
  return py::reinterpret_steal<py::object>((PyObject *)self);
}

// Must be called while an exception is being handled, because the bare throw rethrows that
// exception.
void set_error_from_current() {
  try {
    throw;
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (py::error_already_set &e) {
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
}

}  // namespace coro_detail
}  // namespace vt
