/*
 * Out-of-line helpers for shapes, regions and strides. Some panic on broken dimension invariants,
 * some build recoverable index and shape errors that callers return directly, and the rest compute
 * full regions, extents, row-major strides and byte sizes checked for overflow.
 */
#include "vek/dimension.hpp"

namespace vek {

void extend_panic() { panic("ArrayVec: capacity exceeded in extend/from_iter"); }

void assert_dim_fail_dyn(size_t count) { panicf("Too many dimensions: {} (max={})", count, NDIM_MAX); }

void assert_dim_fail_fixed(size_t count, size_t n) {
  panicf("ndim {} does not match expected {} for this dimension type", count, n);
}

Region full_region(std::span<const uint64_t> shape) {
  Region r;
  for (uint64_t e : shape) r.push_back({0, e});
  return r;
}

// The region is empty if any range has its start at or past its end. A zero-dimensional region
// counts as not empty.
bool region_is_empty(std::span<const Range> region) {
  return std::ranges::any_of(region, [](const Range& r) { return r.start >= r.end; });
}

// Goes from the last dimension to the first, so the last stride is itemsize and each earlier one
// multiplies in all later extents: extents {2, 3} with itemsize 4 give strides {12, 4}.
Strides row_major_strides(std::span<const uint64_t> extents, uint64_t itemsize) {
  Strides s = Strides::filled(extents.size(), 0);
  uint64_t step = itemsize;
  for (size_t d = extents.size(); d-- > 0;) {
    s[d] = static_cast<int64_t>(step);
    step *= extents[d];
  }
  return s;
}

// Returns false when the stride count differs from the extent count, since ranges::equal also
// compares lengths.
bool is_row_major(std::span<const int64_t> strides, std::span<const uint64_t> extents, uint64_t itemsize) {
  return std::ranges::equal(strides, row_major_strides(extents, itemsize));
}

DimDyn region_extents(std::span<const Range> region) {
  DimDyn d;
  for (const Range& r : region) d.push_back(r.len());
  return d;
}

std::unexpected<Error> check_dim_fail(size_t count) {
  return fail(ErrorKind::TooManyDimensions, "Too many dimensions: {} (max={})", count, NDIM_MAX);
}

std::unexpected<Error> get_range_fail_ndim(size_t shape_ndim, size_t region_ndim) {
  return fail(ErrorKind::InvalidIndex, "Index has different number of dimensions {} than shape {}", region_ndim,
              shape_ndim);
}

std::unexpected<Error> check_range_fail(size_t dim, Range range, uint64_t extent) {
  return fail(ErrorKind::InvalidIndex, "Index range {} out of bounds for shape dimension {} with size {}", range, dim,
              extent);
}

std::unexpected<Error> shape_overflow_fail(std::span<const uint64_t> shape, uint64_t itemsize) {
  return fail(ErrorKind::InvalidShapeOperation, "shape has overflowed u64 product with itemsize {}: [{}]", itemsize,
              fmt::join(shape, ", "));
}

Result<uint64_t> check_shape_overflow(std::span<const uint64_t> shape, uint64_t itemsize) {
  // An empty array holds no bytes, however large its other extents.
  if (std::ranges::find(shape, uint64_t{0}) != shape.end()) return uint64_t{0};
  // Multiplies the extents first and then itemsize, failing on any overflow: shape {3, 4} with
  // itemsize 8 gives 96, and an empty shape gives itemsize.
  uint64_t n = 1;
  for (uint64_t e : shape)
    if (__builtin_mul_overflow(n, e, &n)) return shape_overflow_fail(shape, itemsize);
  if (__builtin_mul_overflow(n, itemsize, &n)) return shape_overflow_fail(shape, itemsize);
  return n;
}

}  // namespace vek
