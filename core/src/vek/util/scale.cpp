/*
 * Computes tile extents for large reads under element budgets, every product saturating at the
 * largest uint64_t so that an overflow reads as too large rather than wrapping small.
 * scale_read_shape caps, shrinks in order and regrows in reverse order; widen_read_shape enlarges
 * one dim by cutting others first. Both turn an extent equal to its limit into the full extent.
 */
#include "vek/util/scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vek/dimension.hpp"
#include "vek/error.hpp"

namespace vek {

// E.g. 1e-6 × 65535 rounds to 0 and the clamp lifts it to 1; 0.5 gives 32768.
ScaleWeight ScaleWeight::from_fraction(double f) {
  if (std::isnan(f) || f <= 0.0) return zero();
  if (f >= 1.0) return one();
  const double scaled = std::round(f * 65535.0);
  return {static_cast<uint16_t>(std::clamp(scaled, 1.0, 65535.0))};
}

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? U64_MAX : r;
}

// Product of every extent but dim `skip`; with no saturation this is the
// tile size divided by that dim's extent, and it stays exact for the other
// dims even when the whole tile would not fit in 64 bits.
uint64_t product_except(std::span<const uint64_t> shape, size_t skip) {
  uint64_t p = 1;
  for (size_t i = 0; i < shape.size(); ++i)
    if (i != skip) p = sat_mul(p, shape[i]);
  return p;
}

}  // namespace

void scale_read_shape(std::span<uint64_t> read_shape, std::span<const uint64_t> limit,
                      std::span<const uint64_t> full, uint64_t min_elements, uint64_t max_elements,
                      std::span<const ScaleWeight> weights, std::span<const uint8_t> order) {
  VEK_ASSERT(full.size() == limit.size());
  VEK_ASSERT(read_shape.size() == limit.size());
  VEK_ASSERT(weights.size() == limit.size());
  VEK_ASSERT(order.size() <= NDIM_MAX);
  const size_t n = limit.size();
  for (uint8_t d : order) VEK_ASSERT(d < n);

  for (uint8_t d : order) {
    uint64_t& r = read_shape[d];
    r = r == 0 ? 1 : std::min(r, std::max<uint64_t>(limit[d], 1));
  }
  if (order.empty()) return;

  uint64_t p = 1;
  for (uint64_t e : read_shape) p = sat_mul(p, e);

  // E.g. read_shape (100, 100), max_elements 1000, order [0, 1]: p is 10000, dim 0 gets min(1000 /
  // 100, 100) = 10, p becomes 1000 and dim 1 is left alone.
  for (uint8_t d : order) {
    if (p <= max_elements) break;
    const uint64_t r = read_shape[d];
    const uint64_t other = std::max<uint64_t>(product_except(read_shape, d), 1);
    const uint64_t next = other > max_elements ? 1 : std::min(max_elements / other, r);
    read_shape[d] = next;
    p = sat_mul(next, product_except(read_shape, d));
  }

  const uint64_t weighted_budget = sat_mul(max_elements, 2);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint8_t d = *it;
    const uint64_t lim = std::max<uint64_t>(limit[d], 1);
    const uint64_t budget = weights[d].is_zero() ? min_elements : weighted_budget;
    const uint64_t r = read_shape[d];
    // allowed is how often the tile fits the budget, 0 once p exceeds it; r is at least 1 and at
    // most lim here, and factor at least 1, so no dim shrinks. E.g. p 1000, non-zero weight,
    // max_elements 1000: allowed 2, r 10 with lim 100 becomes 20.
    const uint64_t allowed = budget / std::max<uint64_t>(p, 1);
    const uint64_t needed = lim / r + (lim % r != 0);
    const uint64_t factor = std::max<uint64_t>(std::min(needed, allowed), 1);
    const uint64_t next = std::min(lim, sat_mul(factor, r));
    read_shape[d] = next;
    p = sat_mul(next, product_except(read_shape, d));
  }

  // Ordered dims are at least 1 here, so a limit of 0 never matches.
  for (uint8_t d : order)
    if (read_shape[d] == limit[d]) read_shape[d] = std::max<uint64_t>(full[d], 1);
}

void widen_read_shape(std::span<uint64_t> read_shape, size_t dim, uint64_t target, uint64_t step,
                      std::span<const uint64_t> limit, std::span<const uint64_t> full, uint64_t max_elements,
                      std::span<const uint8_t> shrink_order) {
  VEK_ASSERT(full.size() == limit.size());
  VEK_ASSERT(read_shape.size() == limit.size());
  VEK_ASSERT(dim < limit.size());
  VEK_ASSERT(shrink_order.size() <= NDIM_MAX);
  for (uint8_t d : shrink_order) VEK_ASSERT(d < limit.size());
  step = std::max<uint64_t>(step, 1);
  const uint64_t lim = std::max<uint64_t>(limit[dim], 1);
  const uint64_t old = read_shape[dim];
  // E.g. target 10, step 4, limit 100 gives want 12.
  const uint64_t want = std::min(lim, sat_mul(target / step + (target % step != 0), step));
  if (old >= want) return;

  // Room for the other dims once `dim` holds `want`.
  const uint64_t rest_max = std::max<uint64_t>(max_elements / want, 1);
  uint64_t rest = product_except(read_shape, dim);
  // E.g. read_shape (1, 64), dim 0, want 12, max_elements 256, shrink_order [1]: rest_max is 21,
  // so dim 1 is cut to 21.
  for (uint8_t d : shrink_order) {
    if (rest <= rest_max) break;
    if (d == dim) continue;
    uint64_t other = 1;
    for (size_t i = 0; i < read_shape.size(); ++i)
      if (i != dim && i != d) other = sat_mul(other, read_shape[i]);
    const uint64_t next = other > rest_max ? 1 : std::min(rest_max / other, read_shape[d]);
    read_shape[d] = next;
    rest = sat_mul(next, other);
  }

  // Continuing, min(12, 256 / 21) = 12 gives (12, 21), 252 elements; an extent at or below step is
  // not rounded, and max with old keeps dim from shrinking.
  uint64_t extent = std::min(want, max_elements / std::max<uint64_t>(rest, 1));
  if (extent > step) extent -= extent % step;
  extent = std::max(extent, old);
  read_shape[dim] = extent == limit[dim] ? std::max<uint64_t>(full[dim], 1) : extent;
}

}  // namespace vek
