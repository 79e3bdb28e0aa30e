// Classes of this area not built yet: their slots define nothing for now.
#include "Veltrane/registry.hpp"

namespace vt {

void register_sigmoid(py::module_ &) {}
void register_sigmoid_deriv(py::module_ &) {}
void register_tanh_deriv(py::module_ &) {}
void register_lstm_cell(py::module_ &) {}
void register_lstm_network(py::module_ &) {}
void register_lstm_engine(py::module_ &) {}

}  // namespace vt
