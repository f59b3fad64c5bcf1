// Basic indexing: the Python object written between square brackets turned
// into one range per dim of an array. Shared by `slice()` / `Array.slice()`
// (lazy views) and `Array.numpy()` / `a[key]` (reads).
//
// Accepted: integers (anything with __index__ that fits 64 bits, bool
// included), slices of step 1, at most one Ellipsis, and tuples of these.
// Bounds are enforced, never clamped. Extents are unsigned 64-bit and are
// compared exactly, also beyond 2^63.
#pragma once

#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vekpy/py/ref.hpp"

namespace vek::py {

// What an index selects: per dim of the array a range start..end with
// start <= end <= extent, and whether a single integer selected the dim
// (its range is then exactly one element long; readers drop such dims
// from their result).
struct BasicIndex {
  Region region;
  ArrayVec<bool, NDIM_MAX> integer_dims;

  // Every element of an array of this shape (what no index selects).
  static BasicIndex whole(std::span<const uint64_t> shape);

  // The extents of the kept (not integer-selected) dims, in dim order.
  DimDyn result_shape() const;
};

// The index rules of `slice()` and of reads (`numpy()`, `a[key]`): one rule
// for both. `index` may be null: no items, the whole array (as for
// the empty tuple). None is an unsupported item. A slice start may equal the
// extent (a[5:] and a[5:5] on 5 elements select 5..5, a[:] on an empty dim
// 0..0), as NumPy and dask expect of any array. Raises IndexError, TypeError
// or ValueError with the messages of basic indexing; errors of unpacking a
// slice (zero step, non-integer bounds) pass unchanged.
BasicIndex parse_basic_index(PyObject* index, std::span<const uint64_t> shape);

}  // namespace vek::py
