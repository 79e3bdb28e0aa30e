// Holding a Python lock for a C++ scope.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

// Acquires `lock` (a threading.Lock or anything with acquire/release) on
// construction and releases it when the scope ends, however it ends. The
// acquire call releases the GIL while it waits, as Python's locks do.
class HeldLock {
 public:
  explicit HeldLock(py::object lock);
  ~HeldLock();
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

 private:
  py::object lock_;
};
}  // namespace vt
