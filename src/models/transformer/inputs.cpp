// Token input preparation: tolerant conversion of ids, padding of ragged
// batches and the key-padding mask.
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "models/text_numbers.hpp"
#include "models/transformer/transformer.hpp"
#include "pipeline/conversion.hpp"

namespace vt::tf {
namespace {

// Depth-first items of nested lists and tuples; arrays and texts are single items.
void flatten(const py::handle &x, py::list &out) {
  // Recurses only into lists and tuples, so [[1, 2], (3, [4])] yields 1, 2, 3, 4.
  for (py::handle item : x) {
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
      flatten(item, out);
    } else {
      out.append(item);
    }
  }
}

// Signed integers always qualify. Unsigned ones qualify only below 8 bytes, since a uint64 value
// may not fit the int64 the ids are read into.
bool int_kind(const py::handle &arr) {
  char k = dtype_kind(arr);
  if (k == 'i') return true;
  return k == 'u' && py::reinterpret_borrow<py::array>(arr).itemsize() < 8;
}

// The integer values of an integer array, row-major, as int64: read directly
// from the common C-contiguous int32/int64 buffers, otherwise through numpy.
void read_ints(const py::handle &arr, std::vector<std::int64_t> &out) {
  // out is resized to the element count and then overwritten completely.
  auto a = py::reinterpret_borrow<py::array>(arr);
  const Index n = a.size();
  out.resize(static_cast<size_t>(n));
  // A direct copy needs a C-contiguous buffer whose dtype is exactly int64 or int32. Strided views
  // and other widths go through numpy's conversion to a contiguous int64 array.
  if (a.flags() & py::array::c_style) {
    if (a.dtype().is(py::dtype::of<std::int64_t>())) {
      const auto *p = static_cast<const std::int64_t *>(a.data());
      std::copy(p, p + n, out.begin());
      return;
    }
    if (a.dtype().is(py::dtype::of<std::int32_t>())) {
      const auto *p = static_cast<const std::int32_t *>(a.data());
      std::copy(p, p + n, out.begin());
      return;
    }
  }
  py::array c = np().attr(KEY("ascontiguousarray"))(arr, py::arg("dtype") = np().attr(KEY("int64")));
  const auto *p = static_cast<const std::int64_t *>(c.data());
  std::copy(p, p + n, out.begin());
}

}  // namespace

// For anything but an integer ndarray it returns false without touching out, so the caller can
// fall back to numpy indexing. Otherwise every id must lie in [-V, V), and negative ids count from
// the end. With V = 100, -1 becomes 99 and 100 raises IndexError in numpy's wording.
bool wrap_ids(const py::handle &ids, Index V, std::vector<std::int64_t> &out) {
  if (!is_ndarray(ids) || !int_kind(ids)) return false;
  read_ints(ids, out);
  const Index n = static_cast<Index>(out.size());
  for (Index i = 0; i < n; ++i) {
    std::int64_t v = out[i];
    if (v >= V || v < -V) {
      vt::raise(PyExc_IndexError, "index " + std::to_string(v) +
                                      " is out of bounds for axis 0 with size " + std::to_string(V));
    }
    out[i] = v < 0 ? v + V : v;
  }
  return true;
}

