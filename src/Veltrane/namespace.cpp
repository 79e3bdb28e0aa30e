// The definition order of the module namespace. Each entry binds its name as
// soon as it is created; nothing else runs between the definitions.
#include "Veltrane/records.hpp"
#include "Veltrane/registry.hpp"

namespace vt {

// Later registrations read earlier results from the module, so the order matters.
void define_namespace(py::module_ &m) {
  register_message_priority(m);  // 1
  register_wrapper_state(m);     // 2
  register_async_task(m);        // 3
  register_trust_level(m);       // 4
  register_request_status(m);    // 5
  // AsyncRequest reads RequestStatus (5) as its status type and default, so it must come after it.
  // Message (8) reads MessagePriority (1) in the same way.
  register_async_request(m);     // 6
  register_secure_message(m);    // 7
  register_message(m);           // 8
  register_security_config(m);   // 9
  register_security_level(m);    // 10
  register_security_error(m);    // 11
  register_admin_role(m);        // 12
  register_singleton_meta(m);    // 13
  // Singleton is built with the SingletonMeta bound at 13 as its metaclass; swapping the two calls
  // raises AttributeError at import.
  register_singleton(m);         // 14
  register_geometric_weight_shaping(m);  // 15
  register_sigmoid(m);                   // 16
  register_sigmoid_deriv(m);             // 17
  register_tanh_deriv(m);                // 18
  register_activation(m);                // 19
  register_loss(m);                      // 20
  register_transformer(m);               // 21
  register_dense(m);                     // 22
  register_softmax_output(m);            // 23
  register_adam_optimizer(m);            // 24
  register_mlp(m);                       // 25
  register_lstm_cell(m);                 // 26
  register_lstm_network(m);              // 27
  register_lstm_engine(m);               // 28
  register_cross_session_automation(m);  // 30
  register_model_storage(m);             // 32
  register_async_message_queue(m);       // 33
  register_threaded_message_queue(m);    // 34
}

}  // namespace vt
