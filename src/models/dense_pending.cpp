// Classes of this area not built yet: their slots define nothing for now.
#include "Veltrane/registry.hpp"

namespace vt {

void register_activation(py::module_ &) {}
void register_loss(py::module_ &) {}
void register_dense(py::module_ &) {}
void register_softmax_output(py::module_ &) {}
void register_adam_optimizer(py::module_ &) {}
void register_mlp(py::module_ &) {}

}  // namespace vt
