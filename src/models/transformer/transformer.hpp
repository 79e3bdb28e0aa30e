// The Transformer encoder classifier: shared declarations of its method
// bodies (one file per group) and the small numpy helpers they use.
//
// Public state lives in the instance __dict__ and is read by name at the
// start of every method; the C++ object only holds scratch buffers.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/transformer/kernels.hpp"

namespace vt::tf {
namespace py = pybind11;
using Index = std::int64_t;
using Shape = std::vector<Index>;

// Scratch buffers reused across calls (never visible to Python).
struct Workspace {
  std::vector<double> bw[10];
  double *get(std::vector<double> &buf, Index n) {
    if (static_cast<Index>(buf.size()) < n) buf.resize(static_cast<size_t>(n));
    return buf.data();
  }
};

struct Transformer {
  Workspace ws;
};

Transformer &native(const py::handle &self);

// ---- numpy helpers (common.cpp) ----------------------------------------
py::object np();
bool is_ndarray(const py::handle &obj);
bool is_exact_ndarray(const py::handle &obj);
bool is_f64c(const py::handle &obj);
// The dtype kind character of an array ('f', 'i', 'u', 'b', ...).
char dtype_kind(const py::handle &arr);
bool is_float32c(const py::handle &obj);
// np.asarray(obj, dtype=float64, order="C"): the same object when it already is.
py::array f64c(const py::handle &obj);
Shape shape_of(const py::handle &arr);
Index numel(const Shape &shape);
py::array new_f64(const Shape &shape);
py::array new_f32(const Shape &shape);
py::array new_i64(const Shape &shape);
inline double *ptr(py::array &a) { return static_cast<double *>(a.mutable_data()); }
inline const double *cptr(const py::array &a) { return static_cast<const double *>(a.data()); }
inline const float *fptr(const py::array &a) { return static_cast<const float *>(a.data()); }
py::tuple shape_tuple(const Shape &shape);
std::string shape_str(const Shape &shape);

// float(obj), raising what float() raises.
double as_double(const py::handle &obj);
inline py::object pyfloat(double v) { return py::float_(v); }
bool truthy(const py::handle &obj);
// `a == b` with Python semantics, as a truth value.
bool py_eq(const py::handle &a, const py::handle &b);
py::object py_add(const py::handle &a, const py::handle &b);
py::object py_sub(const py::handle &a, const py::handle &b);
py::object py_mul(const py::handle &a, const py::handle &b);
py::object py_div(const py::handle &a, const py::handle &b);
py::object py_floordiv(const py::handle &a, const py::handle &b);
py::object py_mod(const py::handle &a, const py::handle &b);

// An interned attribute or key name, created once per use site: lookups with
// it skip building and hashing a new string on every call.
#define KEY(text)                                                           \
  ([]() -> ::pybind11::handle {                                             \
    static PyObject *const interned = PyUnicode_InternFromString(text);     \
    return ::pybind11::handle(interned);                                    \
  }())

// The interpreter's error for unpacking a shape into `expected` names.
[[noreturn]] void unpack_error(size_t expected, size_t got);
// A copy of the cache entry `key`, raising KeyError when it is missing.
py::object cache_get(const py::handle &cache, const py::handle &key);
// The cache entry or `fallback` (cache.get(key, fallback)).
py::object cache_get_or(const py::handle &cache, const py::handle &key, py::object fallback);

// Releases the GIL for the scope when the work is large enough to pay for it.
class NoGil {
 public:
  explicit NoGil(Index work);
  NoGil(const NoGil &) = delete;
  NoGil &operator=(const NoGil &) = delete;

