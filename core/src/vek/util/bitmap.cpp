/*
 * Builds DimBitmap values from one flag per dim, or all set or all clear for ndim dims, calling
 * assert_dim_fail_dyn first when the count exceeds NDIM_MAX, before it narrows into the byte len_.
 */
#include "vek/util/bitmap.hpp"

namespace vek {

DimBitmap DimBitmap::from_bools(std::span<const bool> flags) {
  if (flags.size() > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(flags.size());
  DimBitmap b;
  for (size_t d = 0; d < flags.size(); ++d)
    if (flags[d]) b.bits_ |= static_cast<uint8_t>(1u << d);
  b.len_ = static_cast<uint8_t>(flags.size());
  return b;
}

DimBitmap DimBitmap::all_set(size_t ndim) {
  if (ndim > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(ndim);
  DimBitmap b;
  // low_bits(3) is 0b111, so bits at and above len_ stay clear, as all() and operator== expect.
  b.bits_ = low_bits(ndim);
  b.len_ = static_cast<uint8_t>(ndim);
  return b;
}

DimBitmap DimBitmap::all_clear(size_t ndim) {
  if (ndim > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(ndim);
  DimBitmap b;
  b.len_ = static_cast<uint8_t>(ndim);
  return b;
}

}  // namespace vek
