// A set of dims of one array (at most NDIM_MAX) that knows how many dims the
// array has: the pinned block dims of params and specs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"

namespace vek {

class DimBitmap {
 public:
  // No dims.
  constexpr DimBitmap() = default;

  // Bit d is flags[d]; more than NDIM_MAX flags is a broken invariant
  // (callers holding user input run check_ndim first).
  static DimBitmap from_bools(std::span<const bool> flags);
  static DimBitmap all_set(size_t ndim);
  static DimBitmap all_clear(size_t ndim);

  size_t len() const { return len_; }
  uint8_t bits() const { return bits_; }
  // dim < len(), else a panic.
  bool get(size_t dim) const {
    if (dim >= len_) [[unlikely]]
      panic("assertion failed: dim < self.len()");
    return (bits_ >> dim) & 1u;
  }
  // Every one of the len() dims is set (true for no dims).
  bool all() const { return bits_ == low_bits(len_); }

  friend bool operator==(const DimBitmap&, const DimBitmap&) = default;

 private:
  static constexpr uint8_t low_bits(size_t n) { return n >= 8 ? 0xFF : static_cast<uint8_t>((1u << n) - 1); }

  uint8_t bits_ = 0;  // bits at or above len_ stay 0
  uint8_t len_ = 0;
};

}  // namespace vek
