// Reading an Array into NumPy: the engine behind `Array.numpy()`, `a[key]`,
// `item()` and `plain()`.
#pragma once

#include <cstdint>
#include <span>

#include "vekpy/py/ref.hpp"

namespace vek::py {

// `self.numpy(index, out=out)`.
//   self:  a vek.Array instance (borrowed).
//   index: null when no index was given (`numpy()` and `numpy(None)`: the
//          whole array). Any other object, None included, is an index
//          (`a[None]` hands None here and it is refused as an index item).
//   out:   null (or None) to read into a new NumPy array laid out in the
//          array's preferred dim order; otherwise the destination ndarray,
//          checked for dtype, shape, writability, alignment, strides and
//          bounds, and returned itself on success. For a sub-array dtype
//          it is what NumPy makes of one: an array of the element dtype
//          with the sub-array's extents as trailing dims, in any layout. An `out` that shares
//          memory with a buffer the array reads from is filled correctly
//          (the read goes through a temporary first).
// Raises IndexError/TypeError/ValueError for a bad index or `out`, and
// RuntimeError for an error of the read. Releases the thread state around
// the read unless the array is a small (<= 4096 bytes) in-memory read.
Ref array_numpy(PyObject* self, PyObject* index, PyObject* out);

// An uninitialised NumPy array of `shape` and `dtype` (a dtype object; the
// reference is consumed) whose memory order follows `order`: a permutation
// of the dims listing them from the largest stride to the smallest. The
// identity order (or an empty one) gives a C-contiguous array; any other a
// transposed view of a C-contiguous block. NumPy expands a sub-array dtype
// into trailing dims after `shape`, in C order; they stay last.
Ref numpy_empty_ordered(Ref dtype, std::span<const uint64_t> shape, std::span<const uint8_t> order);

}  // namespace vek::py
