// Named value ranges (`label_bins`) derived from a sample of target values.
#include "core/eigen.hpp"  // first: compiler settings for Eigen
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "models/lstm_internal.hpp"

namespace vt::lstm {
namespace {

py::tuple window(double v) { return py::make_tuple(v - 1e-6, v + 1e-6); }

py::list level_names(long long from, long long to, const char *first) {
  py::list names;
  if (first != nullptr) names.append(first);
  for (long long k = from; k <= to; ++k) names.append("Level_" + std::to_string(k));
  return names;
}

}  // namespace

py::dict engine_derive_bins(py::object /*self*/, py::object y_values, py::object n_bins,
                            py::object labels, py::object value_range) {
  py::object np = numpy();
  // The values are compared element-wise and averaged, which only an array
  // does: a list would compare unequal as a whole and hide a dominant value.
  if (!py::isinstance<py::array>(y_values)) {
    raise(PyExc_TypeError, std::string("y_values must be a numpy array, not '") +
                               Py_TYPE(y_values.ptr())->tp_name + "'");
  }
  py::object y = y_values;
  py::object unique_vals = np.attr("unique")(y);
  py::dict bins;

  // At most two distinct values: a narrow window around the smallest and the largest.
  if (py::len(unique_vals) <= 2) {
    if (labels.is_none()) {
      labels = py::list();
      labels.attr("append")("Negative");
      labels.attr("append")("Positive");
    }
    const double u0 = to_double(unique_vals[py::int_(0)]);
    const double u1 = to_double(unique_vals[py::int_(-1)]);
    bins[labels[py::int_(0)]] = window(u0);
    bins[labels[py::int_(1)]] = window(u1);
    return bins;
  }

  // Upper edge of the last bin: the range's top when one is given, else the
  // largest boundary lifted by a tenth of the data's span (at least 0.001).
  auto top_edge = [&](double boundary_max) {
    if (!value_range.is_none()) return to_double(value_range[py::int_(1)]);
    const double span = boundary_max - to_double(np.attr("percentile")(y, 0));
    const double lift = 0.001 > span * 0.1 ? 0.001 : span * 0.1;
    return boundary_max + lift;
  };

  const double dominant_val = to_double(np.attr("percentile")(y, 50));
  py::object equal = y.attr("__eq__")(py::float_(dominant_val));
  const double dominant_frac = to_double(np.attr("mean")(equal));

  if (dominant_frac > 0.5) {
    const long long nb = index_ll(n_bins);
    py::object non_dominant = y[y.attr("__ne__")(py::float_(dominant_val))];
    py::object percentiles = np.attr("linspace")(0, 100, nb);
    py::object boundaries = np.attr("percentile")(non_dominant, percentiles);
    if (labels.is_none()) labels = level_names(1, nb - 1, "Base");
    const int has_range = value_range.is_none() ? 0 : PyObject_IsTrue(value_range.ptr());
    if (has_range < 0) throw py::error_already_set();
    const double base_lo = has_range ? to_double(value_range[py::int_(0)]) : -1e-6;
    bins["Base"] = py::make_tuple(base_lo, to_double(boundaries[py::int_(0)]));
    for (long long i = 0; i + 1 < nb; ++i) {
      const double lo = to_double(boundaries[py::int_(i)]);
      const double next = to_double(boundaries[py::int_(i + 1)]);
      const double hi = i < nb - 2 ? next : top_edge(next);
      bins[labels[py::int_(i + 1)]] = py::make_tuple(lo, hi);
    }
    return bins;
  }

  const long long nb = index_ll(n_bins);
  py::object percentiles = np.attr("linspace")(0, 100, nb + 1);
  py::object boundaries = np.attr("percentile")(y, percentiles);
  if (labels.is_none()) labels = level_names(1, nb, nullptr);
  for (long long i = 0; i < nb; ++i) {
    const double lo = to_double(boundaries[py::int_(i)]);
    const double next = to_double(boundaries[py::int_(i + 1)]);
    const double hi = i < nb - 1 ? next : top_edge(next);
    bins[labels[py::int_(i)]] = py::make_tuple(lo, hi);
  }
  return bins;
}

}  // namespace vt::lstm
