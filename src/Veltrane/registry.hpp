// Registration functions of every area, called by the module entry in the
// module's fixed definition order. Each area defines its own functions next
// to the class code they register.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

// Subsystem 2: dense network and weight geometry.
void register_geometric_weight_shaping(py::module_ &m);  // 15
void register_activation(py::module_ &m);                // 19
void register_loss(py::module_ &m);                      // 20
void register_dense(py::module_ &m);                     // 22
void register_softmax_output(py::module_ &m);            // 23
void register_adam_optimizer(py::module_ &m);            // 24
void register_mlp(py::module_ &m);                       // 25
// Subsystem 3: Transformer.
void register_transformer(py::module_ &m);  // 21
// Subsystem 4: LSTM confidence engine.
void register_sigmoid(py::module_ &m);        // 16
void register_sigmoid_deriv(py::module_ &m);  // 17
void register_tanh_deriv(py::module_ &m);     // 18
void register_lstm_cell(py::module_ &m);      // 26
void register_lstm_network(py::module_ &m);   // 27
void register_lstm_engine(py::module_ &m);    // 28
// Subsystem 5: memory store.
void register_cross_session_automation(py::module_ &m);  // 30
void register_model_storage(py::module_ &m);             // 32
// Subsystem 15: message bus.
void register_async_message_queue(py::module_ &m);     // 33
void register_threaded_message_queue(py::module_ &m);  // 34

// Defines every enumeration, record, class and module function in order.
void define_namespace(py::module_ &m);
}  // namespace vt
