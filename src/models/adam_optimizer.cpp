// AdamOptimizer: bias-corrected Adam with decoupled weight decay, AMSGrad and
// per-key gradient-norm clipping. Parameters are updated in place (they are
// the layers' own arrays); the moment buffers are rebound to new arrays.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include "models/adam_optimizer.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "Veltrane/registry.hpp"
#include "core/arrays.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "core/pyinit.hpp"
#include "models/method_calls.hpp"
#include "models/pyclass.hpp"

namespace vt {
namespace {

using ArrMap = Eigen::Map<Eigen::ArrayXd>;
using CArrMap = Eigen::Map<const Eigen::ArrayXd>;

py::object zeros(const py::handle &shape) { return numpy().attr("zeros")(shape); }

bool writable_f64(const py::handle &p, py::ssize_t size) {
  if (!is_f64_c(p)) return false;
  auto a = py::reinterpret_borrow<py::array>(p);
  return a.writeable() && a.size() == size;
}

// A buffer entry that is missing or of another shape becomes zeros of the
// gradient's shape; a stale one is reported first.
void check_buffer(const char *name, const py::object &buffer, const py::handle &key,
                  const py::tuple &g_shape) {
  if (!buffer.contains(key)) {
    buffer[key] = zeros(g_shape);
    return;
  }
  py::object old_shape = buffer[key].attr("shape");
  if (old_shape.equal(g_shape)) return;
  print_line(std::string("[\u26a0\ufe0f] Adam: \"") + name + "\" buffer for \"" + py_str(key) +
             "\" stale shape " + py_str(old_shape) + " != expected " + py_str(g_shape) +
             " \u2014 reinitializing to zeros");
  buffer[key] = zeros(g_shape);
}

// params[key] -= delta through numpy's in-place operator (and the mapping's
// store), for parameters that are not writable float64 C-contiguous arrays.
void subtract_into(const py::object &params, const py::handle &key, py::object param,
                   const Eigen::ArrayXd &delta, const py::tuple &shape) {
  Array d(std::vector<py::ssize_t>{static_cast<py::ssize_t>(delta.size())});
  ArrMap(d.mutable_data(), delta.size()) = delta;
  py::object rhs = d.attr("reshape")(shape);
  PyObject *res = PyNumber_InPlaceSubtract(param.ptr(), rhs.ptr());
  if (res == nullptr) throw py::error_already_set();
  params[key] = py::reinterpret_steal<py::object>(res);
}

py::array empty_like(const py::array &a) {
  return Array(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

// np.shape(param) == g.shape, without a Python call for arrays.
bool same_shape(const py::handle &param, const py::array &g) {
  if (py::isinstance<py::array>(param)) {
    auto p = py::reinterpret_borrow<py::array>(param);
    return p.ndim() == g.ndim() && std::equal(p.shape(), p.shape() + p.ndim(), g.shape());
  }
  py::object p_shape = numpy().attr("shape")(param);
  return p_shape.equal(g.attr("shape"));
}

ArrMap data_of(py::array &a) { return ArrMap(static_cast<double *>(a.mutable_data()), a.size()); }

}  // namespace

py::object adam_step(py::object self, py::object params, py::object grads, py::object lr,
                     py::object clip_norm) {
  py::object t = self.attr("t").attr("__add__")(py::int_(1));
  self.attr("t") = t;
  const double step = lr.is_none() ? to_double(self.attr("lr")) : to_double(lr);
  const double beta1 = to_double(self.attr("beta1"));
  const double beta2 = to_double(self.attr("beta2"));
  const double eps = to_double(self.attr("eps"));
  const double weight_decay = to_double(self.attr("weight_decay"));
  const bool amsgrad = py::bool_(self.attr("amsgrad")).cast<bool>();
  const double tn = to_double(t);
  const double bc1 = 1.0 - std::pow(beta1, tn);
  const double bc2 = 1.0 - std::pow(beta2, tn);
  const bool clip = !clip_norm.is_none();
  const double max_norm = clip ? to_double(clip_norm) : 0.0;

  for (py::handle key : grads) {
    py::array g = as_f64(grads[key]);
    py::tuple g_shape = g.attr("shape");
    const Eigen::Index n = g.size();
    py::object m_buf = self.attr("m");
    py::object v_buf = self.attr("v");
    check_buffer("m", m_buf, key, g_shape);
    check_buffer("v", v_buf, key, g_shape);
    py::object vmax_buf;
    if (amsgrad) {
      vmax_buf = self.attr("v_max");
      if (!vmax_buf.contains(key) || !py::object(vmax_buf[key].attr("shape")).equal(g_shape)) {
        vmax_buf[key] = zeros(g_shape);
      }
    }

    // Clipping scales a copy of the gradient: g * (clip_norm / norm). The
    // factor is folded into the expressions below (a factor of 1 is exact).
    CArrMap graw(static_cast<const double *>(g.data()), n);
    double scale = 1.0;
    if (clip) {
      const double norm = std::sqrt(graw.square().sum());
      if (norm > max_norm) scale = max_norm / norm;
    }

    // The decay is the first read of params[key] (only when it applies); a
    // writable float64 parameter of the gradient's shape then takes one fused
    // pass for the decay and the update (the same operations, in the same
    // order, per element); anything else goes step by step.
    py::object param;
    bool fused = false;
    const double c = step * weight_decay;
    if (weight_decay > 0) {
      param = params[key];
      fused = writable_f64(param, n) && same_shape(param, g);
      if (!fused && writable_f64(param, n)) {
        py::array pa = py::reinterpret_borrow<py::array>(param);
        ArrMap p = data_of(pa);
        p -= c * p;
      } else if (!fused) {
        PyObject *prod = PyNumber_Multiply(py::float_(c).ptr(), param.ptr());
        if (prod == nullptr) throw py::error_already_set();
        py::object rhs = py::reinterpret_steal<py::object>(prod);
        PyObject *res = PyNumber_InPlaceSubtract(param.ptr(), rhs.ptr());
        if (res == nullptr) throw py::error_already_set();
        params[key] = py::reinterpret_steal<py::object>(res);
      }
    }

    py::array m_old = as_f64(m_buf[key]);
    py::array v_old = as_f64(v_buf[key]);
    py::array m_new = empty_like(g);
    py::array v_new = empty_like(g);
    {
      const double *mo = static_cast<const double *>(m_old.data());
      const double *vo = static_cast<const double *>(v_old.data());
      double *mn = static_cast<double *>(m_new.mutable_data());
      double *vn = static_cast<double *>(v_new.mutable_data());
      const double *gp = static_cast<const double *>(g.data());
      const double a1 = 1.0 - beta1, a2 = 1.0 - beta2;
      for (Eigen::Index i = 0; i < n; ++i) {
        const double gi = gp[i] * scale;
        mn[i] = beta1 * mo[i] + a1 * gi;
        vn[i] = beta2 * vo[i] + a2 * (gi * gi);
      }
    }
    m_buf[key] = m_new;
    v_buf[key] = v_new;
    py::array v_use = v_new;
    if (amsgrad) {
      py::array vmax_old = as_f64(vmax_buf[key]);
      py::array vmax_new = empty_like(g);
      const double *a = static_cast<const double *>(vmax_old.data());
      const double *b = static_cast<const double *>(v_new.data());
      double *o = static_cast<double *>(vmax_new.mutable_data());
      for (Eigen::Index i = 0; i < n; ++i) {
        o[i] = (std::isnan(a[i]) || std::isnan(b[i])) ? std::nan("") : std::max(a[i], b[i]);
      }
      vmax_buf[key] = vmax_new;
      v_use = vmax_new;
    }

    // Without the decay this is the first read of params[key]: a missing key
    // fails here, after the moments of this key have been written.
    if (!fused && !same_shape(param = params[key], g)) {
      py::object p_shape = numpy().attr("shape")(param);
      std::string k = py_str(key);
      raise(PyExc_ValueError, "[!] params[\"" + k + "\"] shape " + py_str(p_shape) +
                                  " != grads[\"" + k + "\"] shape " + py_str(g_shape) +
                                  " \u2014 trace backward() for key \"" + k +
                                  "\", this is not a stale-buffer issue.");
    }
    // m_hat and v_hat multiply by the reciprocals of the bias corrections
    // (within one rounding of dividing): the update stays one vectorised pass.
    CArrMap m_src(static_cast<const double *>(m_new.data()), n);
    CArrMap v_src(static_cast<const double *>(v_use.data()), n);
    const double inv_bc1 = 1.0 / bc1, inv_bc2 = 1.0 / bc2;
    const auto delta = (step * (m_src * inv_bc1)) / ((v_src * inv_bc2).sqrt() + eps);
    if (fused) {
      py::array pa = py::reinterpret_borrow<py::array>(param);
      ArrMap p = data_of(pa);
      p = (p - c * p) - delta;
    } else if (writable_f64(param, n)) {
      py::array pa = py::reinterpret_borrow<py::array>(param);
      data_of(pa) -= delta;
    } else {
      subtract_into(params, key, param, delta, g_shape);
    }
  }
  return params;
}

void register_adam_optimizer(py::module_ &m) {
  py::class_<AdamOptimizer> cls(m, "AdamOptimizer", py::dynamic_attr());
  cls.def(
      "__init__",
      [](py::detail::value_and_holder &v_h, py::object params_shapes, py::object lr,
         py::object beta1, py::object beta2, py::object eps, py::object weight_decay,
         py::object amsgrad) {
        py::object self = construct_self<AdamOptimizer>(v_h);
        self.attr("lr") = lr;
        self.attr("beta1") = beta1;
        self.attr("beta2") = beta2;
        self.attr("eps") = eps;
        self.attr("weight_decay") = weight_decay;
        self.attr("amsgrad") = amsgrad;
        self.attr("t") = py::int_(0);
        py::dict mbuf, vbuf, vmax;
        const bool with_max = py::bool_(amsgrad).cast<bool>();
        for (py::handle item : params_shapes.attr("items")()) {
          auto kv = unpack<2>(item);
          mbuf[kv[0]] = zeros(kv[1]);
          vbuf[kv[0]] = zeros(kv[1]);
          if (with_max) vmax[kv[0]] = zeros(kv[1]);
        }
        self.attr("m") = mbuf;
        self.attr("v") = vbuf;
        if (with_max) self.attr("v_max") = vmax;
      },
      py::detail::is_new_style_constructor(), py::arg("params_shapes"), py::arg("lr") = 0.001,
      py::arg("beta1") = 0.9, py::arg("beta2") = 0.999, py::arg("eps") = 1e-08,
      py::arg("weight_decay") = 0.0, py::arg("amsgrad") = false);
  cls.def("step", &adam_step, py::arg("params"), py::arg("grads"), py::arg("lr") = py::none(),
          py::arg("clip_norm") = py::none());
  remember_method(Method::AdamStep, cls, "step");
}

}  // namespace vt