py::object handle_indices(const py::handle &input_ids, const py::handle &dtype_arg) {
  // int32 is the default target type, but it applies only on the ragged roads below.
  py::object dtype = dtype_arg.is_none() ? np().attr(KEY("int32")) : py::reinterpret_borrow<py::object>(dtype_arg);
  // numpy's own inference first: an array comes back as the same object.
  if (is_exact_ndarray(input_ids)) return py::reinterpret_borrow<py::object>(input_ids);
  // The plain asarray uses numpy's own type inference, so a regular nesting gets no forced dtype.
  try {
    return np().attr(KEY("asarray"))(input_ids);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // A ragged nesting: every id of every row, one after the other.
  try {
    // Ragged rows are flattened into one 1-D id list, so [[1, 2], [3]] becomes [1, 2, 3] without
    // row boundaries.
    py::object flat;
    if (PyList_Check(input_ids.ptr()) || PyTuple_Check(input_ids.ptr())) {
      py::list items;
      flatten(input_ids, items);
      flat = std::move(items);
    } else {
      flat = py::reinterpret_borrow<py::object>(input_ids);
    }
    return np().attr(KEY("asarray"))(flat, py::arg("dtype") = dtype);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // Rows that are themselves arrays of unequal lengths: pad them to a matrix.
  return vt::conv::safe_to_2d_float(input_ids).attr(KEY("astype"))(dtype);
}

// The fast path needs a 2-D integer array and a Python int pad id that fits in long long. It
// builds a float32 mask of shape (B, 1, 1, S). For ids [[5, 0, 7]] and pad 0, the mask row is [1,
// 0, 1].
py::object padding_mask_utility(const py::handle &input_ids, const py::handle &pad_token_id) {
  if (is_ndarray(input_ids) && int_kind(input_ids) && PyLong_Check(pad_token_id.ptr()) &&
      py::reinterpret_borrow<py::array>(input_ids).ndim() == 2) {
    int overflow = 0;
    long long pad = PyLong_AsLongLongAndOverflow(pad_token_id.ptr(), &overflow);
    // -1 together with a pending error means the conversion itself failed; -1 on its own is a
    // valid pad id.
    if (pad == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A pad id beyond the long long range falls through to the generic comparison.
    if (overflow == 0) {
      Shape s = shape_of(input_ids);
      std::vector<std::int64_t> ids;
      read_ints(input_ids, ids);
      py::array mask = new_f32({s[0], 1, 1, s[1]});
      const std::int64_t *p = ids.data();
      auto *m = static_cast<float *>(mask.mutable_data());
      for (Index i = 0, n = s[0] * s[1]; i < n; ++i) m[i] = p[i] != pad ? 1.0f : 0.0f;
      return mask;
    }
  }
  // Computes ids != pad through Python's rich comparison, so any input and pad value the
  // comparison accepts works here. The result is then cast to float32.
  PyObject *ne = PyObject_RichCompare(input_ids.ptr(), pad_token_id.ptr(), Py_NE);
  if (ne == nullptr) throw py::error_already_set();
  py::object mask = py::reinterpret_steal<py::object>(ne).attr(KEY("astype"))(np().attr(KEY("float32")));
  py::tuple index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none(),
                                   py::none(), py::slice(py::none(), py::none(), py::none()));
  // [:, None, None, :] turns a (B, S) comparison into (B, 1, 1, S).
  return mask[index];
}

// L is the longest sequence. The matrix starts filled with the pad id, and each sequence is copied
// into the front of its row. Lengths 3 and 1 give a (2, 3) int32 matrix whose second row is [x,
// pad, pad].
py::object batch_padding_utility(const py::handle &sequences, const py::handle &pad_token_id) {
  std::vector<py::object> seqs;
  std::vector<Index> lengths;
  for (py::handle seq : sequences) {
    seqs.push_back(py::reinterpret_borrow<py::object>(seq));
    lengths.push_back(static_cast<Index>(py::len(seq)));
  }
  // An empty batch raises the same ValueError as Python's max() on an empty sequence.
  if (seqs.empty()) vt::raise(PyExc_ValueError, "max() arg is an empty sequence");
  Index L = 0;
  for (Index n : lengths) L = std::max(L, n);
  py::object padded = np().attr(KEY("full"))(py::make_tuple(py::int_(seqs.size()), py::int_(L)),
                                        pad_token_id, py::arg("dtype") = np().attr(KEY("int32")));
  for (size_t i = 0; i < seqs.size(); ++i) {
    py::tuple index = py::make_tuple(py::int_(i), py::slice(0, lengths[i], 1));
    // Assignment goes through the array's item setting, which converts each sequence to int32 or
    // raises.
    if (PyObject_SetItem(padded.ptr(), index.ptr(), seqs[i].ptr()) < 0) throw py::error_already_set();
  }
  return padded;
}

py::object sanitize_string_chars(const py::handle &x) {
  // Printed arrays back to numbers; every other value passes through as is.
  if (!vt::is_text_input(x)) return py::reinterpret_borrow<py::object>(x);
  return vt::sanitize_string_chars(x);
}

}  // namespace vt::tf
