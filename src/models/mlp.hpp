// MLP: the feed-forward classifier. Its methods live in several translation
// units (network, scores, training, evaluation, correction); this header
// declares them for one another and for other classes that call them natively.
//
// C++ API (namespace vt), each exactly the Python method of that name:
//   py::object mlp_forward(const py::object &self, const py::object &x, const py::object &y,
//                          const py::object &AME, const py::object &anisotropy,
//                          const py::object &condition)
//   py::object mlp_backward(const py::object &self, const py::object &grad, const py::object &lr,
//                           bool need_input_grad = true)
//       need_input_grad false: the caller discards the input gradient, which
//       may then come back as None (training uses this).
//   py::object mlp_ame_encoder(const py::object &self, const py::object &x)
//   py::object mlp_anisotropy_measurement(const py::object &self, const py::object &x)
//   double     mlp_performance_calculation(const py::object &self, const py::object &x,
//                                          const py::object &AME, const py::object &anisotropy)
//   py::object mlp_adapt_predict_shape(const py::object &self, const py::object &y_pred,
//                                      const py::object &y_true)
#pragma once
#include <pybind11/pybind11.h>

namespace vt {
namespace py = pybind11;

struct MLP {};

py::object mlp_forward(const py::object &self, const py::object &x, const py::object &y,
                       const py::object &AME, const py::object &anisotropy,
                       const py::object &condition);
py::object mlp_backward(const py::object &self, const py::object &grad, const py::object &lr,
                        bool need_input_grad = true);
py::object mlp_ame_encoder(const py::object &self, const py::object &x);
py::object mlp_anisotropy_measurement(const py::object &self, const py::object &x);
double mlp_performance_calculation(const py::object &self, const py::object &x,
                                   const py::object &AME, const py::object &anisotropy);
py::object mlp_adapt_predict_shape(const py::object &self, const py::object &y_pred,
                                   const py::object &y_true);
py::object mlp_train(const py::object &self, py::object X, py::object y, const py::object &epochs,
                     const py::object &lr, const py::object &verbose,
                     const py::object &max_samples_for_focused_fit);
py::object mlp_k_fold_split(const py::object &self, const py::object &X, const py::object &y,
                            const py::object &k, const py::object &seed,
                            const py::object &min_fold_size);
py::object mlp_confusion_matrix(const py::object &self, const py::object &y_true,
                                const py::object &y_pred, const py::object &num_classes);
py::object mlp_continuous_predictive_correction(const py::object &self, const py::object &manager,
                                                const py::object &prob,
                                                const py::object &predicted_index,
                                                const py::object &AME,
                                                const py::object &anisotropy);

// Shared by the MLP units: fraction of rows whose argmax agrees (first
// maximum wins), natively for float64 matrices.
double row_argmax_accuracy(const py::object &a, const py::object &b);
// Registers the k-fold iterator type (once, outside the module namespace).
void register_kfold_iterator();
}  // namespace vt
