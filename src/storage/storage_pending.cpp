// Classes of this area not built yet: their slots define nothing for now.
#include "Veltrane/registry.hpp"

namespace vt {

void register_cross_session_automation(py::module_ &) {}
void register_model_storage(py::module_ &) {}

}  // namespace vt
