// Numeric building blocks shared by the geometry scores of the models
// (weight shaping, MLP, Transformer, LSTM): numpy-compatible numerical
// gradients, row norms, column covariance and symmetric eigenvalues.
//
// Everything here keeps the GIL (callers hold it) and works on float64
// buffers through Eigen. The `py::` entry points take any Python object and
// follow numpy's rules exactly: they run natively for float64 1-D/2-D arrays
// and call numpy itself for anything else (lists, other dtypes, more axes).
//
// C++ API (namespace vt::geo):
//
//   Gradients (unit spacing; (f[i+1] - f[i-1]) / 2 inside, f[1] - f[0] and
//   f[n-1] - f[n-2] at the ends; an axis of fewer than 2 points raises
//   numpy's ValueError text, see raise_gradient_too_small()):
//     Eigen::VectorXd gradient_1d(const double *v, Eigen::Index n, Eigen::Index stride = 1)
//     RowMatrix       gradient_axis0(const Eigen::Ref<const RowMatrix> &x)   // between rows
//     RowMatrix       gradient_axis1(const Eigen::Ref<const RowMatrix> &x)   // within rows
//     py::object      np_gradient(const py::handle &x)
//         = np.gradient(x): one array for a 1-D input, a tuple of per-axis arrays otherwise.
//     py::object      np_gradient_axis(const py::handle &x, int axis)
//         = np.gradient(x, axis=axis) (negative axes count from the end).
//     double          gradient_norm_sq_axis0 / gradient_norm_sq_axis1(const Eigen::Ref<const RowMatrix> &x)
//         = squared Frobenius norm of that gradient, without materialising it.
//
//   Gradient norms with the 10x10 block fallback (used by the anisotropies):
//     Eigen::VectorXd gradient_norms_block_fallback(const py::handle &x)
//         The norms of np.gradient(x) over all axes (one per axis; for a 1-D
//         x the absolute value of each entry). When that gradient fails for
//         any reason, the absolute values of the gradient of the flattened
//         top-left block x[:10, :10] instead; an error there propagates.
//     py::object      top_left_block_flat(const py::handle &x)
//         = np.asarray(x[:10, :10]).flatten() (errors as numpy/Python give them).
//
//   Norms and statistics:
//     Eigen::VectorXd row_norms(const Eigen::Ref<const RowMatrix> &x)    // ||row_i||_2
//     double          mean_last_axis_norm(const py::handle &x)
//         = np.mean(np.linalg.norm(x, axis=-1)) (a 1-D x gives its norm).
//     double          mean(const Eigen::Ref<const Eigen::VectorXd> &v)   // NaN when empty
//     double          pop_std(const Eigen::Ref<const Eigen::VectorXd> &v) // divisor n
//
//   Covariance and spectrum:
//     RowMatrix       covariance(const Eigen::Ref<const RowMatrix> &x)
//         = np.cov(x, rowvar=False, ddof=1): columns are variables.
//     Eigen::VectorXd eigvalsh(const Eigen::Ref<const RowMatrix> &sym)
//         = np.linalg.eigvalsh(sym): ascending, eigenvalues only, lower
//         triangle read. A matrix holding NaN or +-inf gives all-NaN values and
//         no error; a solver that does not converge raises numpy's LinAlgError.
//     Eigen::VectorXd covariance_eigvalsh(const Eigen::Ref<const RowMatrix> &x)
//         = eigvalsh(covariance(x)), forming only the lower triangle of the
//         covariance (scaled by 1 / (rows - 1), as numpy scales it).
//
//   Small helpers:
//     py::array to_py(const Eigen::VectorXd &v)   // new 1-D float64 array
//     py::array to_py(const RowMatrix &m)         // new 2-D float64 array
//     [[noreturn]] void raise_gradient_too_small()   // numpy's gradient ValueError
//     [[noreturn]] void raise_linalg_error(const std::string &text)  // np.linalg.LinAlgError
//     bool is_f64_array(const py::handle &x, int min_ndim, int max_ndim)
//         float64 ndarray (any layout) of min_ndim..max_ndim dimensions.
//     py::array f64_c(const py::handle &x)     // C-contiguous float64 view or copy of an ndarray
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/eigen.hpp"
#include <string>

#include "core/arrays.hpp"

namespace vt::geo {
namespace py = pybind11;
using vt::RowMatrix;

[[noreturn]] void raise_gradient_too_small();
[[noreturn]] void raise_linalg_error(const std::string &text);

py::array to_py(const Eigen::VectorXd &v);
py::array to_py(const RowMatrix &m);
bool is_f64_array(const py::handle &x, int min_ndim, int max_ndim);
py::array f64_c(const py::handle &x);

Eigen::VectorXd gradient_1d(const double *v, Eigen::Index n, Eigen::Index stride = 1);
RowMatrix gradient_axis0(const Eigen::Ref<const RowMatrix> &x);
RowMatrix gradient_axis1(const Eigen::Ref<const RowMatrix> &x);
double gradient_norm_sq_axis0(const Eigen::Ref<const RowMatrix> &x);
double gradient_norm_sq_axis1(const Eigen::Ref<const RowMatrix> &x);

// The start both AME scores share, for a sample already taken through
// np.asarray: the answer for an empty sample (0.0, with its console line) and,
// for a 2-D sample while the optional kernels are on, the kernel's score.
// Returns a null object when the caller computes the score itself.
py::object ame_shortcut(const py::object &X);

py::object np_gradient(const py::handle &x);
py::object np_gradient_axis(const py::handle &x, int axis);

py::object top_left_block_flat(const py::handle &x);
Eigen::VectorXd gradient_norms_block_fallback(const py::handle &x);

Eigen::VectorXd row_norms(const Eigen::Ref<const RowMatrix> &x);
double mean_last_axis_norm(const py::handle &x);
double mean(const Eigen::Ref<const Eigen::VectorXd> &v);
double pop_std(const Eigen::Ref<const Eigen::VectorXd> &v);

RowMatrix covariance(const Eigen::Ref<const RowMatrix> &x);
Eigen::VectorXd eigvalsh(const Eigen::Ref<const RowMatrix> &sym);
Eigen::VectorXd covariance_eigvalsh(const Eigen::Ref<const RowMatrix> &x);

}  // namespace vt::geo
