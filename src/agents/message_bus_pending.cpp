// Classes of this area not built yet: their slots define nothing for now.
#include "Veltrane/registry.hpp"

namespace vt {

void register_async_message_queue(py::module_ &) {}
void register_threaded_message_queue(py::module_ &) {}

}  // namespace vt