 private:
  std::optional<py::gil_scoped_release> release_;
};

// ---- construction.cpp --------------------------------------------------
py::object apply_update(const py::object &self, const py::handle &param, const py::handle &grad,
                        const py::handle &lr);
void clear_forward_cache(const py::object &self, const py::handle &keep_essential,
                         const py::handle &max_age);

// ---- norm_dropout.cpp ---------------------------------------------------
py::object layer_norm(const py::handle &x, const py::handle &scale, const py::handle &shift);
py::tuple layer_norm_with_cache(const py::handle &x, const py::handle &scale,
                                const py::handle &shift, const py::handle &eps);
py::tuple dropout(const py::handle &x, const py::handle &rate, const py::handle &training,
                  const py::handle &alpha);

// ---- attention.cpp ------------------------------------------------------
py::object get_attn_scale(const py::object &self, const py::handle &d_k);
py::object softmax(const py::handle &x);
py::tuple attention(const py::object &self, const py::handle &Q, const py::handle &K,
                    const py::handle &V, const py::handle &mask);
py::tuple multi_head_attention(const py::object &self, const py::handle &x,
                               const py::handle &mask, const py::handle &alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix);

// ---- inputs.cpp ---------------------------------------------------------
py::object handle_indices(const py::handle &input_ids, const py::handle &dtype);
py::object padding_mask_utility(const py::handle &input_ids, const py::handle &pad_token_id);
py::object batch_padding_utility(const py::handle &sequences, const py::handle &pad_token_id);
py::object sanitize_string_chars(const py::handle &x);
// Ids as int64 wrapped into [0, V); raises numpy's IndexError for a bad id.
// Returns false when the ids are not a plain integer array (numpy decides).
bool wrap_ids(const py::handle &ids, Index V, std::vector<std::int64_t> &out);

// ---- geometry.cpp -------------------------------------------------------
py::object ame_encoder(const py::object &self, const py::handle &x);
py::object anisotropy_measurement(const py::handle &x);

// ---- quality.cpp --------------------------------------------------------
py::object attention_quality_computing(const py::object &self, const py::handle &attn_weights,
                                       const py::handle &AME, const py::handle &mask);
py::object robust_attention_quality_computing(const py::object &self,
                                              const py::handle &attn_weights,
                                              const py::handle &AME, const py::handle &mask);

// ---- forward.cpp --------------------------------------------------------
py::tuple forward(const py::object &self, const py::handle &input_ids, const py::handle &AME,
                  const py::handle &update_quality_matrix, const py::handle &embedded,
                  const py::handle &pad_token_id, const py::handle &training,
                  const py::handle &attn_dropout, const py::handle &ffn_dropout);
py::tuple predict(const py::object &self, const py::handle &input_ids,
                  const py::handle &embedded);

// ---- schedule.cpp -------------------------------------------------------
py::object learning_rate_warm_up(const py::handle &epoch, const py::handle &epochs,
                                 const py::handle &lr_base, const py::handle &schedule,
                                 const py::handle &warmup_frac);
py::object smoothing_labels_utility(const py::handle &y_true, const py::handle &smoothing);
py::tuple clip_gradients(const py::handle &grads, const py::handle &max_norm);

// ---- backward.cpp -------------------------------------------------------
py::object layer_norm_backward(const py::handle &d_out, const py::handle &x,
                               const py::handle &scale, const py::handle &shift,
                               const py::handle &mean, const py::handle &var);
py::object fixed_attention_backward(const py::object &self, const py::handle &d_logits,
                                    const py::handle &lr, const py::handle &max_norm);

// ---- dynamic_backward.cpp -----------------------------------------------
py::object dynamic_backward(const py::object &self, const py::handle &d_logits,
                            const py::handle &lr, const py::handle &max_norm);

// ---- training.cpp -------------------------------------------------------
py::tuple train_step(const py::object &self, const py::handle &input_ids,
                     const py::handle &epoch, const py::handle &y_true, const py::handle &lr,
                     const py::handle &AME, const py::handle &mode, const py::handle &embedded,
                     const py::handle &max_norm, const py::handle &pad_token_id,
                     const py::handle &y_true_smooth);
py::tuple train(const py::object &self, const py::handle &input_ids_list,
                const py::handle &y_true_list, const py::handle &epochs, const py::handle &mode,
                const py::handle &lr, const py::handle &embedded, const py::handle &max_norm,
                const py::handle &schedule, const py::handle &pad_token_id,
                const py::handle &batch_size);

}  // namespace vt::tf
