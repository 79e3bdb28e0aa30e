// Shared enumerations, records, the security error and the singleton classes.
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;
// Each function builds one class and binds it on the module. Some of them read earlier classes
// back from the module, so define_namespace calls them in a fixed order.
void register_message_priority(py::module_ &m);
void register_wrapper_state(py::module_ &m);
void register_async_task(py::module_ &m);
void register_trust_level(py::module_ &m);
void register_request_status(py::module_ &m);
void register_async_request(py::module_ &m);
void register_secure_message(py::module_ &m);
void register_message(py::module_ &m);
void register_security_config(py::module_ &m);
void register_security_level(py::module_ &m);
void register_security_error(py::module_ &m);
void register_admin_role(py::module_ &m);
// register_singleton looks up SingletonMeta on the module, so this call has to come first.
void register_singleton_meta(py::module_ &m);
void register_singleton(py::module_ &m);
}  // namespace vt
