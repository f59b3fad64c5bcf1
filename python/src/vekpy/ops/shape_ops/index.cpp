/*
 * Turns the Python object inside square brackets into one start..end range per dim, together with
 * a flag for dims chosen by a single integer. Parsing runs in two passes. `convert_item` first
 * classifies each element as an integer, a slice or an ellipsis. `parse_basic_index` then walks
 * those items with a dim cursor `d`, bounds-checks them in 128-bit arithmetic and lets one
 * ellipsis absorb the dims no other item consumes. Dims left after the last item are taken whole.
 */
#include "vekpy/ops/shape_ops/index.hpp"

#include <string>

#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

constexpr char ONLY_BASIC_ITEMS[] = "only integers, slices (`:`), and ellipsis (`...`) are valid indices";

// Positions and extents meet in 128 bits: extents reach 2^64 - 1 and
// positions go down to -2^63, so neither a signed nor an unsigned 64-bit
// comparison is exact for every pair.
using Wide = __int128;

// A value that is either a signed 64-bit position or an extent.
std::string show(Wide v) {
  // A negative value is always a position of at least -2^63 and fits int64, while a non-negative
  // one fits uint64 up to 2^64 - 1.
  if (v < 0) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", static_cast<uint64_t>(v));
}

[[noreturn]] void too_many_indices(size_t ndim, size_t count) {
  raisef(PyExc_IndexError, "too many indices for array: array is {}-dimensional, but {} were indexed", ndim, count);
}

struct RawIdxItem {
  enum class Kind : uint8_t { Integer, Slice, Ellipsis };
  Kind kind;
  int64_t value = 0;          // Integer
  PyObject* slice = nullptr;  // Slice; borrowed from the index, which outlives the parse
};

RawIdxItem convert_item(PyObject* obj) {
  if (obj == Py_Ellipsis) return {RawIdxItem::Kind::Ellipsis};
  if (PySlice_Check(obj)) return {RawIdxItem::Kind::Slice, 0, obj};
  // Any failure here, whether the object is not an integer or does not fit a long, is replaced by
  // a TypeError with the basic-items message.
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError, ONLY_BASIC_ITEMS);
  }
  return {RawIdxItem::Kind::Integer, v};
}

}  // namespace

BasicIndex BasicIndex::whole(std::span<const uint64_t> shape) {
  BasicIndex out;
  for (const uint64_t extent : shape) {
    out.region.push_back({0, extent});
    out.integer_dims.push_back(false);
  }
  return out;
}

DimDyn BasicIndex::result_shape() const {
  DimDyn shape;
  for (size_t d = 0; d < region.size(); ++d)
    if (!integer_dims[d]) shape.push_back(region[d].len());
  return shape;
}

BasicIndex parse_basic_index(PyObject* index, std::span<const uint64_t> shape) {
  const size_t ndim = shape.size();
  if (index == nullptr) return BasicIndex::whole(shape);
  ArrayVec<RawIdxItem, NDIM_MAX> items;
  if (PyTuple_Check(index)) {
    const size_t count = static_cast<size_t>(PyTuple_GET_SIZE(index));
    // The tuple length is checked before conversion so that `items` never exceeds its fixed
    // capacity; the reported count here still includes any ellipsis.
    if (count > NDIM_MAX) too_many_indices(ndim, count);
    for (size_t i = 0; i < count; ++i) items.push_back(convert_item(PyTuple_GET_ITEM(index, i)));
  } else {
    items.push_back(convert_item(index));
  }

  size_t ellipses = 0;
  for (const RawIdxItem& item : items) ellipses += item.kind == RawIdxItem::Kind::Ellipsis;
  if (ellipses > 1) raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
  // `n` counts only items that consume a dim; the ellipsis fills the rest.
  const size_t n = items.size() - ellipses;
  if (n > ndim) too_many_indices(ndim, n);

  BasicIndex out;
  size_t d = 0;
  for (const RawIdxItem& item : items) {
    switch (item.kind) {
      case RawIdxItem::Kind::Integer: {
        const Wide size = shape[d];
        // Negative integers count from the end: -1 on size 5 gives a = 4, while -6 gives -1 and is
        // rejected.
        const Wide a = item.value < 0 ? item.value + size : Wide{item.value};
        if (a < 0 || a >= size)
          raisef(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}", item.value, d, shape[d]);
        out.region.push_back({static_cast<uint64_t>(a), static_cast<uint64_t>(a) + 1});
        out.integer_dims.push_back(true);
        ++d;
        break;
      }
      case RawIdxItem::Kind::Slice: {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(item.slice, &start, &stop, &step) < 0) throw_error_already_set();
        // Only unit steps are supported, so a[::2] and a[::-1] fail here rather than producing
        // strided or reversed ranges.
        if (step != 1) raise(PyExc_ValueError, "slice step must be 1");
        const Wide size = shape[d];
        // The interpreter fills an omitted stop (and clamps a huge one) with
        // the largest position: both mean "to the end".
        const Wide stop_v = stop == PY_SSIZE_T_MAX ? size : Wide{stop};
        // A start equal to the extent is allowed and yields an empty range.
        const Wide a = start < 0 ? start + size : Wide{start};
        if (a < 0 || a > size)
          raisef(PyExc_IndexError, "slice start {} is out of bounds for dim {} with size {}", start, d, shape[d]);
        // Example: a[1:-1] on 5 elements gives stop_v = -1, b = 4 and range 1..4.
        const Wide b = stop_v < 0 ? stop_v + size : stop_v;
        if (b < 0 || b > size)
          raisef(PyExc_IndexError, "slice stop {} is out of bounds for dim {} with size {}", show(stop_v), d,
                 shape[d]);
        // A start past the stop raises instead of yielding an empty range, so a[3:1] is an error.
        if (a > b) raisef(PyExc_IndexError, "slice start {} must be <= stop {} for dim {}", start, show(stop_v), d);
        out.region.push_back({static_cast<uint64_t>(a), static_cast<uint64_t>(b)});
        out.integer_dims.push_back(false);
        ++d;
        break;
      }
      case RawIdxItem::Kind::Ellipsis:
        // The ellipsis covers ndim - n dims: on 4 dims, (0, ..., 1) has n = 2, so dims 1 and 2 are
        // taken whole.
        for (size_t k = 0; k < ndim - n; ++k, ++d) {
          out.region.push_back({0, shape[d]});
          out.integer_dims.push_back(false);
        }
        break;
    }
  }
  // Dims after the last item are taken whole, so a[0] on a 3-D array keeps dims 1 and 2.
  for (; d < ndim; ++d) {
    out.region.push_back({0, shape[d]});
    out.integer_dims.push_back(false);
  }
  return out;
}

}  // namespace vek::py
