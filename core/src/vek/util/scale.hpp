// Choosing the tile shape of large reads: start from a per-dim shape, cap it,
// shrink it under an element budget, grow it back within the budgets, and
// widen dims that reached their limit to the full extent.
#pragma once

#include <compare>
#include <cstdint>
#include <span>

namespace vek {

// A per-dim weight standing for value / 65535 (0 is 0.0, 65535 is 1.0).
// Scaling only asks whether it is zero: a non-zero weight lets a dim grow
// to twice the maximum tile size.
struct ScaleWeight {
  uint16_t value = 0;

  static constexpr ScaleWeight zero() { return {0}; }
  static constexpr ScaleWeight one() { return {65535}; }

  double fraction() const { return value / 65535.0; }
  // 0 for f <= 0 and for NaN, 65535 for f >= 1, otherwise f * 65535 rounded
  // half away from zero and kept >= 1 so that a positive fraction never
  // becomes zero.
  static ScaleWeight from_fraction(double f);

  bool is_zero() const { return value == 0; }
  friend constexpr auto operator<=>(ScaleWeight, ScaleWeight) = default;
};

// Rewrites `read_shape` in place (n dims; `limit`, `full` and `weights`
// must have n entries too, and `order` at most 8 dim indices < n — broken
// invariants panic otherwise):
//  1. each dim d of `order`: 0 becomes 1, else min(read_shape[d], max(limit[d], 1));
//  2. forward through `order`, while the tile holds more than max_elements,
//     cut each dim to what the other dims leave room for (1 if nothing);
//  3. backward through `order`, grow each dim by a whole factor, at most to
//     max(limit[d], 1), while the tile stays within min_elements (weight 0)
//     or 2 * max_elements (non-zero weight);
//  4. forward through `order`, a dim equal to its limit becomes max(full[d], 1).
// Dims outside `order` are untouched but count in the tile's size. Products
// saturate rather than wrap, so huge extents cannot fake a small tile.
void scale_read_shape(std::span<uint64_t> read_shape, std::span<const uint64_t> limit,
                      std::span<const uint64_t> full, uint64_t min_elements, uint64_t max_elements,
                      std::span<const ScaleWeight> weights, std::span<const uint8_t> order);

// Widens `read_shape` along `dim` toward `target` elements (rounded up to a
// multiple of `step`, at most max(limit[dim], 1)) while the tile holds at
// most max_elements: first the dims of `shrink_order` are cut, in that
// order, to what the wider tile leaves room for, then `dim` takes what the
// budget allows, rounded down to a multiple of `step` where that keeps it
// above its old extent. It never shrinks `dim`, and dims outside
// `shrink_order` keep their extents; an extent reaching max(limit[dim], 1)
// becomes max(full[dim], 1), as in scale_read_shape. For readers whose
// destination runs along `dim` while the source runs along another dim:
// a tile one element wide along `dim` would write one element per
// destination line.
void widen_read_shape(std::span<uint64_t> read_shape, size_t dim, uint64_t target, uint64_t step,
                      std::span<const uint64_t> limit, std::span<const uint64_t> full, uint64_t max_elements,
                      std::span<const uint8_t> shrink_order);

}  // namespace vek
