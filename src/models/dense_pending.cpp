// Classes of this area not built yet: their slots define nothing for now.
#include "Veltrane/registry.hpp"

namespace vt {

void register_mlp(py::module_ &) {}

}  // namespace vt
