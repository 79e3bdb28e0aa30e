// Pieces shared by the fixed and the dynamic backward passes: reading cached
// activations as checked float64 buffers, and the class-head, second
// layer-norm and feed-forward stages, which both passes compute alike.
#pragma once
#include <string>

#include "models/transformer/transformer.hpp"

namespace vt::tf::bwd {

// A cached array of a known shape as a float64 C-contiguous buffer.
py::array need(const py::handle &value, const Shape &shape, const char *name);

// An optional cached array (dropout mask, layer-norm statistics).
struct Opt {
  py::array arr;
  int kind = 0;  // 0 absent, 1 float32, 2 float64
  const float *f32() const { return static_cast<const float *>(arr.data()); }
  const double *f64() const { return static_cast<const double *>(arr.data()); }
};
Opt optional_mask(const py::handle &value, const Shape &shape, const char *name);
Opt optional_f64(const py::handle &value, const Shape &shape, const char *name);

// d = d * mask / (1 - rate) when a mask was cached.
void rescale(double *d, const Opt &mask, double rate, Index n);

// Everything both passes read for the class head and the feed-forward block.
struct HeadFfn {
  Index B = 0, C = 0, D = 0, S = 0, F = 0;
  py::array d_logits, x_pooled, output, x_ln2_input, ffn_act, ffn_pre, ffn_input, ffn1, ffn2,
      ln2_scale, ln1_scale, x_ln1_input;
  Opt ln2_mean, ln2_var, ffn_drop_mask;
  double ffn_rate = 0.0;
};

// Reads and checks the cached feed-forward block, the norm statistics and
// scales and the first norm's input into `in` (B, S and D already set), and
// sets `in.F` from the first feed-forward matrix.
void need_ffn_block(const py::object &self, HeadFfn &in, const py::handle &ln2_mean,
                    const py::handle &ln2_var, const py::handle &ffn_act,
                    const py::handle &ffn_drop_mask, const py::handle &ffn_pre,
                    const py::handle &ffn_input, const py::handle &x_ln1_input);

// Gradients of the class head and the feed-forward block. `d_x` (B,S,D) is the
// gradient at the second layer norm's output (the pooling backward).
struct HeadFfnGrads {
  double *d_Wo;      // (D, C)
  double *d_pooled;  // (B, D)
  double *d_x;       // (B, S, D)
  double *d_ffn;     // (B, S, D)
  double *d_ffn2;    // (F, D)
  double *d_ffn_act; // (B*S, F), becomes d_ffn_pre
  double *d_prev;    // (B, S, D)
  double *d_ffn1;    // (D, F)
};
// Class head (d_Wo, d_pooled); the caller then fills d_x.
void head_backward(const HeadFfn &in, HeadFfnGrads &g);
// Second layer norm and the feed-forward block, from d_x.
void ffn_backward(const HeadFfn &in, HeadFfnGrads &g);

// A scalar attribute or argument as a double.
double real(const py::handle &v);

}  // namespace vt::tf::bwd
